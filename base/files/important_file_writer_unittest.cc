// Atomic writes: what a failure at each step leaves behind, the retries of
// the replace, the histograms, and the clean-up of the temporary file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/important_file_writer.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

// The names the writer records; Suffixed adds the suffix.
constexpr char kResult[] = "ImportantFile.FileReplaceResult";
constexpr char kRetryCount2[] = "ImportantFile.FileReplaceRetryCount2";
constexpr char kRetryCount[] = "ImportantFile.FileReplaceRetryCount";
constexpr char kDuration[] = "ImportantFile.WriteDuration";
// Matches the writer's chunk size, so kChunk + 1 bytes need a second write call.
constexpr size_t kChunk = 8 * 1024 * 1024;

// Always inserts the dot, so the bare names used for an empty suffix are built by hand.
std::string Suffixed(const char* name, const char* suffix) {
  return std::string(name) + "." + suffix;
}

// A sequence whose delayed tasks run when the test says so.
class QueueRunner : public SequencedTaskRunner {
 public:
  // Queues the task and its delay in microseconds; nothing runs until RunAll.
  bool PostDelayedTask(const Location&, OnceClosure task,
                       int64_t delay) override {
    delays.push_back(delay);
    tasks.push_back(std::move(task));
    return true;
  }
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  // Tasks posted by a running task join the same loop, so a chain of delete retries runs to its
  // end.
  void RunAll() {
    while (!tasks.empty()) {
      OnceClosure task = std::move(tasks.front());
      tasks.pop_front();
      std::move(task).Run();
    }
  }

  std::deque<OnceClosure> tasks;
  std::vector<int64_t> delays;

 private:
  ~QueueRunner() override = default;
};

// The real replace, refused |failures| times first as if the target were
// held by someone else.
int g_replace_calls = 0;
int g_replace_failures = 0;
// g_replace_calls counts every call, the real one too: with two failures set, the third call
// replaces and the count ends at 3.
bool FlakyReplace(const FilePath& from, const FilePath& to,
                  File::Error* error) {
  if (g_replace_calls++ < g_replace_failures) {
    *error = File::FILE_ERROR_IN_USE;
    win32::SetLastError(win32::ERROR_SHARING_VIOLATION);
    return false;
  }
  return ReplaceFileW(from, to, error);
}

class ImportantFileWriterTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    win32::fault::ClearAll();
    ASSERT_TRUE(CreateDirectory(dir_));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  // Only the directory itself, not subdirectories; an empty result means no temporary file was
  // left.
  std::vector<FilePath> TemporaryFiles() const {
    std::vector<FilePath> files;
    FileEnumerator temporary(dir_, false, FileEnumerator::TYPE_FILES, u"*.tmp");
    for (FilePath path = temporary.Next(); !path.empty();
         path = temporary.Next()) {
      files.push_back(path);
    }
    return files;
  }

  std::string Contents() const {
    std::string contents;
    // A missing target reads as a text that differs from every content the tests expect.
    if (!ReadFileToString(target_, &contents)) return "<missing>";
    return contents;
  }

  const FilePath dir_{u"C:\\data"};
  const FilePath target_ = dir_.Append(u"state.json");
};

