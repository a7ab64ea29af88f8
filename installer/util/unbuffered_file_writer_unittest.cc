/*
 * Runs UnbufferedFileWriter on a simulated machine whose C: drive sector size a test can set and
 * whose Win32 calls can be made to fail. The tests cover buffer sizes and alignment, the sector
 * size chosen from each device answer, the once-per-process report and the caller's cache, the
 * refusal to replace an existing file, the last-write time, and that a failed or uncommitted
 * writer leaves no file. SetUp clears injected failures and the report flag, so in every test the
 * first writer reports again.
 */
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/time/time.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/unbuffered_file_writer.h"
#include "win32/errors.h"
#include "win32/kernel32/volumes.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

// Matches the names RecordError and ReportSectorSize build.
constexpr char kPrefix[] = "Setup.Install.UnbufferedFileWriter.";

std::string Histogram(const char* name) { return std::string(kPrefix) + name; }

class UnbufferedFileWriterTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    win32::fault::ClearAll();
    UnbufferedFileWriter::ResetSectorSizeReportForTesting();
    ASSERT_TRUE(base::CreateDirectory(dir_));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  // Changes the bytes per sector that C: reports; it affects writers created afterwards unless a
  // cache already holds a size.
  static void SetSectorSize(win32::DWORD bytes) {
    win32::VolumeConfig config = win32::DriveConfig(u'C');
    config.bytes_per_sector = bytes;
    ASSERT_TRUE(win32::ConfigureDriveForTesting(u'C', config));
  }

  // On failure the expectation fails and std::get then throws std::bad_variant_access.
  static UnbufferedFileWriter MustCreate(const FilePath& path, int64_t size) {
    auto result = UnbufferedFileWriter::Create(path, size);
    EXPECT_TRUE(std::holds_alternative<UnbufferedFileWriter>(result))
        << "error " << std::get<win32::DWORD>(result);
    return std::move(std::get<UnbufferedFileWriter>(result));
  }

  // Fills |size| bytes of a pattern into the writer.
  static std::string Fill(UnbufferedFileWriter& writer, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    EXPECT_GE(writer.free_space().size(), size);
    memcpy(writer.free_space().data(), data.data(), size);
    writer.Advance(size);
    return data;
  }

  static std::optional<std::string> Read(const FilePath& path) {
    std::string contents;
    if (!base::ReadFileToString(path, &contents)) return std::nullopt;
    return contents;
  }

  // How often the commit asked to set file information (the end of the file
  // and the delete-on-close mark).
  static int SetInfoCalls(const std::vector<win32::fault::CheckedCall>& calls) {
    int count = 0;
    for (const auto& call : calls) {
      if (call.call == "SetFileInformationByHandle") ++count;
    }
    return count;
  }

  const FilePath dir_{u"C:\\out"};
};

// The buffer is the size rounded up to whole sectors, at least one: 5000 bytes on 512-byte sectors
// give 5120, 1 byte gives 512. The end is cut exactly when the size is not a whole number of
// sectors.
TEST_F(UnbufferedFileWriterTest, WritesTheFileInWholeSectorsAndCutsThePadding) {
  struct Case {
    int64_t size;
    win32::DWORD device_sector;
    size_t buffer_size;
    bool cuts_end;  // the end of the file is set after the write
  } kCases[] = {
      {0, 4096, 4096, false},  // one sector, nothing written
      {5000, 4096, 8192, true}, {8192, 4096, 8192, false},
      {5000, 512, 5120, true},  {1, 512, 512, true},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " bytes on " << c.device_sector);
    SetSectorSize(c.device_sector);
    // Distinct names are needed, since CREATE_NEW refuses an existing file.
    const FilePath path = dir_.Append(u"f" + std::u16string(1, u'0' + index++));
    UnbufferedFileWriter writer = MustCreate(path, c.size);
    EXPECT_EQ(writer.buffer_size(), c.buffer_size);
    EXPECT_EQ(writer.free_space().size(), c.buffer_size);
    // Unbuffered I/O needs the buffer's address aligned to the sector size.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(writer.free_space().data()) %
                  writer.sector_size(),
              0u);
    const std::string data = Fill(writer, static_cast<size_t>(c.size));
    win32::fault::StartRecording();
    EXPECT_FALSE(writer.Commit(std::nullopt).has_value());
    // Two calls when the padding is cut, else one for clearing delete-on-close.
    EXPECT_EQ(SetInfoCalls(win32::fault::StopRecording()), c.cuts_end ? 2 : 1);
    EXPECT_EQ(Read(path), data);
  }
}

