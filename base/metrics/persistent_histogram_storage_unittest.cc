/*
 * Checks the storage end to end. A helper process is started with an operation name and the target
 * directory, and the tests then inspect the .pma file it leaves, either as a read-only allocator
 * or by loading it as this process's allocator. Other tests build the storage in-process to cover
 * the disabled, missing-directory and create-directory paths. While each test runs, ERROR log
 * lines are captured into errors_ through KeepErrors, and TearDown releases the process allocator
 * so the next test starts without one.
 */
#include <spawn.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "win32/kernel32/handles.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

extern char** environ;

namespace base {
namespace {

using Storage = PersistentHistogramStorage;
using PMA = PersistentMemoryAllocator;

// The ERROR lines logged while a test runs.
std::vector<std::string>* g_errors = nullptr;

// Keeps only the message text after the prefix, without its trailing newline, so tests can compare
// whole messages; returning false leaves the message to normal logging.
bool KeepErrors(int severity, const char*, int, size_t message_start,
                const std::string& line) {
  if (severity == logging::LOGGING_ERROR && g_errors) {
    std::string text = line.substr(message_start);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    g_errors->push_back(text);
  }
  return false;
}

class PersistentHistogramStorageTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_errors = &errors_;
    logging::SetLogMessageHandler(&KeepErrors);
    // Only the install target is created here; each test makes the storage directory itself when
    // it needs one to exist.
    ASSERT_TRUE(CreateDirectory(target_));
  }
  void TearDown() override {
    logging::SetLogMessageHandler(nullptr);
    g_errors = nullptr;
    // Kept alive: the recorder's histograms point into its memory.
    ReleaseProcessHistogramAllocatorForTesting();
    MachineTest::TearDown();
  }

  // The files in the storage directory.
  std::vector<FilePath> StoredFiles() const {
    std::vector<FilePath> files;
    // Non-recursive and files only, so subdirectories and their contents are not counted.
    FileEnumerator enumerator(storage_dir_, false, FileEnumerator::TYPE_FILES);
    for (FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      files.push_back(path);
    }
    return files;
  }

  // Runs the helper that plays the set-up's start-up and exit.
  static int RunChild(const std::string& operation, const FilePath& target) {
    std::string program = BASE_METRICS_CHILD_PATH;
    std::string op = operation;
    std::string dir = target.AsUTF8Unsafe();
    // argv needs mutable char*, hence the local string copies. The function returns -1 for a spawn
    // failure, a wait failure or a child that did not exit normally, so any test expecting 0 fails
    // in each of those cases.
    char* argv[] = {program.data(), op.data(), dir.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) !=
        0) {
      return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const FilePath target_{u"C:\\Lumora\\Application"};
  // The child's storage directory: the segment name joined to the target.
  const FilePath storage_dir_ = target_.AppendASCII("SetupMetrics");
  std::vector<std::string> errors_;
};

// "<pid>_<microseconds since 1601>.pma"
const std::regex kFileName("([0-9]+)_([0-9]+)\\.pma");

TEST_F(PersistentHistogramStorageTest, ARunWritesTheUsedPartOfItsSegment) {
  ASSERT_TRUE(CreateDirectory(storage_dir_));
  ASSERT_EQ(RunChild("plain", target_), 0);

  const std::vector<FilePath> files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  std::smatch match;
  const std::string name = files[0].BaseName().AsUTF8Unsafe();
  ASSERT_TRUE(std::regex_match(name, match, kFileName)) << name;
  // The child wrote the file, so its pid differs from this test process's.
  EXPECT_NE(std::stoul(match[1]), win32::GetCurrentProcessId());

  std::string bytes = win32::test::ReadTestFile(files[0].value());
  // Header 64; the name "SetupMetrics" 32; the usage histogram's record
  // (a 44-character name: 125 bytes of data) 144; its 22 boundaries 104.
  // The one usage sample sits in the record: no counts record.
  EXPECT_EQ(bytes.size(), 64u + 32u + 144u + 104u);
  // The file holds only the used bytes, and padding it with zeros to the full segment lets the
  // read-only allocator open it at full size; the size stored in the bytes is still the whole 1
  // MiB, not the file length.
  bytes.resize(Storage::kSegmentSize, '\0');
  // Read it the way a collector would: a read-only copy.
  PMA segment(PMA::Memory{bytes.data(), PMA::MEM_EXTERNAL}, bytes.size(), 0, 0,
              "", PMA::kReadOnly);
  EXPECT_FALSE(segment.IsSegmentCorrupt());
  EXPECT_EQ(segment.SegmentName(), "SetupMetrics");
  EXPECT_EQ(segment.size(), Storage::kSegmentSize);
  uint32_t stored_size;
  std::memcpy(&stored_size, bytes.data() + 4, 4);
  EXPECT_EQ(stored_size, Storage::kSegmentSize);
  PMA::BlockIterator iterator(&segment);
  size_t record_size = 0;
  const PMA::Reference record = iterator.NextOfType(
      PersistentHistogramAllocator::kTypeIdHistogram, &record_size);
  ASSERT_NE(record, 0u);
  EXPECT_STREQ(static_cast<const char*>(segment.ResolveBlock(record, 0, 1)) +
                   80,
               "UMA.PersistentAllocator.SetupMetrics.UsedPct");
  // Only one histogram record is present, which matches the size sum above.
  EXPECT_EQ(iterator.NextOfType(PersistentHistogramAllocator::kTypeIdHistogram),
            0u);
}

TEST_F(PersistentHistogramStorageTest, AnotherProcessReadsTheFileBack) {
  ASSERT_TRUE(CreateDirectory(storage_dir_));
  ASSERT_EQ(RunChild("install", target_), 0);
  ASSERT_EQ(RunChild("uninstall", target_), 0);  // writes nothing
  const std::vector<FilePath> files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);