TEST_F(ImportantFileWriterTest, WritesAndRecords) {
  struct Case {
    const char* name;
    std::string data;
    bool target_exists;
    const char* suffix;
  };
  // kChunk + 3 bytes go out as one full chunk and then three bytes.
  const Case cases[] = {
      {"new target", "{\"a\":1}", false, "Prefs"},
      {"replaces old content", "new", true, "Prefs"},
      {"empty data gives an empty target", "", true, "Prefs"},
      {"several chunks", std::string(kChunk + 3, 'x'), true, "Prefs"},
      {"empty suffix: bare names", "new", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that the "new target" case really starts without one.
    DeleteFile(target_);
    if (c.target_exists) {
      ASSERT_TRUE(WriteFile(target_, "old content"));
    }

    HistogramTester histograms;
    EXPECT_TRUE(
        ImportantFileWriter::WriteFileAtomically(target_, c.data, c.suffix));
    EXPECT_EQ(c.data.size(), Contents().size());
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure with the 8 MiB data does not print it; the
    // size check above shows the difference.
    EXPECT_TRUE(Contents() == c.data);
    EXPECT_TRUE(TemporaryFiles().empty());

    // With an empty suffix the writer's own histogram has the bare name, with no trailing dot.
    const std::string own =
        *c.suffix ? Suffixed(kResult, c.suffix) : std::string(kResult);
    for (const std::string& name : {own, Suffixed(kResult, "All")}) {
      // Bucket 0 is a replace that worked the first time.
      EXPECT_EQ(1, histograms.GetBucketCount(name, 0)) << name;
    }
    // A first-try success records 0 in FileReplaceRetryCount but nothing in
    // FileReplaceRetryCount2, which only retries feed.
    EXPECT_EQ(1, histograms.GetBucketCount(kRetryCount, 0));
    EXPECT_EQ(0, histograms.GetTotalCount(Suffixed(kRetryCount2, "All")));
    const std::string duration =
        *c.suffix ? Suffixed(kDuration, c.suffix) : std::string(kDuration);
    EXPECT_EQ(1, histograms.GetTotalCount(duration));
    EXPECT_EQ(1, histograms.GetTotalCount(Suffixed(kDuration, "All")));
  }
}

TEST_F(ImportantFileWriterTest, FailureAtEachStepKeepsOldContent) {
  struct Fault {
    const char* call;
    int occurrence;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    size_t size;
    // Histograms are recorded once the replace was reached.
    bool recorded;
  };
  // An occurrence of 0 fails every matching call and n fails the nth, as the delete test's Case
  // reads; WriteFile 2 hits the second chunk of kChunk + 1 bytes.
  const Case cases[] = {
      {"create the temporary file", {{"CreateFileW", 0}}, 10, false},
      {"write", {{"WriteFile", 0}}, 10, false},
      {"write of the second chunk", {{"WriteFile", 2}}, kChunk + 1, false},
      {"flush", {{"FlushFileBuffers", 0}}, 10, false},
      // The replace falls back to a plain move, which fails as well.
      {"replace", {{"ReplaceFileW", 0}, {"MoveFileExW", 0}}, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::fault::ClearAll();
    ASSERT_TRUE(WriteFile(target_, "old"));
    for (const Fault& fault : c.faults) {
      win32::fault::Inject(fault.call, win32::ERROR_ACCESS_DENIED, u".tmp",
                           fault.occurrence);
    }

    HistogramTester histograms;
    // Cleared so the check below sees the error the writer left, not one from before.
    win32::SetLastError(0);
    EXPECT_FALSE(ImportantFileWriter::WriteFileAtomically(
        target_, std::string(c.size, 'n'), "Prefs"));
    // For the early steps this is the error restored after the temporary file was deleted; for the
    // replace, the error of its last attempt.
    EXPECT_EQ(win32::ERROR_ACCESS_DENIED, win32::GetLastError());
    win32::fault::ClearAll();
    EXPECT_EQ("old", Contents());
    EXPECT_TRUE(TemporaryFiles().empty());
    // Bucket 2 is a failed replace; the earlier steps return before any histogram is recorded.
    EXPECT_EQ(c.recorded ? 1 : 0,
              histograms.GetBucketCount(Suffixed(kResult, "All"), 2));
    EXPECT_EQ(c.recorded ? 1 : 0,
              histograms.GetTotalCount(Suffixed(kDuration, "All")));
  }
}

TEST_F(ImportantFileWriterTest, RetriesTheReplace) {
  struct Case {
    int failures;
    bool ok;
    int result;
    int retries;      // 0: no FileReplaceRetryCount2 sample
    int retry_count;  // the FileReplaceRetryCount sample
  };
  // Six failures outlast the five retries: six calls, result 2, a RetryCount2 sample of 5 and a
  // RetryCount sample of 10, the failure value. Five failures still succeed on the sixth call.
  const Case cases[] = {
      {0, true, 0, 0, 0},
      {2, true, 1, 2, 2},
      {5, true, 1, 5, 5},
      {6, false, 2, 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    ASSERT_TRUE(WriteFile(target_, "old"));
    g_replace_calls = 0;
    g_replace_failures = c.failures;

    HistogramTester histograms;
    const TimeTicks start = TimeTicks::Now();
    EXPECT_EQ(c.ok, ImportantFileWriter::WriteFileAtomicallyImpl(
                        target_, "new", "Prefs", false, &FlakyReplace));
    // Read at once, before any other call can change it.
    const win32::DWORD last_error = win32::GetLastError();
    const TimeDelta elapsed = TimeTicks::Now() - start;

    EXPECT_EQ(c.ok ? "new" : "old", Contents());
    EXPECT_TRUE(TemporaryFiles().empty());
    // Calls stop at the first success or after the sixth.
    EXPECT_EQ(std::min(c.failures + 1, 6), g_replace_calls);
    // Each retry sleeps 100 ms before its call, so two retries take at least 200 ms.
    EXPECT_GE(elapsed, Milliseconds(100 * c.retries));
    if (!c.ok) {
      EXPECT_EQ(win32::ERROR_SHARING_VIOLATION, last_error);
    }
    for (const char* suffix : {"Prefs", "All"}) {
      EXPECT_EQ(1,
                histograms.GetBucketCount(Suffixed(kResult, suffix), c.result));
      EXPECT_EQ(
          c.retries ? 1 : 0,
          histograms.GetBucketCount(Suffixed(kRetryCount2, suffix), c.retries));
      EXPECT_EQ(c.retries ? 1 : 0,
                histograms.GetTotalCount(Suffixed(kRetryCount2, suffix)));
    }
    EXPECT_EQ(1, histograms.GetBucketCount(kRetryCount, c.retry_count));
  }
}

// The real replace, counting its calls, so that a test can wait for the
// first attempt however long the temporary file took to write.
std::atomic<int> g_real_replace_calls{0};
// The count rises only after the call returns, so the releaser cannot close the handle before the
// first attempt has run.
bool CountedReplace(const FilePath& from, const FilePath& to,
                    File::Error* error) {
  const bool ok = ReplaceFileW(from, to, error);
  ++g_real_replace_calls;
  return ok;
}

TEST_F(ImportantFileWriterTest, WaitsForABrieflyHeldTarget) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  // The open handle is what the first replace meets; the test expects result 1, a replace after
  // retries.
  File held(target_, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(held.IsValid());
  g_real_replace_calls = 0;
  // Waits up to about 60 s for the first attempt, then closes the handle so a later retry can
  // succeed.
  std::thread releaser([&held] {
    // Released only after the first attempt has met it.
    for (int i = 0; i < 60000 && g_real_replace_calls == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.Close();
  });

  HistogramTester histograms;
  const bool ok = ImportantFileWriter::WriteFileAtomicallyImpl(
      target_, "new", "", /*from_instance=*/false, &CountedReplace);
  releaser.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ("new", Contents());
  EXPECT_EQ(1, histograms.GetBucketCount(Suffixed(kResult, "All"), 1));
  EXPECT_EQ(1, histograms.GetTotalCount(Suffixed(kRetryCount2, "All")));
}

TEST_F(ImportantFileWriterTest, DeleteRetriesOnTheThreadsSequence) {
  struct Case {
    const char* name;
    bool has_runner;
    int delete_fault_occurrence;  // -1: none; 0: every attempt
    size_t posted;
    bool remains;
  };
  // Occurrence 1 fails only the first deletion, so one retry is posted; 0 fails all eight, so
  // seven retries are posted and the file stays; without a default runner nothing is posted.
  const Case cases[] = {
      {"deleted at once", true, -1, 0, false},
      {"deleted by the first retry", true, 1, 1, false},
      {"gives up after seven retries", true, 0, 7, true},
      {"no retry without a sequence", false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::fault::ClearAll();
    const FilePath tmp = dir_.Append(u"stubborn.tmp");
    ASSERT_TRUE(WriteFile(tmp, "x"));
    if (c.delete_fault_occurrence >= 0) {
      win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                           u"stubborn", c.delete_fault_occurrence);
    }
    auto runner = MakeRefCounted<QueueRunner>();
    {
      // The default runner is set only inside this block, and only for cases that have one.
      std::optional<ScopedDefaultSequencedRunner> default_runner;
      if (c.has_runner) default_runner.emplace(runner);
      // An empty File sends the deletion straight to the path.
      DeleteTmpFileWithRetry(File(), tmp, 0);
      runner->RunAll();
    }
    EXPECT_EQ(c.posted, runner->delays.size());
    // 250 ms in microseconds.
    for (int64_t delay : runner->delays) EXPECT_EQ(250000, delay);
    EXPECT_EQ(c.remains, PathExists(tmp));
    DeleteFile(tmp);
  }
}

}  // namespace
}  // namespace base
