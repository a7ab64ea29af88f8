// The cleaner of temporary files: idle without a sequence; with one, which
// files of which directories it removes, how it batches and how it stops.
#include <atomic>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "win32/kernel32/file_api.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

constexpr char16_t kUuid1[] = u"3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr char16_t kUuid2[] = u"3f2504e0-4f89-41d3-9a0c-0305e82c3302";
constexpr char16_t kUuid3[] = u"3f2504e0-4f89-41d3-9a0c-0305e82c3303";
constexpr char16_t kUpperUuid[] = u"3F2504E0-4F89-41D3-9A0C-0305E82C3304";

using TaskQueue = std::deque<OnceClosure>;

void RunQueue(TaskQueue& queue) {
  while (!queue.empty()) {
    OnceClosure task = std::move(queue.front());
    queue.pop_front();
    std::move(task).Run();
  }
}

// The cleaner's sequence; the test decides whether it is the current one.
class CleanerRunner : public SequencedTaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure task, int64_t) override {
    tasks.push_back(std::move(task));
    return true;
  }
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return on_sequence; }

  bool on_sequence = true;
  TaskQueue tasks;

 private:
  ~CleanerRunner() override = default;
};

class CleanerPool : public ThreadPoolInstance {
 public:
  CleanerPool() { ThreadPool::SetInstance(this); }
  ~CleanerPool() override { ThreadPool::SetInstance(nullptr); }

  bool PostDelayedTaskWithTraits(const Location&, const PoolTaskTraits& traits,
                                 OnceClosure task, int64_t) override {
    last_traits = traits;
    tasks.push_back(std::move(task));
    return true;
  }

  PoolTaskTraits last_traits;
  TaskQueue tasks;
};

class ImportantFileWriterCleanerTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    cleaner().UninitializeForTesting();
    for (const FilePath& dir : {dir_a_, dir_b_}) {
      ASSERT_TRUE(CreateDirectory(dir));
    }
  }
  void TearDown() override { cleaner().UninitializeForTesting(); }

  static ImportantFileWriterCleaner& cleaner() {
    return ImportantFileWriterCleaner::GetInstance();
  }

  // Makes the file; a stale one was last modified before the cleaner's
  // bound, the others now.
  void MakeFile(const FilePath& path, bool stale, TimeDelta age = TimeDelta()) {
    File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                        File::FLAG_WRITE_ATTRIBUTES);
    ASSERT_TRUE(file.IsValid());
    if (!stale) return;
    const win32::FILETIME time =
        (cleaner().upper_bound_time() - Minutes(1) - age).ToFileTime();
    ASSERT_TRUE(
        win32::SetFileTime(file.GetPlatformFile(), nullptr, nullptr, &time));
  }

  // Gives the cleaner a sequence, made the thread's default, and starts it.
  void StartCleaner() {
    cleaner().Initialize(runner_);
    default_runner_.emplace(runner_);
    cleaner().Start();
  }

  // Runs the pool's clean-ups and the replies on the cleaner's sequence
  // until nothing is left.
  void RunUntilIdle() {
    while (!pool_.tasks.empty() || !runner_->tasks.empty()) {
      RunQueue(pool_.tasks);
      RunQueue(runner_->tasks);
    }
  }

  const FilePath dir_a_{u"C:\\a"};
  const FilePath dir_b_{u"C:\\b"};
  CleanerPool pool_;
  scoped_refptr<CleanerRunner> runner_ = MakeRefCounted<CleanerRunner>();
  std::optional<ScopedDefaultSequencedRunner> default_runner_;
};

TEST_F(ImportantFileWriterCleanerTest, IdleWithoutASequence) {
  const FilePath stale = dir_a_.Append(u"foreign.tmp");
  MakeFile(stale, true);
  EXPECT_TRUE(
      ImportantFileWriter::WriteFileAtomically(dir_a_.Append(u"t"), "data"));
  ImportantFileWriterCleaner::AddDirectory(dir_b_);
  EXPECT_TRUE(pool_.tasks.empty());
  EXPECT_TRUE(PathExists(stale));
}