  // Opens the written file as this process's allocator, so StatisticsRecorder finds the child's
  // histograms through it.
  ASSERT_TRUE(CreateProcessHistogramAllocatorWithFile(
      files[0], Storage::kSegmentSize, 0, "SetupMetrics", false));
  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  EXPECT_FALSE(process->memory_allocator()->IsSegmentCorrupt());

  HistogramBase* result =
      StatisticsRecorder::FindHistogram("Setup.Install.Result");
  ASSERT_NE(result, nullptr);
  // The flag shows the histogram lives in the file-backed segment rather than on the heap.
  EXPECT_TRUE(result->HasFlags(HistogramBase::kIsPersistentFlag));
  EXPECT_EQ(result->SnapshotSamples()->GetCount(7), 1);
  EXPECT_EQ(result->SnapshotSamples()->TotalCount(), 1);
  HistogramBase* usage = StatisticsRecorder::FindHistogram(
      "UMA.PersistentAllocator.SetupMetrics.UsedPct");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->SnapshotSamples()->TotalCount(), 1);
  const size_t after = StatisticsRecorder::GetHistogramCount();
  // Each record is imported once.
  process->ImportHistograms();
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), after);
  // The same object is returned, so the second import did not replace the histogram found by the
  // first.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Setup.Install.Result"), result);
}

TEST_F(PersistentHistogramStorageTest, TwoRunsWriteTwoFiles) {
  ASSERT_TRUE(CreateDirectory(storage_dir_));
  ASSERT_EQ(RunChild("plain", target_), 0);
  ASSERT_EQ(RunChild("plain", target_), 0);
  const std::vector<FilePath> files = StoredFiles();
  ASSERT_EQ(files.size(), 2u);
  // Each name carries the pid and the time, so back-to-back runs do not overwrite each other's
  // file.
  EXPECT_NE(files[0].BaseName(), files[1].BaseName());
}

TEST_F(PersistentHistogramStorageTest, NothingIsWrittenWithoutItsDirectory) {
  // The usage histogram and the directory are both named after the store, so with distinct names
  // no case can see an earlier case's sample or directory.
  struct Case {
    const char* name;  // each case's store has a name of its own
    bool set_base_dir;
    bool disable;
    const char* error;  // after the quoted name; null: none
  } const cases[] = {
      {"Disabled", true, true, nullptr},
      {"NoBaseDir", false, false,
       " persistent histograms to file as the storage base directory is not "
       "properly set."},
      {"NoStorageDir", true, false,
       " persistent histograms to file as the storage directory does not "
       "exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    {
      // With kUseExisting and the base directory set, the "NoStorageDir" case fails because
      // target_/NoStorageDir was never created.
      Storage storage(c.name, Storage::StorageDirManagement::kUseExisting);
      if (c.set_base_dir) storage.SetStorageBaseDir(target_);
      if (c.disable) storage.Disable();
    }
    // No case may leave a directory behind, so kUseExisting never creates one.
    EXPECT_FALSE(PathExists(target_.AppendASCII(c.name)));
    if (c.error) {
      ASSERT_EQ(errors_.size(), 1u);
      EXPECT_EQ(errors_[0],
                "Could not write \"" + std::string(c.name) + "\"" + c.error);
    } else {
      EXPECT_TRUE(errors_.empty());
    }
    // The usage sample is taken whatever happens to the file.
    HistogramBase* usage = StatisticsRecorder::FindHistogram(
        "UMA.PersistentAllocator." + std::string(c.name) + ".UsedPct");
    ASSERT_NE(usage, nullptr);
    EXPECT_TRUE(usage->HasFlags(HistogramBase::kIsPersistentFlag));
    EXPECT_EQ(usage->SnapshotSamples()->TotalCount(), 1);
    // Released each time so that the next case's constructor installs a fresh allocator.
    ReleaseProcessHistogramAllocatorForTesting();
  }
}

TEST_F(PersistentHistogramStorageTest, TheCreateModeMakesTheDirectory) {
  {
    Storage storage("Created", Storage::StorageDirManagement::kCreate);
    storage.SetStorageBaseDir(target_);
    // Recorded after construction, so the sample lands in the segment and its name appears in the
    // written bytes.
    LinearHistogram::FactoryGet("Storage.Created", 1, 10, 11, 0)->Add(4);
  }
  const FilePath directory = target_.AppendASCII("Created");
  ASSERT_TRUE(DirectoryExists(directory));
  FileEnumerator enumerator(directory, false, FileEnumerator::TYPE_FILES);
  const FilePath file = enumerator.Next();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(std::regex_match(file.BaseName().AsUTF8Unsafe(), kFileName));
  EXPECT_TRUE(enumerator.Next().empty());
  // The bytes are one moment's: the free pointer in the file is its length.
  const std::string bytes = win32::test::ReadTestFile(file.value());
  ASSERT_GE(bytes.size(), 64u);
  uint32_t free_pointer;
  std::memcpy(&free_pointer, bytes.data() + 40, 4);
  EXPECT_EQ(free_pointer, bytes.size());
  EXPECT_NE(bytes.find("Storage.Created"), std::string::npos);
  // The create mode succeeded without any ERROR message.
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace base
