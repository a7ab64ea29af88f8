// Watches a file or directory (existing or not) and reports changes to a
// callback on the sequence that started the watch. All watches share one
// watcher thread waiting on one completion port; each keeps a
// directory-change request pending on the deepest existing directory on
// the target's path, so that creating a missing target is seen too.
#ifndef BASE_FILES_FILE_PATH_WATCHER_H_
#define BASE_FILES_FILE_PATH_WATCHER_H_

#include <cstdint>
#include <memory>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"

namespace base {

class SequencedTaskRunner;

class FilePathWatcher {
 public:
  // Details of a change; nothing is filled in yet.
  struct ChangeInfo {};

  // (change details, the watched target, error).
  using Callback = RepeatingCallback<void(const ChangeInfo& change,
                                          const FilePath& path, bool error)>;

  FilePathWatcher();
  FilePathWatcher(const FilePathWatcher&) = delete;
  FilePathWatcher& operator=(const FilePathWatcher&) = delete;
  // Ends the watch; no callback runs afterwards.
  ~FilePathWatcher();

  // On a thread with a default sequenced runner. With |recursive|, changes
  // anywhere below a directory target count, not only its direct children.
  // False when no directory on the way to the target can be watched.
  bool Watch(const FilePath& target, bool recursive, Callback callback);
  void Cancel();

  // The mechanism, per watcher; public for the watcher thread's tasks.
  bool SetupWatchHandleForTarget();
  void RemoveWatcher();
  void RewatchAndReport(const FilePath& watched_path,
                        std::unique_ptr<uint8_t[]> changes, uint32_t bytes);
  void ReportOverflow();
  void ProcessChanges(const FilePath& watched_path,
                      std::unique_ptr<uint8_t[]> changes, uint32_t bytes);

  // The size of the change buffer of each watch.
  static constexpr uint32_t kBufferSize = 5520;

 private:
  scoped_refptr<SequencedTaskRunner> task_runner_;
  Callback callback_;
  FilePath target_;
  uint64_t watch_key_ = 0;
  bool watching_ = false;
  bool recursive_ = false;
  bool target_existed_ = false;
  WeakPtrFactory<FilePathWatcher> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_WATCHER_H_
