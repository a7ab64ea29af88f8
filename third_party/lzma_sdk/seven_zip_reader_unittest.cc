#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/test/seven_zip_tool.h"
#include "gtest/gtest.h"
#include "third_party/lzma_sdk/in_page_error.h"
#include "third_party/lzma_sdk/seven_zip_reader.h"
#include "win32/test/machine_access.h"

namespace seven_zip {
namespace {

using lzma_sdk::test::Create7z;
using lzma_sdk::test::ReadHostFile;
using lzma_sdk::test::ScopedHostDir;
using lzma_sdk::test::WriteHostFile;

constexpr char16_t kTempPath[] = u"C:\\scratch.tmp";

std::string Narrow(const base::FilePath& path) {
  std::string text;
  for (char16_t c : path.value()) text.push_back(c == u'\\' ? '/' : char(c));
  return text;
}

base::File OpenHost(const std::string& host_path) {
  return base::File(base::FilePath(win32::ToWindowsPath(host_path)),
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
}

// Keeps everything the reader tells it; each file entry is decoded into a
// buffer of its own.
class RecordingDelegate : public SevenZipReader::Delegate {
 public:
  void OnOpenError(SevenZipResult result) override {
    open_errors.push_back(result);
  }

  base::File CreateTempFile() override {
    ++temp_files;
    if (!temp_file_works) return base::File();
    return base::File(base::FilePath(kTempPath),
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                          base::File::FLAG_WRITE |
                          base::File::FLAG_DELETE_ON_CLOSE |
                          base::File::FLAG_SHARE_DELETE);
  }

  bool OnEntry(const EntryInfo& entry, std::span<uint8_t>* output) override {
    std::string name = Narrow(entry.file_path);
    sizes[name] = entry.file_size;
    times[name] = entry.last_modified_time;
    if (before_entry) before_entry(name);
    if (output_for) {
      *output = output_for(name, entry.file_size);
      return true;
    }
    std::vector<uint8_t>& buffer = files[name];
    buffer.assign(entry.file_size, 0xCC);
    *output = buffer;
    return true;
  }

  bool OnDirectory(const base::FilePath& path) override {
    directories.push_back(Narrow(path));
    return true;
  }

  bool EntryDone(SevenZipResult result, const EntryInfo& entry) override {
    std::string name = Narrow(entry.file_path);
    order.push_back(name);
    results[name] = result;
    if (after_entry) after_entry(name);
    return result == SevenZipResult::kSuccess || go_on_after_failure;
  }

  std::vector<SevenZipResult> open_errors;
  int temp_files = 0;
  bool temp_file_works = true;
  bool go_on_after_failure = false;
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<std::string, uint64_t> sizes;
  std::map<std::string, base::Time> times;
  std::map<std::string, SevenZipResult> results;
  std::vector<std::string> order;
  std::vector<std::string> directories;
  std::function<void(const std::string&)> before_entry;
  std::function<void(const std::string&)> after_entry;
  std::function<std::span<uint8_t>(const std::string&, uint64_t)> output_for;
};

// Runs the reader over |host_path| to the end; false when the open fails.
bool ExtractAll(const std::string& host_path, RecordingDelegate& delegate) {
  std::unique_ptr<SevenZipReader> reader =
      SevenZipReader::Create(OpenHost(host_path), delegate);
  if (!reader) return false;
  reader->Extract();
  return true;
}

class SevenZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Add("bin/app.exe", lzma_sdk::test::MachineCodeLike(200000, 1));
    Add("bin/lib.dll", lzma_sdk::test::MachineCodeLike(50001, 2));
    Add("doc/readme.txt", lzma_sdk::test::TextLike(30000, 3));
    Add("random.bin", lzma_sdk::test::RandomBytes(20000, 4));
    Add("empty.txt", {});
    std::filesystem::create_directories(src() + "/locales/none");
  }

  void Add(const std::string& name, std::vector<uint8_t> data) {
    ASSERT_TRUE(WriteHostFile(src() + "/" + name, data));
    files_[name] = std::move(data);
  }

  std::string src() const { return dir_.path() + "/src"; }

  // An archive of the sample files made with |switches|.
  std::string Make(const std::string& switches,
                   const std::string& name = "a.7z") {
    std::string archive = dir_.path() + "/" + name;
    std::filesystem::remove(archive);
    EXPECT_TRUE(Create7z(src(), archive, switches, "*"));
    return archive;
  }

  // One solid LZMA2 folder of three text files, t0 to t2.
  std::string MakeOneFolder() {
    std::string texts = dir_.path() + "/texts";
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(WriteHostFile(texts + "/t" + std::to_string(i),
                                lzma_sdk::test::TextLike(20000 + i, 10 + i)));
    }
    std::string archive = dir_.path() + "/texts.7z";
    std::filesystem::remove(archive);
    EXPECT_TRUE(
        Create7z(texts, archive, "-m0=LZMA2 -ms=on -mmt=1 -mhc=off", "t*"));
    return archive;
  }

