// Removes the temporary files that interrupted atomic writes of earlier runs
// left in the directories written to. The cleaner lives on a sequence of
// its own; until it is given one and started, registering a directory does
// nothing.
#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_

#include <atomic>
#include <set>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class SequencedTaskRunner;

class ImportantFileWriterCleaner {
 public:
  ImportantFileWriterCleaner(const ImportantFileWriterCleaner&) = delete;
  ImportantFileWriterCleaner&
  operator=(const ImportantFileWriterCleaner&) = delete;

  // The process-wide cleaner, created on first use and never destroyed.
  static ImportantFileWriterCleaner& GetInstance();

  // Registers |directory| for one clean-up in this process. Any thread.
  static void AddDirectory(const FilePath& directory);

  // Gives the cleaner the sequence it runs on. Once only.
  void Initialize(scoped_refptr<SequencedTaskRunner> task_runner);
  // On the cleaner's sequence, whose runner must be the thread's default:
  // cleans the directories registered so far and every later one.
  void Start();
  // On the cleaner's sequence: a clean-up in flight ends after its current
  // deletion, and the cleaner forgets its directories and stops.
  void Stop();
  // Back to the state of a new cleaner without a sequence.
  void UninitializeForTesting();

  // Only files last modified before this time are touched: the writers of
  // this process are newer.
  Time upper_bound_time() const { return upper_bound_time_; }

  // Cleans |directories|: deletes each stale temporary file except, for a
  // target that is missing, its newest temporary file, which may hold the
  // only copy of its data. False when |stop_flag| stopped it early.
  static bool CleanInBackground(Time upper_bound_time,
                                std::vector<FilePath> directories,
                                std::atomic<bool>* stop_flag);

 private:
  ImportantFileWriterCleaner();
  ~ImportantFileWriterCleaner() = delete;

  void AddDirectoryImpl(const FilePath& directory);
  void ScheduleTask();
  void OnBackgroundTaskFinished(bool completed);

  struct CodeUnitOrder {
    bool operator()(const FilePath& a, const FilePath& b) const {
      return a.value() < b.value();
    }
  };

  Lock lock_;
  scoped_refptr<SequencedTaskRunner> task_runner_;  // Guarded by lock_.
  const Time upper_bound_time_;
  // Every directory ever registered.
  std::set<FilePath, CodeUnitOrder> directories_;
  // Registered but not cleaned yet.
  std::vector<FilePath> pending_directories_;
  std::atomic<bool> stop_flag_{false};
  bool running_ = false;
  // A background clean-up is in flight.
  bool cleaning_ = false;
};

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
