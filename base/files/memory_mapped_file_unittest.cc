/*
 * Exercises MemoryMappedFile on the machine test fixture. Each test writes a file, maps it with
 * some region and access, then checks the bytes seen, the file's contents afterwards and the open
 * handle count, so every path, failing ones included, must release the view, the section and the
 * file. Injected faults make CreateFileMappingW or MapViewOfFile fail, and TearDown clears them so
 * none outlives its test.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/handles.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using win32::test::ReadTestFile;
using win32::test::WriteTestFile;

// Offsets just below, on and past multiples of this value make the mapping start its view at a
// lower aligned offset and skip a nonzero delta.
constexpr uint64_t kGranularity = 65536;

// Contents in which every offset reads differently from its neighbours.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // i*7 differs between neighbours modulo 256, and i/251 shifts the cycle so bytes 256 apart
    // differ too: i=0 gives 0, i=256 gives (1792+1)&0xFF = 1.
    text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return text;
}

std::string AsString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class MemoryMappedFileTest : public win32::test::MachineTest {
 protected:
  // Runs even when a test fails before its own ClearAll, so a fault cannot leak into the next
  // test.
  void TearDown() override { win32::fault::ClearAll(); }

  // FLAG_OPEN_EXISTING makes a missing path yield an invalid File rather than creating one.
  static File Open(const FilePath& path, uint32_t flags = File::FLAG_READ) {
    return File(path, File::FLAG_OPEN_EXISTING | flags);
  }
  static File OpenReadWrite(const FilePath& path) {
    return Open(path, File::FLAG_READ | File::FLAG_WRITE);
  }

  const FilePath path_{u"C:\\mapped.bin"};
};

TEST_F(MemoryMappedFileTest, MapsTheWholeFileReadOnly) {
  const std::string contents = Pattern(3 * kGranularity + 123);
  ASSERT_TRUE(WriteTestFile(path_.value(), contents));
  // Taken after the file is written and closed, so the count must return here once the mapping is
  // destroyed.
  const size_t handles = win32::OpenHandleCountForTesting();
  {
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.IsValid());
    ASSERT_TRUE(mapped.Initialize(Open(path_)));
    EXPECT_TRUE(mapped.IsValid());
    EXPECT_EQ(mapped.length(), contents.size());
    EXPECT_EQ(AsString(mapped.bytes()), contents);
  }
  // The view, the section and the file are all gone.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
}

TEST_F(MemoryMappedFileTest, MapsRegionsAtAnyOffset) {
  const std::string contents = Pattern(4 * kGranularity + 77);
  ASSERT_TRUE(WriteTestFile(path_.value(), contents));
  // For {kGranularity - 1, 2} the delta is 65535, so the view starts at 0 and spans 65537 bytes,
  // with data() 65535 bytes into it.
  const struct {
    int64_t offset;
    uint64_t size;
  } cases[] = {
      {0, 1},
      {0, contents.size()},
      {1, 100},
      {kGranularity - 1, 2},  // straddles a granularity boundary
      {kGranularity, kGranularity},
      {kGranularity + 5, 2 * kGranularity},
      {3 * kGranularity + 10, kGranularity + 67},  // up to the last byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.Initialize(Open(path_), {c.offset, c.size}));
    // length() is the region's size, not the larger view size that includes the delta.
    EXPECT_EQ(mapped.length(), c.size);
    EXPECT_EQ(AsString(mapped.bytes()),
              contents.substr(static_cast<size_t>(c.offset), c.size));
  }
}

TEST_F(MemoryMappedFileTest, WritesReachTheFileOnlyWhenAskedTo) {
  const std::string contents = Pattern(kGranularity + 10);
  ASSERT_TRUE(WriteTestFile(path_.value(), contents));
  {
    MemoryMappedFile copy;
    ASSERT_TRUE(copy.Initialize(OpenReadWrite(path_),
                                MemoryMappedFile::ACCESS_READ_WRITE_COPY));
    copy.data()[0] = 'x';
    EXPECT_EQ(copy.data()[0], 'x');
  }
  // The copy-on-write page never reached the file.
  EXPECT_EQ(ReadTestFile(path_.value()), contents);

  {
    MemoryMappedFile mapped;
    // The view starts at kGranularity and spans 7 bytes, and data() points 3 bytes in, so the
    // write lands at file offset kGranularity + 3.
    ASSERT_TRUE(mapped.Initialize(OpenReadWrite(path_), {kGranularity + 3, 4},
                                  MemoryMappedFile::ACCESS_READ_WRITE));
    memcpy(mapped.data(), "QUIS", 4);
  }
  std::string expected = contents;
  expected.replace(kGranularity + 3, 4, "QUIS");
  EXPECT_EQ(ReadTestFile(path_.value()), expected);
}

TEST_F(MemoryMappedFileTest, ExtendGrowsTheFileToTheRegion) {
  // FLAG_CREATE_NEW creates an empty file, so only the extend mapping gives it a length.
  File file(path_, File::FLAG_CREATE_NEW | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  const uint64_t size = 2 * kGranularity + 300;
  {
    MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.Initialize(std::move(file), {0, size},
                                  MemoryMappedFile::ACCESS_READ_WRITE_EXTEND));
    EXPECT_EQ(mapped.length(), size);
    // Bytes the file gained by growing read as zero.
    EXPECT_EQ(mapped.data()[size - 1], 0);
    memcpy(mapped.data() + size - 4, "tail", 4);
  }
  std::string contents = ReadTestFile(path_.value());
  ASSERT_EQ(contents.size(), size);
  EXPECT_EQ(contents.substr(size - 4), "tail");

  // A region that ends inside the file leaves its length alone.
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(OpenReadWrite(path_), {0, 100},
                                MemoryMappedFile::ACCESS_READ_WRITE_EXTEND));
  EXPECT_EQ(ReadTestFile(path_.value()).size(), size);

  // A region past the end, at an offset, grows the file to the region's
  // end.
  MemoryMappedFile tail;
  // The section reaches offset plus size, here size + 7 + 9 = size + 16, so the file also gains
  // the 7 bytes before the region.
  ASSERT_TRUE(tail.Initialize(OpenReadWrite(path_), {int64_t{size} + 7, 9},
                              MemoryMappedFile::ACCESS_READ_WRITE_EXTEND));
  memcpy(tail.data(), "123456789", 9);
  EXPECT_EQ(ReadTestFile(path_.value()).size(), size + 16);
}

TEST_F(MemoryMappedFileTest, AFullDiskIsAFailureNotACrash) {
  ASSERT_TRUE(WriteTestFile(path_.value(), ""));
  // With the section refused, a 1 MiB extend request must neither crash nor grow the file.
  win32::fault::Inject("CreateFileMappingW", win32::ERROR_DISK_FULL,
                       u"mapped.bin");
  const size_t handles = win32::OpenHandleCountForTesting();
  {
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.Initialize(OpenReadWrite(path_), {0, 1 << 20},
                                   MemoryMappedFile::ACCESS_READ_WRITE_EXTEND));
    EXPECT_FALSE(mapped.IsValid());
    EXPECT_EQ(mapped.data(), nullptr);
    // The file was released at once, not kept until destruction.
    EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
  }
  EXPECT_EQ(ReadTestFile(path_.value()), "");
}

TEST_F(MemoryMappedFileTest, AFailedViewReleasesEverything) {
  ASSERT_TRUE(WriteTestFile(path_.value(), Pattern(1000)));
  // The section is created before the view fails, so Initialize's CloseHandles must release both
  // the section and the file.
  win32::fault::Inject("MapViewOfFile", win32::ERROR_NOT_ENOUGH_MEMORY);
  const size_t handles = win32::OpenHandleCountForTesting();
  MemoryMappedFile mapped;
  EXPECT_FALSE(mapped.Initialize(Open(path_)));
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
  // A failed Initialize leaves length_ at 0, so IsValid is false and a second attempt is allowed.
  win32::fault::ClearAll();
  // The object never mapped, so it may still map.
  EXPECT_TRUE(mapped.Initialize(Open(path_)));
}

// {1, kMax} leaves room for kMax - 1 bytes and {kMax, 1} for none, so both fail the overflow check
// before any section exists. The last two cases ask for a view past a section that, without
// extend, is only as large as the file.
TEST_F(MemoryMappedFileTest, RefusesBadRegions) {
  ASSERT_TRUE(WriteTestFile(path_.value(), Pattern(2 * kGranularity)));
  using M = MemoryMappedFile;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    M::Region region;
    M::Access access;
  } cases[] = {
      {{-1, 10}, M::ACCESS_READ_ONLY},
      {{-int64_t{kGranularity}, 10}, M::ACCESS_READ_WRITE},
      {{-1, 10}, M::ACCESS_READ_WRITE_COPY},
      {{-1, 10}, M::ACCESS_READ_WRITE_EXTEND},
      {{1, uint64_t{kMax}}, M::ACCESS_READ_WRITE_EXTEND},
      {{kMax, 1}, M::ACCESS_READ_WRITE_EXTEND},
      // Empty regions, aligned or not.
      {{kGranularity, 0}, M::ACCESS_READ_ONLY},
      {{5, 0}, M::ACCESS_READ_ONLY},
      // Past the end of a file that may not grow.
      {{kGranularity, kGranularity + 1}, M::ACCESS_READ_ONLY},
      {{3 * kGranularity, 1}, M::ACCESS_READ_WRITE},
  };
  const size_t handles = win32::OpenHandleCountForTesting();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.region.offset << "+" << c.region.size
                                    << " access " << c.access);
    MemoryMappedFile mapped;
    // Opened read-write for every case, so only the region and access decide the refusal.
    EXPECT_FALSE(mapped.Initialize(OpenReadWrite(path_), c.region, c.access));
    EXPECT_FALSE(mapped.IsValid());
    EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
  }
  // None of the refused extend cases grew the file.
  EXPECT_EQ(ReadTestFile(path_.value()).size(), 2 * kGranularity);
}

// For the whole file even extend asks for a section of size 0, so nothing grows the file and no
// mapping results.
TEST_F(MemoryMappedFileTest, AnEmptyFileCannotBeMappedWhole) {
  ASSERT_TRUE(WriteTestFile(path_.value(), ""));
  for (auto access :
       {MemoryMappedFile::ACCESS_READ_ONLY, MemoryMappedFile::ACCESS_READ_WRITE,
        MemoryMappedFile::ACCESS_READ_WRITE_EXTEND}) {
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.Initialize(OpenReadWrite(path_), access));
  }
}

TEST_F(MemoryMappedFileTest, MapsOnlyOnceAndReleasesTheSecondFile) {
  const std::string contents = Pattern(500);
  ASSERT_TRUE(WriteTestFile(path_.value(), contents));
  const FilePath other(u"C:\\other.bin");
  ASSERT_TRUE(WriteTestFile(other.value(), "other"));
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(Open(path_)));
  const size_t handles = win32::OpenHandleCountForTesting();
  // The mapping already exists, so Initialize returns early. The moved-in File parameter is
  // destroyed on return, which closes the other file at once and leaves the handle count
  // unchanged.
  EXPECT_FALSE(mapped.Initialize(Open(other)));
  EXPECT_FALSE(mapped.Initialize(Open(other), {0, 2}));
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
  EXPECT_EQ(AsString(mapped.bytes()), contents);
}

TEST_F(MemoryMappedFileTest, CodeImagesNeedAProgramImage) {
  // The machine's files are no program images: the section is refused and
  // the object stays empty.
  ASSERT_TRUE(WriteTestFile(path_.value(), Pattern(4096)));
  const size_t handles = win32::OpenHandleCountForTesting();
  MemoryMappedFile mapped;
  // The region is not checked for this access, so the negative offset passes and the failure comes
  // from the image section being refused.
  EXPECT_FALSE(mapped.Initialize(Open(path_), {-5, 0},
                                 MemoryMappedFile::ACCESS_READ_CODE_IMAGE));
  EXPECT_FALSE(mapped.IsValid());
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
}

TEST_F(MemoryMappedFileTest, AnInvalidFileIsNotMapped) {
  MemoryMappedFile mapped;
  // Initialize accepts the invalid File, the mapping routine refuses it, and CloseHandles leaves
  // the object unmapped.
  EXPECT_FALSE(mapped.Initialize(File()));
  EXPECT_FALSE(mapped.Initialize(Open(FilePath(u"C:\\missing.bin"))));
}

}  // namespace
}  // namespace base