  ScopedHostDir dir_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

TEST_F(SevenZipReaderTest, ExtractsWhatTheToolPacked) {
  struct Case {
    const char* switches;
    // Whether some folder holds several entries, so the mapping is needed.
    bool shared_folders;
  };
  const Case kCases[] = {
      {"-m0=LZMA -ms=off", false}, {"-m0=LZMA2 -ms=off", false},
      {"-m0=LZMA2 -ms=on", true},  {"-m0=BCJ -m1=LZMA -ms=on", true},
      {"-mf=BCJ2 -ms=on", true},   {"-m0=Copy -mhc=off", false},
  };
  struct stat host_info;
  ASSERT_EQ(0, stat((src() + "/doc/readme.txt").c_str(), &host_info));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.switches);
    RecordingDelegate delegate;
    ASSERT_TRUE(ExtractAll(Make(c.switches), delegate));
    EXPECT_TRUE(delegate.open_errors.empty());
    EXPECT_EQ(c.shared_folders ? 1 : 0, delegate.temp_files);
    EXPECT_EQ(files_.size(), delegate.order.size());
    for (const auto& [name, data] : files_) {
      EXPECT_EQ(SevenZipResult::kSuccess, delegate.results[name]) << name;
      EXPECT_EQ(data.size(), delegate.sizes[name]) << name;
      EXPECT_TRUE(delegate.files[name] == data) << name;
    }
    std::sort(delegate.directories.begin(), delegate.directories.end());
    EXPECT_EQ(
        (std::vector<std::string>{"bin", "doc", "locales", "locales/none"}),
        delegate.directories);
    EXPECT_EQ(host_info.st_mtime, delegate.times["doc/readme.txt"].ToTimeT());
  }
}

TEST_F(SevenZipReaderTest, DirectoriesOnly) {
  std::filesystem::create_directories(dir_.path() + "/dirs/a/b");
  std::filesystem::create_directories(dir_.path() + "/dirs/c");
  std::string archive = dir_.path() + "/dirs.7z";
  ASSERT_TRUE(Create7z(dir_.path() + "/dirs", archive, "", "*"));
  RecordingDelegate delegate;
  ASSERT_TRUE(ExtractAll(archive, delegate));
  std::sort(delegate.directories.begin(), delegate.directories.end());
  EXPECT_EQ((std::vector<std::string>{"a", "a/b", "c"}), delegate.directories);
  EXPECT_TRUE(delegate.order.empty());
  EXPECT_EQ(0, delegate.temp_files);
}

TEST_F(SevenZipReaderTest, ManyFilesInOneSolidFolder) {
  std::string many = dir_.path() + "/many";
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(WriteHostFile(many + "/f" + std::to_string(i),
                              lzma_sdk::test::TextLike(i * 13 % 900, i)));
  }
  std::string archive = dir_.path() + "/many.7z";
  ASSERT_TRUE(Create7z(many, archive, "-m0=LZMA2 -ms=on -mmt=1", "f*"));
  RecordingDelegate delegate;
  ASSERT_TRUE(ExtractAll(archive, delegate));
  EXPECT_EQ(1, delegate.temp_files);
  ASSERT_EQ(500u, delegate.order.size());
  for (int i = 0; i < 500; ++i) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(SevenZipResult::kSuccess, delegate.results[name]) << name;
    EXPECT_TRUE(delegate.files[name] ==
                lzma_sdk::test::TextLike(i * 13 % 900, i))
        << name;
  }
}

// Three entries of one solid folder decode it once: once the first is out,
// the folder's packed data is destroyed on disk, and the other two still
// come from the mapping. The next folder's first entry decodes anew.
TEST_F(SevenZipReaderTest, OneSolidFolderIsDecodedOnce) {
  std::string many = dir_.path() + "/many";
  std::map<std::string, std::vector<uint8_t>> expected;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i);
    expected[name] = lzma_sdk::test::TextLike(5000 + i, i);
    ASSERT_TRUE(WriteHostFile(many + "/" + name, expected[name]));
  }
  std::string archive = dir_.path() + "/many.7z";
  // Folders of three files each: f0..f2 and f3..f5.
  ASSERT_TRUE(Create7z(many, archive, "-m0=LZMA2 -ms=3f -mhc=off", "f*"));
  std::vector<uint8_t> bytes = ReadHostFile(archive);

  RecordingDelegate delegate;
  delegate.go_on_after_failure = true;
  delegate.after_entry = [&](const std::string& name) {
    if (name != "f0") return;
    // Wipe the first folder's packed data (it starts after the signature
    // header and ends before the second folder's).
    std::vector<uint8_t> damaged = bytes;
    for (size_t i = 32; i < 60; ++i) damaged[i] ^= 0xFF;
    ASSERT_TRUE(WriteHostFile(archive, damaged));
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  EXPECT_EQ(1, delegate.temp_files);
  for (const auto& [name, data] : expected) {
    EXPECT_EQ(SevenZipResult::kSuccess, delegate.results[name]) << name;
    EXPECT_TRUE(delegate.files[name] == data) << name;
  }

  // The same damage before the start fails the whole first folder and
  // nothing else.
  std::vector<uint8_t> damaged = bytes;
  for (size_t i = 32; i < 60; ++i) damaged[i] ^= 0xFF;
  ASSERT_TRUE(WriteHostFile(archive, damaged));
  RecordingDelegate broken;
  broken.go_on_after_failure = true;
  ASSERT_TRUE(ExtractAll(archive, broken));
  for (const char* name : {"f0", "f1", "f2"})
    EXPECT_NE(SevenZipResult::kSuccess, broken.results[name]) << name;
  for (const char* name : {"f3", "f4", "f5"})
    EXPECT_EQ(SevenZipResult::kSuccess, broken.results[name]) << name;
}