TEST_F(ImportantFileWriterCleanerTest, RemovesOnlyStaleTemporaryFiles) {
  struct Entry {
    std::u16string name;
    bool stale;
    bool kept;
  };
  // Older entries of one prefix have larger ages.
  const Entry entries[] = {
      // The target exists: every stale temporary file of it goes.
      {u"state.json", true, true},
      {u"state.json" + std::u16string(kUuid1) + u".tmp", true, false},
      // A fresh one belongs to a writer of this run.
      {u"state.json" + std::u16string(kUuid2) + u".tmp", false, true},
      // No target: the newest temporary file may be its only copy.
      {u"gone" + std::u16string(kUuid1) + u".tmp", true, false},
      {u"gone" + std::u16string(kUuid2) + u".tmp", true, true},
      // The newest is fresh: every stale one goes.
      {u"moved" + std::u16string(kUuid1) + u".tmp", true, false},
      {u"moved" + std::u16string(kUuid3) + u".tmp", false, true},
      // Not made by the writer.
      {u"foreign.tmp", true, false},
      {u"x" + std::u16string(kUpperUuid) + u".tmp", true, false},
      // Not temporary files at all.
      {u"notes.txt", true, true},
      {u"gone" + std::u16string(kUuid3) + u".dat", true, true},
  };
  int age = static_cast<int>(std::size(entries));
  for (const Entry& e : entries) {
    MakeFile(dir_a_.Append(e.name), e.stale, Minutes(--age));
  }
  // Neither a subdirectory nor an unregistered directory is cleaned.
  const FilePath sub = dir_a_.Append(u"sub");
  ASSERT_TRUE(CreateDirectory(sub));
  MakeFile(sub.Append(u"foreign.tmp"), true);
  MakeFile(dir_b_.Append(u"foreign.tmp"), true);

  StartCleaner();
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomically(
      dir_a_.Append(u"other.json"), "data"));
  ASSERT_EQ(1u, pool_.tasks.size());
  EXPECT_TRUE(pool_.last_traits.may_block);
  EXPECT_EQ(TaskPriorityLevel::kBackground, pool_.last_traits.priority);
  EXPECT_EQ(ShutdownMode::kAbandonable, pool_.last_traits.shutdown_mode);
  RunUntilIdle();

  for (const Entry& e : entries) {
    const FilePath path = dir_a_.Append(e.name);
    EXPECT_EQ(e.kept, PathExists(path)) << path;
  }
  EXPECT_TRUE(PathExists(sub.Append(u"foreign.tmp")));
  EXPECT_TRUE(PathExists(dir_b_.Append(u"foreign.tmp")));
}

TEST_F(ImportantFileWriterCleanerTest, CleansEachDirectoryOnceAndBatches) {
  const FilePath stale_a = dir_a_.Append(u"foreign.tmp");
  const FilePath stale_b = dir_b_.Append(u"foreign.tmp");
  MakeFile(stale_a, true);
  MakeFile(stale_b, true);

  // Registered before the start: cleaned once started.
  cleaner().Initialize(runner_);
  ImportantFileWriterCleaner::AddDirectory(dir_a_);
  EXPECT_TRUE(pool_.tasks.empty());
  default_runner_.emplace(runner_);
  cleaner().Start();
  ASSERT_EQ(1u, pool_.tasks.size());

  // While a clean-up is in flight, a new directory waits for the next one;
  // one registered from another sequence arrives through the cleaner's.
  runner_->on_sequence = false;
  ImportantFileWriterCleaner::AddDirectory(dir_b_);
  ASSERT_EQ(1u, runner_->tasks.size());
  runner_->on_sequence = true;
  RunQueue(runner_->tasks);
  EXPECT_EQ(1u, pool_.tasks.size());

  RunQueue(pool_.tasks);
  EXPECT_FALSE(PathExists(stale_a));
  EXPECT_TRUE(PathExists(stale_b));
  RunQueue(runner_->tasks);  // The reply schedules the batch.
  ASSERT_EQ(1u, pool_.tasks.size());
  RunUntilIdle();
  EXPECT_FALSE(PathExists(stale_b));

  // A directory is cleaned once per process.
  MakeFile(stale_a, true);
  ImportantFileWriterCleaner::AddDirectory(dir_a_);
  EXPECT_TRUE(pool_.tasks.empty());
  EXPECT_TRUE(PathExists(stale_a));
}

TEST_F(ImportantFileWriterCleanerTest, StopEndsTheCleanUpAfterOneDeletion) {
  for (const char16_t* name : {u"1.tmp", u"2.tmp", u"3.tmp"}) {
    MakeFile(dir_a_.Append(name), true);
  }
  StartCleaner();
  ImportantFileWriterCleaner::AddDirectory(dir_a_);
  ASSERT_EQ(1u, pool_.tasks.size());
  cleaner().Stop();
  RunUntilIdle();

  int left = 0;
  for (const char16_t* name : {u"1.tmp", u"2.tmp", u"3.tmp"}) {
    left += PathExists(dir_a_.Append(name)) ? 1 : 0;
  }
  EXPECT_EQ(2, left);

  // Stopped: the cleaner forgot its directories and schedules nothing.
  ImportantFileWriterCleaner::AddDirectory(dir_a_);
  ImportantFileWriterCleaner::AddDirectory(dir_b_);
  EXPECT_TRUE(pool_.tasks.empty());
  cleaner().Start();
  ASSERT_EQ(1u, pool_.tasks.size());
  RunUntilIdle();
  EXPECT_FALSE(PathExists(dir_a_.Append(u"2.tmp")));
}

TEST_F(ImportantFileWriterCleanerTest, CleanInBackgroundReportsAStop) {
  MakeFile(dir_a_.Append(u"1.tmp"), true);
  MakeFile(dir_b_.Append(u"1.tmp"), true);
  std::atomic<bool> stop(true);
  EXPECT_FALSE(ImportantFileWriterCleaner::CleanInBackground(
      cleaner().upper_bound_time(), {dir_a_, dir_b_}, &stop));
  EXPECT_TRUE(PathExists(dir_b_.Append(u"1.tmp")));
  stop = false;
  EXPECT_TRUE(ImportantFileWriterCleaner::CleanInBackground(
      cleaner().upper_bound_time(), {dir_a_, dir_b_}, &stop));
  EXPECT_FALSE(PathExists(dir_b_.Append(u"1.tmp")));
}

}  // namespace
}  // namespace base