TEST_F(UnbufferedFileWriterTest, SectorSizeFromTheDevice) {
  using SectorSize = UnbufferedFileWriter::SectorSize;
  struct Case {
    win32::DWORD reported;
    uint32_t used;
    SectorSize::Result result;
  } kCases[] = {
      {512, 512, SectorSize::kReported},
      {4096, 4096, SectorSize::kReported},
      {8192, 4096, SectorSize::kTooLarge},
      {3000, 4096, SectorSize::kNotPowerOfTwo},
      {0, 4096, SectorSize::kNotPowerOfTwo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reported);
    SetSectorSize(c.reported);
    const SectorSize sector =
        UnbufferedFileWriter::DeterminePhysicalSectorSize(dir_);
    EXPECT_EQ(sector.size, c.used);
    EXPECT_EQ(sector.result, c.result);
    // Even the rejected sizes, 0 included, are kept in reported.
    EXPECT_EQ(sector.reported, c.reported);
  }

  // The volume cannot be opened: no drive information at all.
  win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED, u"\\\\.\\C:");
  // Without the volume there is no drive information: the default size is used and nothing is
  // reported.
  SectorSize sector = UnbufferedFileWriter::DeterminePhysicalSectorSize(dir_);
  EXPECT_EQ(sector.result, SectorSize::kNoDriveInfo);
  EXPECT_EQ(sector.size, 4096u);
  EXPECT_FALSE(sector.reported);
  win32::fault::ClearAll();

  // The drive answers, but not the alignment query (the third it is asked).
  win32::fault::Inject("DeviceIoControl", win32::ERROR_INVALID_FUNCTION, u"",
                       3);
  // The third DeviceIoControl fails, so the drive answers but gives no sector size.
  sector = UnbufferedFileWriter::DeterminePhysicalSectorSize(dir_);
  EXPECT_EQ(sector.result, SectorSize::kNotReported);
  EXPECT_EQ(sector.size, 4096u);
  EXPECT_FALSE(sector.reported);
}

// 8192 is kTooLarge, so both writers use 4096, but only the first records bucket 3 of the result
// histogram, the reported 8192 and the log line.
TEST_F(UnbufferedFileWriterTest, OnlyTheFirstWriterReportsTheSectorSize) {
  SetSectorSize(8192);
  base::HistogramTester histograms;
  test::LogCapture log;
  // Each writer is destroyed uncommitted, so its file vanishes; the report depends only on the
  // process-wide flag.
  for (const char16_t* name : {u"a", u"b"}) {
    UnbufferedFileWriter writer = MustCreate(dir_.Append(name), 10);
    EXPECT_EQ(writer.sector_size(), 4096u);
  }
  EXPECT_EQ(histograms.GetBucketCount(
                Histogram("DeterminePhysicalSectorSizeResult"), 3),
            1);
  EXPECT_EQ(
      histograms.GetTotalCount(Histogram("DeterminePhysicalSectorSizeResult")),
      1);
  EXPECT_EQ(histograms.GetBucketCount(Histogram("PhysicalSectorSize"), 8192),
            1);
  EXPECT_EQ(log.Count("Device reported 8192 bytes per sector, which is highly "
                      "unusual; trying with 4KiB."),
            1);
}

// A caller's cache is filled by the first writer, which alone asks the
// device and reports; later writers take the cached size, even once the
// device says otherwise.
TEST_F(UnbufferedFileWriterTest, ASectorCacheAsksTheDeviceOnce) {
  SetSectorSize(512);
  base::HistogramTester histograms;
  std::optional<UnbufferedFileWriter::SectorSize> cache;
  auto create = [&](const char16_t* name) {
    auto result = UnbufferedFileWriter::Create(dir_.Append(name), 10, &cache);
    EXPECT_TRUE(std::holds_alternative<UnbufferedFileWriter>(result));
    return std::move(std::get<UnbufferedFileWriter>(result));
  };
  EXPECT_EQ(create(u"a").sector_size(), 512u);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->result, UnbufferedFileWriter::SectorSize::kReported);
  // Once the cache holds 512, the device's new answer is not asked for with this cache.
  SetSectorSize(4096);
  EXPECT_EQ(create(u"b").sector_size(), 512u);
  // 10 bytes round up to one 512-byte sector.
  EXPECT_EQ(create(u"c").buffer_size(), 512u);
  EXPECT_EQ(
      histograms.GetTotalCount(Histogram("DeterminePhysicalSectorSizeResult")),
      1);
  // Without the cache the device is asked again.
  EXPECT_EQ(MustCreate(dir_.Append(u"d"), 10).sector_size(), 4096u);
}