// A stored CRC that does not match fails its own entry only, whether the
// entry fills its folder or shares it.
TEST_F(SevenZipReaderTest, ACrcMismatchFailsOnlyItsEntry) {
  for (const char* switches :
       {"-m0=LZMA2 -ms=off -mhc=off", "-m0=LZMA2 -ms=on -mmt=1 -mhc=off"}) {
    SCOPED_TRACE(switches);
    std::string archive = Make(switches);
    std::vector<uint8_t> bytes = ReadHostFile(archive);
    // The plain header holds readme.txt's CRC: change it, and the
    // header's own CRC with it.
    const std::vector<uint8_t>& text = files_["doc/readme.txt"];
    uint32_t crc = lzma_sdk::Crc32(text.data(), text.size());
    const uint8_t crc_bytes[4] = {uint8_t(crc), uint8_t(crc >> 8),
                                  uint8_t(crc >> 16), uint8_t(crc >> 24)};
    uint64_t header_offset = 0;
    uint64_t header_size = 0;
    for (int i = 7; i >= 0; --i) {
      header_offset = (header_offset << 8) | bytes[12 + i];
      header_size = (header_size << 8) | bytes[20 + i];
    }
    auto header = bytes.begin() + 32 + header_offset;
    auto at = std::search(header, bytes.end(), crc_bytes, crc_bytes + 4);
    ASSERT_NE(bytes.end(), at);
    at[0] ^= 0x01;
    uint32_t header_crc = lzma_sdk::Crc32(&*header, header_size);
    for (int i = 0; i < 4; ++i) bytes[28 + i] = uint8_t(header_crc >> (8 * i));
    uint32_t start_crc = lzma_sdk::Crc32(bytes.data() + 12, 20);
    for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(start_crc >> (8 * i));
    ASSERT_TRUE(WriteHostFile(archive, bytes));

    RecordingDelegate delegate;
    delegate.go_on_after_failure = true;
    ASSERT_TRUE(ExtractAll(archive, delegate));
    EXPECT_EQ(files_.size(), delegate.order.size());
    for (const auto& [name, data] : files_) {
      EXPECT_EQ(name == "doc/readme.txt" ? SevenZipResult::kCrcError
                                         : SevenZipResult::kSuccess,
                delegate.results[name])
          << name;
    }
    EXPECT_TRUE(delegate.files["doc/readme.txt"] == text);
  }
}

// A solid folder of a few megabytes, b0 to b7, whose decoding runs well
// past the first entries while they are handed out.
class LargeFolderTest : public SevenZipReaderTest {
 protected:
  static constexpr int kFiles = 8;
  static constexpr size_t kFileSize = 600000;

  std::string MakeLargeFolder() {
    std::string large = dir_.path() + "/large";
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "b" + std::to_string(i);
      expected_[name] = lzma_sdk::test::TextLike(kFileSize, 100 + i);
      EXPECT_TRUE(WriteHostFile(large + "/" + name, expected_[name]));
    }
    std::string archive = dir_.path() + "/large.7z";
    std::filesystem::remove(archive);
    EXPECT_TRUE(Create7z(large, archive,
                         "-m0=LZMA2 -mx=1 -ms=on -mmt=1 -mhc=off", "b*"));
    return archive;
  }

  std::map<std::string, std::vector<uint8_t>> expected_;
};

