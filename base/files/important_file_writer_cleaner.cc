/*
 * Runs one process-wide cleaner that removes stale temporary files from each directory registered
 * with it, once per directory until it is stopped. Registrations from any thread are carried to
 * the cleaner's own sequence, where they collect in pending_directories_ and go out as a batch in
 * a single background pool task. The task's reply, back on the sequence, sends the next batch if
 * more arrived meanwhile. Stop during a clean-up only raises an atomic flag, checked by the task
 * after each deletion, and the reply then finishes the stop.
 */
#include "base/files/important_file_writer_cleaner.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/file_util_temporary.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/process/process.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

// Writers that started just before this process are still treated as alive.
constexpr TimeDelta kCreationMargin = Seconds(2);

// Files modified at or after this bound are left alone; a process created at time T cleans only
// files older than T minus 2 s.
Time GetUpperBoundTime() {
  return Process::Current().CreationTime() - kCreationMargin;
}

// Background priority, and abandonable, so shutdown need not wait for a clean-up.
PoolTaskTraits CleanUpTraits() {
  PoolTaskTraits traits;
  traits.may_block = true;
  traits.priority = TaskPriorityLevel::kBackground;
  traits.priority_set_explicitly = true;
  traits.shutdown_mode = ShutdownMode::kAbandonable;
  traits.shutdown_mode_set_explicitly = true;
  return traits;
}

}  // namespace

ImportantFileWriterCleaner::ImportantFileWriterCleaner()
    : upper_bound_time_(GetUpperBoundTime()) {}

// static
ImportantFileWriterCleaner& ImportantFileWriterCleaner::GetInstance() {
  // Never destroyed, so the Unretained pointers to it bound below cannot outlive it.
  static ImportantFileWriterCleaner* const instance =
      new ImportantFileWriterCleaner();
  return *instance;
}

// static
void ImportantFileWriterCleaner::AddDirectory(const FilePath& directory) {
  ImportantFileWriterCleaner& instance = GetInstance();
  scoped_refptr<SequencedTaskRunner> task_runner;
  {
    // The lock covers only reading task_runner_; the other state is touched on the cleaner's
    // sequence.
    AutoLock hold(instance.lock_);
    task_runner = instance.task_runner_;
  }
  // Without a sequence the directory is dropped, not kept for later.
  if (!task_runner) return;
  if (task_runner->RunsTasksInCurrentSequence()) {
    instance.AddDirectoryImpl(directory);
  } else {
    task_runner->PostTask(
        FROM_HERE, BindOnce(&ImportantFileWriterCleaner::AddDirectoryImpl,
                            Unretained(&instance), directory));
  }
}

void ImportantFileWriterCleaner::Initialize(
    scoped_refptr<SequencedTaskRunner> task_runner) {
  AutoLock hold(lock_);
  CHECK(!task_runner_);
  task_runner_ = std::move(task_runner);
}

void ImportantFileWriterCleaner::Start() {
  running_ = true;
  if (!cleaning_ && !pending_directories_.empty()) ScheduleTask();
}

void ImportantFileWriterCleaner::Stop() {
  if (cleaning_) {
    // OnBackgroundTaskFinished finishes the stop.
    stop_flag_.store(true);
    return;
  }
  directories_.clear();
  pending_directories_.clear();
  running_ = false;
}

void ImportantFileWriterCleaner::UninitializeForTesting() {
  {
    AutoLock hold(lock_);
    task_runner_ = nullptr;
  }
  directories_.clear();
  pending_directories_.clear();
  stop_flag_.store(false);
  running_ = false;
  cleaning_ = false;
}

void ImportantFileWriterCleaner::AddDirectoryImpl(const FilePath& directory) {
  // Directories compare by exact code units, so C:\a and C:\A count as two; a repeat is ignored,
  // which is how each is cleaned once.
  if (!directories_.insert(directory).second) return;
  pending_directories_.push_back(directory);
  // While a clean-up runs, the new directory waits; the reply schedules it.
  if (running_ && !cleaning_) ScheduleTask();
}

void ImportantFileWriterCleaner::ScheduleTask() {
  // Cleared after the move because a moved-from vector is left valid but unspecified.
  std::vector<FilePath> directories = std::move(pending_directories_);
  pending_directories_.clear();
  // cleaning_ takes whether the post succeeded; stop_flag_ goes over by pointer, valid because the
  // instance is never destroyed.
  cleaning_ = ThreadPool::PostTaskAndReplyWithResult(
      FROM_HERE, CleanUpTraits(),
      BindOnce(&ImportantFileWriterCleaner::CleanInBackground,
               upper_bound_time_, std::move(directories), &stop_flag_),
      BindOnce(&ImportantFileWriterCleaner::OnBackgroundTaskFinished,
               Unretained(this)));
}

void ImportantFileWriterCleaner::OnBackgroundTaskFinished(bool /*completed*/) {
  cleaning_ = false;
  // exchange resets the flag as it reads it, so a later Start begins without a pending stop.
  if (stop_flag_.exchange(false)) {
    directories_.clear();
    pending_directories_.clear();
    running_ = false;
  } else if (!pending_directories_.empty()) {
    ScheduleTask();
  }
}

// static
bool ImportantFileWriterCleaner::CleanInBackground(
    Time upper_bound_time, std::vector<FilePath> directories,
    std::atomic<bool>* stop_flag) {
  for (const FilePath& directory : directories) {
    // Per target name: the temporary file to keep, if any.
    std::map<std::u16string, std::optional<FilePath>> kept;
    FileEnumerator files(directory, false, FileEnumerator::TYPE_FILES,
                         u"*.tmp");
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      // Fresh files may belong to a writer of this run and are skipped.
      if (files.GetInfo().GetLastModifiedTime() >= upper_bound_time) continue;
      const std::optional<std::u16string> prefix = ParseTemporaryFileName(path);
      // A name that does not parse as a writer's temporary file has no prefix and is deleted once
      // stale.
      if (prefix) {
        auto [entry, first] = kept.try_emplace(*prefix);
        if (first && !PathExists(directory.Append(*prefix))) {
          // The write of a target that is gone may have died between
          // deleting the target and moving its replacement in.
          entry->second = FindNewestTemporaryFile(directory, *prefix);
        }
        // Only the newest file of a missing target survives; if that newest one is itself fresh,
        // every stale one still goes.
        if (entry->second == path) continue;
      }
      DeleteFile(path);
      // Checked after each deletion, so a stop lets at most the deletion in progress finish, and
      // the result is false.
      if (stop_flag->load()) return false;
    }
  }
  return true;
}

}  // namespace base