// The existing file's error is returned, recorded under Create.Error, and its contents stay "old".
TEST_F(UnbufferedFileWriterTest, AnExistingFileIsNotReplaced) {
  const FilePath path = dir_.Append(u"there");
  ASSERT_TRUE(base::WriteFile(path, "old"));
  base::HistogramTester histograms;
  auto result = UnbufferedFileWriter::Create(path, 10);
  ASSERT_TRUE(std::holds_alternative<win32::DWORD>(result));
  EXPECT_EQ(std::get<win32::DWORD>(result), win32::ERROR_FILE_EXISTS);
  EXPECT_EQ(histograms.GetBucketCount(Histogram("Create.Error"),
                                      win32::ERROR_FILE_EXISTS),
            1);
  EXPECT_EQ(Read(path), "old");
}

// 100 bytes fit in one 4096-byte sector, so after 50 bytes the moved writer has 4046 free; both
// writers leave scope uncommitted, and the file goes with the one that owns it.
TEST_F(UnbufferedFileWriterTest, AnUncommittedFileVanishes) {
  const FilePath path = dir_.Append(u"partial");
  {
    UnbufferedFileWriter writer = MustCreate(path, 100);
    Fill(writer, 50);
    // Moving the writer keeps one owner of the file and the buffer.
    UnbufferedFileWriter moved = std::move(writer);
    EXPECT_EQ(moved.free_space().size(), 4096u - 50);
  }
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(UnbufferedFileWriterTest, CommitSetsTheLastWriteTime) {
  const FilePath path = dir_.Append(u"timed");
  UnbufferedFileWriter writer = MustCreate(path, 3);
  Fill(writer, 3);
  // Size 3 shows the padding to a whole sector was cut away.
  const base::Time time = base::Time::FromFileTime({0x12345600u, 0x01D00000u});
  ASSERT_FALSE(writer.Commit(time).has_value());
  base::File::Info info;
  ASSERT_TRUE(base::GetFileInfo(path, &info));
  EXPECT_EQ(info.last_modified, time);
  EXPECT_EQ(info.size, 3);
}

// Each failing step of a commit returns its error, records it under the
// step's name, and leaves no file once the writer is gone.
TEST_F(UnbufferedFileWriterTest, FailedCommitStepsLeaveNoFile) {
  // The occurrence picks which matching call fails: 5000 bytes need a trim, so the first
  // SetFileInformationByHandle sets the end of the file and the second clears delete-on-close.
  struct Case {
    const char* call;
    int occurrence;
    const char* histogram;
  } kCases[] = {
      {"WriteFile", 1, "Write.Error"},
      {"SetFileInformationByHandle", 1, "SetInfo.Error"},
      {"SetFileInformationByHandle", 2, "ClearDelete.Error"},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.histogram);
    const FilePath path = dir_.Append(u"x" + std::u16string(1, u'0' + index++));
    base::HistogramTester histograms;
    {
      UnbufferedFileWriter writer = MustCreate(path, 5000);
      Fill(writer, 5000);
      // Only calls on this file's path fail.
      win32::fault::Inject(c.call, win32::ERROR_DISK_FULL, path.value(),
                           c.occurrence);
      EXPECT_EQ(writer.Commit(std::nullopt), win32::ERROR_DISK_FULL);
      win32::fault::ClearAll();
    }
    EXPECT_EQ(histograms.GetBucketCount(Histogram(c.histogram),
                                        win32::ERROR_DISK_FULL),
              1);
    // Every failure came before delete-on-close was cleared, so destroying the writer removes the
    // file.
    EXPECT_FALSE(base::PathExists(path));
  }
}

TEST_F(UnbufferedFileWriterTest, NoBufferMeansNoFile) {
  const FilePath path = dir_.Append(u"huge");
  base::HistogramTester histograms;
  // Far more than the machine has, so the allocator refuses; the system's
  // allocation is then made to fail too.
  win32::fault::Inject("VirtualAlloc", win32::ERROR_NOT_ENOUGH_MEMORY);
  // 2^46 bytes, 64 TiB; both allocations fail, so Create returns the error and the file it created
  // goes away with its handle.
  auto result = UnbufferedFileWriter::Create(path, int64_t{1} << 46);
  ASSERT_TRUE(std::holds_alternative<win32::DWORD>(result));
  EXPECT_EQ(std::get<win32::DWORD>(result), win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(histograms.GetBucketCount(Histogram("Allocate.Error"),
                                      win32::ERROR_NOT_ENOUGH_MEMORY),
            1);
  EXPECT_FALSE(base::PathExists(path));
}

}  // namespace
}  // namespace installer