// Damage near the end of the packed data fails the entries it reaches; the
// entries decoded before it are whole and succeed.
TEST_F(LargeFolderTest, ADecodeErrorFailsOnlyTheEntriesItReaches) {
  std::string archive = MakeLargeFolder();
  std::vector<uint8_t> bytes = ReadHostFile(archive);
  uint64_t packed_size = 0;
  for (int i = 7; i >= 0; --i) packed_size = (packed_size << 8) | bytes[12 + i];
  for (size_t i = 0; i < 16; ++i) bytes[32 + packed_size * 9 / 10 + i] ^= 0x5A;
  ASSERT_TRUE(WriteHostFile(archive, bytes));

  RecordingDelegate delegate;
  delegate.go_on_after_failure = true;
  ASSERT_TRUE(ExtractAll(archive, delegate));
  ASSERT_EQ(static_cast<size_t>(kFiles), delegate.order.size());
  EXPECT_EQ(1, delegate.temp_files);
  bool failed = false;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "b" + std::to_string(i);
    SevenZipResult result = delegate.results[name];
    if (result == SevenZipResult::kSuccess) {
      EXPECT_FALSE(failed) << name << " succeeds after a failed entry";
      EXPECT_TRUE(delegate.files[name] == expected_[name]) << name;
    } else {
      failed = true;
      EXPECT_TRUE(result == SevenZipResult::kMalformedArchive ||
                  result == SevenZipResult::kCrcError)
          << name << " " << static_cast<int>(result);
    }
  }
  EXPECT_EQ(SevenZipResult::kSuccess, delegate.results["b0"]);
  EXPECT_TRUE(failed);
}

// The resident kilobytes of the process's views of the host file
// |host_path|, from the host's account of the process's memory.
long ResidentKib(const std::string& host_path) {
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool in_file = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      // A mapping's first line; the path, when it has one, ends it.
      in_file = line.find(host_path) != std::string::npos;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// The mapping's pages that the entries were copied out of leave the
// process's memory while the folder is handed out; the entries stay whole.
TEST_F(LargeFolderTest, CopiedOutPagesOfTheMappingLeave) {
  std::string archive = MakeLargeFolder();
  std::string temp_host;
  ASSERT_TRUE(win32::ToHostPath(kTempPath, &temp_host));
  RecordingDelegate delegate;
  long resident_kib = -1;
  delegate.after_entry = [&](const std::string& name) {
    if (name == "b" + std::to_string(kFiles - 2))
      resident_kib = ResidentKib(temp_host);
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  ASSERT_EQ(static_cast<size_t>(kFiles), delegate.order.size());
  for (const auto& [name, data] : expected_) {
    EXPECT_EQ(SevenZipResult::kSuccess, delegate.results[name]) << name;
    EXPECT_TRUE(delegate.files[name] == data) << name;
  }
  // Seven of eight entries are out: of the folder's 4.8 MB, no more than
  // the last entry and one step of the release stay.
  EXPECT_GE(resident_kib, 0);
  EXPECT_LT(resident_kib, 3 * 1024);
}

// A value of the process's own account of its memory in /proc/self/status
// ("VmRSS", "VmHWM"), in kilobytes; -1 when missing.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the process's resident peak (VmHWM) back to its present resident
// size; false when the host does not let it.
bool ResetResidentPeak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "5", 1) == 1;
  close(fd);
  return written;
}

// A solid folder of a small entry, a large one and a small one, c0 to c2;
// the large one ends with a marker.
class OneLargeEntryTest : public SevenZipReaderTest {
 protected:
  static constexpr size_t kLarge = 40 << 20;
  static constexpr char kMarker[] = "-the folder ends-";

  std::string MakeFolder() {
    const std::string folder = dir_.path() + "/one-large";
    expected_ = {{"c0", lzma_sdk::test::TextLike(100000, 7)},
                 {"c1", lzma_sdk::test::TextLike(kLarge, 8)},
                 {"c2", lzma_sdk::test::TextLike(100000, 9)}};
    std::vector<uint8_t>& last = expected_["c2"];
    std::copy(kMarker, kMarker + sizeof(kMarker), last.end() - sizeof(kMarker));
    folder_size_ = 0;
    for (const auto& [name, data] : expected_) {
      EXPECT_TRUE(WriteHostFile(folder + "/" + name, data));
      folder_size_ += data.size();
    }
    const std::string archive = dir_.path() + "/one-large.7z";
    EXPECT_TRUE(Create7z(folder, archive,
                         "-m0=LZMA2 -mx=1 -ms=on -mmt=1 -mhc=off", "c*"));
    std::filesystem::remove_all(folder);
    return archive;
  }

  // Every entry succeeded, with the bytes in |files|.
  void
  ExpectEntriesWhole(RecordingDelegate& delegate,
                     std::map<std::string, std::span<const uint8_t>> files) {
    ASSERT_EQ(expected_.size(), delegate.order.size());
    for (const auto& [name, data] : expected_) {
      EXPECT_EQ(SevenZipResult::kSuccess, delegate.results[name]) << name;
      EXPECT_TRUE(std::ranges::equal(files[name], data)) << name;
    }
  }

  std::map<std::string, std::vector<uint8_t>> expected_;
  uint64_t folder_size_ = 0;
};

// The large entry is copied out behind the decoding, and the mapping's
// pages behind the copy leave as it goes: the process holds the entry about
// once (in its output), not once in the output and again whole in the
// mapping. The process's own resident peak says so.
TEST_F(OneLargeEntryTest, ALargeEntryIsHeldOnce) {
  const std::string archive = MakeFolder();
  // The large entry's output is in memory before the peak is measured, so
  // that what grows is the reader's own.
  std::vector<uint8_t> large(kLarge, 0xCC);
  std::map<std::string, std::vector<uint8_t>> small;
  RecordingDelegate delegate;
  delegate.output_for = [&](const std::string& name, uint64_t size) {
    if (name == "c1") return std::span<uint8_t>(large);
    small[name].assign(size, 0xCC);
    return std::span<uint8_t>(small[name]);
  };
  long before_kib = -1;
  long peak_kib = -1;
  delegate.before_entry = [&](const std::string& name) {
    if (name == "c0" && ResetResidentPeak()) before_kib = StatusKib("VmRSS");
  };
  delegate.after_entry = [&](const std::string& name) {
    if (name == "c1") peak_kib = StatusKib("VmHWM");
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  ExpectEntriesWhole(delegate,
                     {{"c0", small["c0"]}, {"c1", large}, {"c2", small["c2"]}});
  if (before_kib < 0) GTEST_SKIP() << "the resident peak cannot be reset";
  // A few megabytes of the mapping around the decoding's front and the
  // decoder's state; held twice, the entry would be there whole again.
  const long grown_kib = peak_kib - before_kib;
  EXPECT_GE(grown_kib, 0);
  EXPECT_LT(grown_kib, static_cast<long>(kLarge / 2) >> 10);
}

// While the reader is held up before an entry (as it is while it makes or
// writes a file), the decoding runs on to the folder's end, but what it
// decoded more than a few megabytes past the copying leaves the process's
// memory; the entries copied out afterwards read it back whole.
TEST_F(OneLargeEntryTest, WhatTheDecodingRanAheadDoesNotStay) {
  const std::string archive = MakeFolder();
  std::string temp_host;
  ASSERT_TRUE(win32::ToHostPath(kTempPath, &temp_host));
  RecordingDelegate delegate;
  bool reached_end = false;
  long resident_kib = -1;
  delegate.before_entry = [&](const std::string& name) {
    if (name != "c1") return;
    // The folder's last bytes in the temporary file: the decoding is done.
    const int fd = open(temp_host.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char tail[sizeof(kMarker)] = {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pread(fd, tail, sizeof(tail),
                static_cast<off_t>(folder_size_ - sizeof(tail))) ==
              static_cast<ssize_t>(sizeof(tail)) &&
          std::equal(tail, tail + sizeof(tail), kMarker)) {
        reached_end = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    // The last step of the decoding lets its pages go just after writing
    // them.
    const auto settled =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      resident_kib = ResidentKib(temp_host);
      if (resident_kib < (24 << 10)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < settled);
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  ExpectEntriesWhole(delegate, {delegate.files.begin(), delegate.files.end()});
  ASSERT_TRUE(reached_end);
  // Of the folder's 40 MB, what lies within the lead of the copying and
  // less than a step past it.
  EXPECT_GE(resident_kib, 0);
  EXPECT_LT(resident_kib, 24 << 10);
}

// Cutting the temporary file while the folder still decodes faults the
// decoding (or, had it ended, the copy): the entries not yet out fail as a
// device failure would have them, the one before keeps its success.
TEST_F(LargeFolderTest, AFaultWhileTheFolderDecodesFailsTheEntriesAfterIt) {
  std::string archive = MakeLargeFolder();
  std::string temp_host;
  ASSERT_TRUE(win32::ToHostPath(kTempPath, &temp_host));
  RecordingDelegate delegate;
  delegate.go_on_after_failure = true;
  delegate.after_entry = [&](const std::string& name) {
    if (name == "b0") {
      ASSERT_EQ(0, truncate(temp_host.c_str(), 0));
    }
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  ASSERT_EQ(static_cast<size_t>(kFiles), delegate.order.size());
  EXPECT_EQ(SevenZipResult::kSuccess, delegate.results["b0"]);
  EXPECT_TRUE(delegate.files["b0"] == expected_["b0"]);
  for (int i = 1; i < kFiles; ++i) {
    std::string name = "b" + std::to_string(i);
    EXPECT_EQ(SevenZipResult::kIoError, delegate.results[name]) << name;
  }
}

// A reader destroyed after the first entry of a folder that still decodes
// stops the decoding and leaves nothing running behind; the folder's
// entries in a full run come out whole.
TEST_F(LargeFolderTest, DestroyedWhileTheFolderDecodes) {
  std::string archive = MakeLargeFolder();
  RecordingDelegate first_only;
  {
    std::unique_ptr<SevenZipReader> reader =
        SevenZipReader::Create(OpenHost(archive), first_only);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->ExtractEntry());
  }
  EXPECT_EQ(std::vector<std::string>{"b0"}, first_only.order);
  EXPECT_TRUE(first_only.files["b0"] == expected_["b0"]);

  RecordingDelegate all;
  ASSERT_TRUE(ExtractAll(archive, all));
  ASSERT_EQ(static_cast<size_t>(kFiles), all.order.size());
  for (const auto& [name, data] : expected_) {
    EXPECT_EQ(SevenZipResult::kSuccess, all.results[name]) << name;
    EXPECT_TRUE(all.files[name] == data) << name;
  }
}

TEST_F(SevenZipReaderTest, DamagedArchivesFailWithoutACrash) {
  std::vector<uint8_t> good = ReadHostFile(Make("-m0=LZMA2 -ms=on"));
  ASSERT_GT(good.size(), 100u);
  std::vector<uint8_t> header_byte = good;
  header_byte[good.size() - 5] ^= 0x10;
  std::vector<uint8_t> truncated(good.begin(), good.end() - 40);
  std::vector<uint8_t> not_7z(good.size(), 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    SevenZipResult open_error;
  };
  const Case kCases[] = {
      {"header byte", header_byte, SevenZipResult::kCrcError},
      {"truncated", truncated, SevenZipResult::kMalformedArchive},
      {"not an archive", not_7z, SevenZipResult::kMalformedArchive},
      {"empty file", {}, SevenZipResult::kMalformedArchive},
  };
  for (const Case& c : kCases) {
    std::string path = dir_.path() + "/damaged.7z";
    ASSERT_TRUE(WriteHostFile(path, c.bytes));
    RecordingDelegate delegate;
    EXPECT_FALSE(ExtractAll(path, delegate)) << c.name;
    EXPECT_EQ(std::vector<SevenZipResult>{c.open_error}, delegate.open_errors)
        << c.name;
    EXPECT_EQ(0, delegate.temp_files) << c.name;
  }

  // A damaged data byte: the entry fails and the delegate stops there.
  std::string one_folder = MakeOneFolder();
  std::vector<uint8_t> data_byte = ReadHostFile(one_folder);
  data_byte[40] ^= 0x20;
  ASSERT_TRUE(WriteHostFile(one_folder, data_byte));
  RecordingDelegate delegate;
  ASSERT_TRUE(ExtractAll(one_folder, delegate));
  ASSERT_EQ(std::vector<std::string>{"t0"}, delegate.order);
  SevenZipResult first = delegate.results["t0"];
  EXPECT_TRUE(first == SevenZipResult::kMalformedArchive ||
              first == SevenZipResult::kCrcError)
      << static_cast<int>(first);
}

TEST_F(SevenZipReaderTest, EncryptedArchives) {
  std::string header = Make("-mhe=on -pSecret", "header.7z");
  RecordingDelegate delegate;
  EXPECT_FALSE(ExtractAll(header, delegate));
  EXPECT_EQ(std::vector<SevenZipResult>{SevenZipResult::kEncryptedHeader},
            delegate.open_errors);
  EXPECT_EQ(1, delegate.temp_files);

  // Without a temporary file the header cannot be examined.
  RecordingDelegate no_temp;
  no_temp.temp_file_works = false;
  EXPECT_FALSE(ExtractAll(header, no_temp));
  EXPECT_EQ(std::vector<SevenZipResult>{SevenZipResult::kUnsupported},
            no_temp.open_errors);

  // Encrypted data under a plain header opens; its entries are
  // unsupported.
  RecordingDelegate data;
  data.go_on_after_failure = true;
  ASSERT_TRUE(ExtractAll(Make("-mhe=off -pSecret", "data.7z"), data));
  EXPECT_EQ(SevenZipResult::kUnsupported, data.results["doc/readme.txt"]);
}

// The header test reads offsets from the archive: offsets and sizes that
// point outside the file, or overflow, answer false; a read that fails in
// the copy ends the test.
TEST_F(SevenZipReaderTest, HeaderTestIsSafeWithBadOffsets) {
  std::string header = Make("-mhe=on -pSecret", "header.7z");
  std::vector<uint8_t> bytes = ReadHostFile(header);
  auto put64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto check = [&](const std::vector<uint8_t>& archive_bytes) {
    std::string path = dir_.path() + "/test.7z";
    EXPECT_TRUE(WriteHostFile(path, archive_bytes));
    base::File archive = OpenHost(path);
    RecordingDelegate delegate;
    base::File temp = delegate.CreateTempFile();
    return SevenZipReader::IsHeaderEncrypted(archive, temp);
  };
  EXPECT_TRUE(check(bytes));

  const uint64_t offset = bytes.size() - 32 - 100;
  const struct {
    uint64_t offset;
    uint64_t size;
  } kBad[] = {
      {~uint64_t{0} - 8, 40},        // Offset + 32 overflows.
      {offset, ~uint64_t{0} - 100},  // Offset + size overflows.
      {offset, 101},                 // One byte past the end.
      {bytes.size(), 1},             // Starts past the end.
      {0, 0},                        // No header at all.
  };
  for (const auto& bad : kBad) {
    std::vector<uint8_t> b = bytes;
    put64(b, 12, bad.offset);
    put64(b, 20, bad.size);
    EXPECT_FALSE(check(b)) << bad.offset << " " << bad.size;
  }

  // The third read of the archive is the copy's first.
  std::string path = dir_.path() + "/test.7z";
  ASSERT_TRUE(WriteHostFile(path, bytes));
  win32::fault::Inject("ReadFile", 23, u"test.7z", 3);
  base::File archive = OpenHost(path);
  RecordingDelegate delegate;
  base::File temp = delegate.CreateTempFile();
  EXPECT_FALSE(SevenZipReader::IsHeaderEncrypted(archive, temp));
  win32::fault::ClearAll();
}

// A hand-made archive: the signature header over |header|, stored plainly.
std::vector<uint8_t> MakeArchive(const std::vector<uint8_t>& packed,
                                 const std::vector<uint8_t>& header) {
  std::vector<uint8_t> a = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  a.resize(32);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) a[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(12, packed.size(), 8);
  put(20, header.size(), 8);
  put(28, header.empty() ? 0 : lzma_sdk::Crc32(header.data(), header.size()),
      4);
  put(8, lzma_sdk::Crc32(a.data() + 12, 20), 4);
  a.insert(a.end(), packed.begin(), packed.end());
  a.insert(a.end(), header.begin(), header.end());
  return a;
}

TEST_F(SevenZipReaderTest, HandMadeArchives) {
  // No entries at all: nothing reaches the delegate.
  std::string path = dir_.path() + "/made.7z";
  ASSERT_TRUE(WriteHostFile(path, MakeArchive({}, {})));
  RecordingDelegate empty;
  ASSERT_TRUE(ExtractAll(path, empty));
  EXPECT_TRUE(empty.order.empty());
  EXPECT_TRUE(empty.directories.empty());
  EXPECT_EQ(0, empty.temp_files);

  // Two empty files, the first without a name, then "c" with three stored
  // bytes.
  const std::vector<uint8_t> header = {
      0x01,                                // Header
      0x04,                                // Main streams
      0x06, 0x00, 0x01, 0x09, 0x03, 0x00,  // Pack info: one stream of 3
      0x07, 0x0B, 0x01, 0x00,              // Unpack info: one folder
      0x01, 0x01, 0x00,                    // One coder: copy
      0x0C, 0x03, 0x00,                    // Its size: 3
      0x00,                                // End of streams
      0x05, 0x03,                          // Files info: three files
      0x0E, 0x01, 0xC0,                    // Empty streams: the first two
      0x0F, 0x01, 0xC0,                    // Both empty files
      0x11, 0x0B, 0x00,                    // Names, not external:
      0x00, 0x00,                          // "",
      0x62, 0x00, 0x00, 0x00,              // "b",
      0x63, 0x00, 0x00, 0x00,              // "c"
      0x00,                                // End of files info
      0x00};                               // End of header
  ASSERT_TRUE(WriteHostFile(path, MakeArchive({'x', 'y', 'z'}, header)));

  RecordingDelegate stops;
  ASSERT_TRUE(ExtractAll(path, stops));
  EXPECT_EQ(std::vector<std::string>{""}, stops.order);
  EXPECT_EQ(SevenZipResult::kNoFilename, stops.results[""]);

  RecordingDelegate goes_on;
  goes_on.go_on_after_failure = true;
  ASSERT_TRUE(ExtractAll(path, goes_on));
  EXPECT_EQ((std::vector<std::string>{"", "b", "c"}), goes_on.order);
  EXPECT_EQ(SevenZipResult::kSuccess, goes_on.results["b"]);
  EXPECT_EQ(0u, goes_on.sizes["b"]);
  EXPECT_EQ(SevenZipResult::kSuccess, goes_on.results["c"]);
  EXPECT_EQ((std::vector<uint8_t>{'x', 'y', 'z'}), goes_on.files["c"]);
  EXPECT_EQ(0, goes_on.temp_files);
}

// A host file mapped shared and then cut short: writing or reading the
// view faults as a failing device would.
class VanishingMapping {
 public:
  VanishingMapping(const std::string& path, size_t size) : size_(size) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    void* view =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view != MAP_FAILED) data_ = static_cast<uint8_t*>(view);
  }
  ~VanishingMapping() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  void Cut() { ASSERT_EQ(0, ftruncate(fd_, 0)); }
  std::span<uint8_t> span() { return {data_, size_}; }

 private:
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_;
};

TEST_F(SevenZipReaderTest, AFaultInTheOutputBecomesTheEntryResult) {
  // With BCJ2 the fault abandons a folder whose main stream is decoded on a
  // thread of its own; the next folders decode as usual.
  for (const char* switches : {"-m0=LZMA2 -ms=off", "-mf=BCJ2 -ms=off"}) {
    SCOPED_TRACE(switches);
    std::string archive =
        Make(switches, std::string(switches).substr(4, 4) + ".7z");
    VanishingMapping output(dir_.path() + "/out.bin", 200000);
    ASSERT_FALSE(output.span().empty());
    RecordingDelegate delegate;
    delegate.go_on_after_failure = true;
    delegate.output_for = [&](const std::string& name, uint64_t size) {
      if (name == "bin/app.exe") {
        output.Cut();
        return output.span().first(size);
      }
      std::vector<uint8_t>& buffer = delegate.files[name];
      buffer.resize(size);
      return std::span<uint8_t>(buffer);
    };
    ASSERT_TRUE(ExtractAll(archive, delegate));
    EXPECT_EQ(SevenZipResult::kIoError, delegate.results["bin/app.exe"]);
    // The others are untouched by it.
    EXPECT_EQ(SevenZipResult::kSuccess, delegate.results["bin/lib.dll"]);
    EXPECT_TRUE(delegate.files["bin/lib.dll"] == files_["bin/lib.dll"]);
    EXPECT_TRUE(delegate.files["random.bin"] == files_["random.bin"]);
  }
}

TEST_F(SevenZipReaderTest, AFaultInTheMappingBecomesTheEntryResult) {
  std::string archive = MakeOneFolder();
  std::string temp_host;
  ASSERT_TRUE(win32::ToHostPath(kTempPath, &temp_host));
  RecordingDelegate delegate;
  delegate.go_on_after_failure = true;
  delegate.after_entry = [&](const std::string& name) {
    // The folder is in the mapping now: cut the file under it.
    if (name == "t0") {
      ASSERT_EQ(0, truncate(temp_host.c_str(), 0));
    }
  };
  ASSERT_TRUE(ExtractAll(archive, delegate));
  EXPECT_EQ((std::vector<std::string>{"t0", "t1", "t2"}), delegate.order);
  EXPECT_EQ(SevenZipResult::kSuccess, delegate.results["t0"]);
  EXPECT_EQ(SevenZipResult::kIoError, delegate.results["t1"]);
  EXPECT_EQ(SevenZipResult::kIoError, delegate.results["t2"]);
}

TEST(InPageErrorTest, OnlyInPageErrorsInsideTheRegionsAreTaken) {
  uint8_t memory[128];
  uint8_t* view = memory;
  uint8_t* output = memory + 96;
  std::span<uint8_t> regions[2] = {{view, 64}, {output, 16}};
  struct Case {
    win32::DWORD code;
    const void* address;
    win32::LONG answer;
  };
  const Case kCases[] = {
      {win32::EXCEPTION_IN_PAGE_ERROR, view, win32::EXCEPTION_EXECUTE_HANDLER},
      {win32::EXCEPTION_IN_PAGE_ERROR, view + 63,
       win32::EXCEPTION_EXECUTE_HANDLER},
      {win32::EXCEPTION_IN_PAGE_ERROR, output + 15,
       win32::EXCEPTION_EXECUTE_HANDLER},
      {win32::EXCEPTION_IN_PAGE_ERROR, view + 64,
       win32::EXCEPTION_CONTINUE_SEARCH},
      {win32::EXCEPTION_IN_PAGE_ERROR, output + 16,
       win32::EXCEPTION_CONTINUE_SEARCH},
      {win32::EXCEPTION_ACCESS_VIOLATION, view,
       win32::EXCEPTION_CONTINUE_SEARCH},
  };
  for (const Case& c : kCases) {
    win32::EXCEPTION_RECORD record = {};
    record.ExceptionCode = c.code;
    record.NumberParameters = 3;
    record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(c.address);
    record.ExceptionInformation[2] = 0xC000007F;
    win32::EXCEPTION_POINTERS pointers = {&record, nullptr};
    win32::DWORD status = 0;
    EXPECT_EQ(c.answer, FilterInPageError(&pointers, regions, &status));
    EXPECT_EQ(c.answer == win32::EXCEPTION_EXECUTE_HANDLER ? 0xC000007Fu : 0u,
              status);
  }

  const std::pair<win32::DWORD, SevenZipResult> kStatuses[] = {
      {0xC000000E, SevenZipResult::kIoError},
      {0xC0000185, SevenZipResult::kIoError},
      {0xC0000483, SevenZipResult::kIoError},
      {0xC000007F, SevenZipResult::kDiskFull},
      {0xC0000005, SevenZipResult::kUnknownError},
      {0, SevenZipResult::kUnknownError},
  };
  for (const auto& [status, result] : kStatuses)
    EXPECT_EQ(result, InPageStatusToResult(status)) << std::hex << status;
}

}  // namespace
}  // namespace seven_zip
