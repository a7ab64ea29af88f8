/*
 * Implements FilePathWatcher with one process-wide thread that waits on an I/O completion port for
 * directory-change reads. Watch records the target and calls SetupWatchHandleForTarget. That opens
 * the deepest existing directory on the target's path, registers a WatchEntry under a fresh key
 * and issues an overlapped ReadDirectoryChangesW into the entry's buffer. The thread looks each
 * completion up by key under its lock and posts a task to the watcher's sequence through a weak
 * pointer: ProcessChanges for records, ReportOverflow for an empty success, RewatchAndReport when
 * the directory can no longer be read. RemoveWatcher marks the entry removed and closes the
 * handle, and the thread frees the entry on the closing completion.
 */
#include "base/files/file_path_watcher.h"

#include <cstring>
#include <map>
#include <stack>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/errors.h"
#include "win32/kernel32/directory_changes.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/io_completion.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

constexpr win32::DWORD kNotifyFilter =
    win32::FILE_NOTIFY_CHANGE_FILE_NAME | win32::FILE_NOTIFY_CHANGE_DIR_NAME |
    win32::FILE_NOTIFY_CHANGE_ATTRIBUTES | win32::FILE_NOTIFY_CHANGE_SIZE |
    win32::FILE_NOTIFY_CHANGE_LAST_WRITE | win32::FILE_NOTIFY_CHANGE_SECURITY;

// One registered watch, owned by the thread's map under its key. The OVERLAPPED and the buffer
// must keep their addresses while a read is pending, which the heap allocation provides.
struct WatchEntry {
  uint64_t key;
  WeakPtr<FilePathWatcher> watcher;
  scoped_refptr<SequencedTaskRunner> task_runner;
  // Set to null by RemoveWatcher to mark the entry removed while its last completion is still due.
  win32::HANDLE directory;
  FilePath watched_path;
  win32::OVERLAPPED overlapped{};
  // ReadDirectoryChangesW needs a DWORD-aligned buffer for its change records.
  alignas(4) uint8_t buffer[FilePathWatcher::kBufferSize];
};

// Always asks for the whole subtree (TRUE), so a non-recursive watch is filtered later in
// ProcessChanges. Callers treat a false return with a zero last error as a queued read, not a
// failure.
bool IssueRead(WatchEntry* entry) {
  return win32::ReadDirectoryChangesW(entry->directory, entry->buffer,
                                      FilePathWatcher::kBufferSize, win32::TRUE,
                                      kNotifyFilter, nullptr,
                                      &entry->overlapped, nullptr) != 0;
}

class FilePathWatcherThread : public PlatformThread::Delegate {
 public:
  // The port has no file yet and allows one concurrent thread. If it cannot be made, no thread
  // starts, and every later registration fails on the null port.
  FilePathWatcherThread() {
    port_ = win32::CreateIoCompletionPort(win32::INVALID_HANDLE_VALUE, nullptr,
                                          0, 1);
    if (port_ == nullptr) return;
    CHECK(PlatformThread::CreateNonJoinable(0, this));
  }

  // Guards entries and next_key; taken by watchers when registering or removing and by the thread
  // for each completion.
  Lock lock;
  // Keys start at 1 and only grow, so a watch_key_ of 0 never names an entry.
  uint64_t next_key = 1;
  std::map<uint64_t, std::unique_ptr<WatchEntry>> entries;
  win32::HANDLE port() const { return port_; }

 private:
  void ThreadMain() override {
    PlatformThread::SetName("FilePathWatcher");
    for (;;) {
      win32::DWORD bytes = 0;
      win32::ULONG_PTR key = 0;
      win32::OVERLAPPED* overlapped = nullptr;
      const bool ok =
          win32::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped,
                                           win32::INFINITE) != 0;
      const win32::DWORD error = ok ? 0 : win32::GetLastError();
      // Access denied means the watched directory is going away.
      CHECK(ok || error == win32::ERROR_ACCESS_DENIED)
          << "Waiting for directory changes failed: " << error;
      // Declared before the lock, so it is destroyed after the lock is released and a freed entry
      // is deleted outside the lock.
      std::unique_ptr<WatchEntry> finished;
      AutoLock auto_lock(lock);
      auto it = entries.find(key);
      CHECK(it != entries.end()) << "A change arrived for an unknown watch";
      WatchEntry* entry = it->second.get();
      // Each entry has exactly one read pending, so the completion must carry that entry's
      // OVERLAPPED.
      CHECK(overlapped == &entry->overlapped);
      if (entry->directory == nullptr) {
        // Removed: the close's own completion frees it.
        if (bytes == 0) {
          finished = std::move(it->second);
          entries.erase(it);
        }
        continue;
      }
      if (ok) {
        CHECK(bytes <= FilePathWatcher::kBufferSize);
        // The data is copied out before the read is re-issued, because the new read writes into
        // the same buffer.
        std::unique_ptr<uint8_t[]> copy;
        if (bytes > 0) {
          copy = std::make_unique<uint8_t[]>(bytes);
          std::memcpy(copy.get(), entry->buffer, bytes);
        }
        // If re-reading fails (only access denied is tolerated), the copied changes travel with
        // RewatchAndReport and are still processed after the watch is set up again.
        if (!IssueRead(entry) && win32::GetLastError() != 0) {
          CHECK(win32::GetLastError() == win32::ERROR_ACCESS_DENIED);
          entry->task_runner->PostTask(
              FROM_HERE,
              BindOnce(&FilePathWatcher::RewatchAndReport, entry->watcher,
                       entry->watched_path, std::move(copy), bytes));
        } else if (bytes == 0) {
          entry->task_runner->PostTask(
              FROM_HERE,
              BindOnce(&FilePathWatcher::ReportOverflow, entry->watcher));
        } else {
          entry->task_runner->PostTask(
              FROM_HERE,
              BindOnce(&FilePathWatcher::ProcessChanges, entry->watcher,
                       entry->watched_path, std::move(copy), bytes));
        }
      } else {
        // A failed wait (access denied) has no data; the watch is rebuilt and the target reported.
        CHECK(bytes == 0);
        entry->task_runner->PostTask(
            FROM_HERE,
            BindOnce(&FilePathWatcher::RewatchAndReport, entry->watcher,
                     entry->watched_path, std::unique_ptr<uint8_t[]>(), 0u));
      }
    }
  }

  win32::HANDLE port_ = nullptr;
};

FilePathWatcherThread& GetFilePathWatcherThread() {
  // Made on first use and never deleted, so the non-joinable thread never sees its object
  // destroyed.
  static FilePathWatcherThread* thread = new FilePathWatcherThread;
  return *thread;
}

enum class OpenResult { kOpened, kExpectedError, kUnexpectedError };

// Opens a directory for overlapped change reads; backup semantics are needed to open a directory
// at all. The share flags let others rename or delete it meanwhile. Expected errors make the
// caller climb to the parent.
OpenResult CreateDirectoryHandle(const FilePath& path, win32::HANDLE* handle) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  *handle = win32::CreateFileW(
      path.value().c_str(), win32::FILE_LIST_DIRECTORY,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE |
          win32::FILE_SHARE_DELETE,
      nullptr, win32::OPEN_EXISTING,
      win32::FILE_FLAG_OVERLAPPED | win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Opening also succeeds for plain files, so a non-directory is closed and reported as expected,
  // letting the search move up.
  if (*handle != win32::INVALID_HANDLE_VALUE) {
    File::Info info;
    if (GetFileInfo(path, &info) && info.is_directory) {
      return OpenResult::kOpened;
    }
    win32::CloseHandle(*handle);
    *handle = nullptr;
    return OpenResult::kExpectedError;
  }
  *handle = nullptr;
  // These errors mean the path is missing or unusable as a directory; any other error ends the
  // watch setup.
  switch (win32::GetLastError()) {
  case win32::ERROR_FILE_NOT_FOUND:
  case win32::ERROR_PATH_NOT_FOUND:
  case win32::ERROR_ACCESS_DENIED:
  case win32::ERROR_SHARING_VIOLATION:
  case win32::ERROR_DIRECTORY:
    return OpenResult::kExpectedError;
  default:
    return OpenResult::kUnexpectedError;
  }
}

}  // namespace

FilePathWatcher::FilePathWatcher() = default;

FilePathWatcher::~FilePathWatcher() { Cancel(); }

// Must not be called while already watching. The callback runs on the caller's default sequence,
// and target_existed_ seeds the before-and-after check in ProcessChanges.
bool FilePathWatcher::Watch(const FilePath& target, bool recursive,
                            Callback callback) {
  CHECK(!watching_) << "The watcher is already watching";
  task_runner_ = SequencedTaskRunner::GetThreadDefault();
  callback_ = std::move(callback);
  target_ = target;
  recursive_ = recursive;
  File::Info info;
  target_existed_ = GetFileInfo(target_, &info);
  return SetupWatchHandleForTarget();
}

// Invalidating the weak pointers drops tasks the thread has already posted, so no callback runs
// after this.
void FilePathWatcher::Cancel() {
  RemoveWatcher();
  weak_factory_.InvalidateAll();
  callback_ = Callback();
}

// Climbs from the target to the first openable directory, then goes back down as far as it can.
// Example: for C:\watch\later\file.txt with "later" missing, file.txt and later fail and are
// stacked, and C:\watch opens. Descending, C:\watch\later still fails, so C:\watch is watched.
bool FilePathWatcher::SetupWatchHandleForTarget() {
  RemoveWatcher();
  FilePath path = target_;
  std::stack<FilePath::StringType> names;
  win32::HANDLE handle = nullptr;
  for (;;) {
    const OpenResult result = CreateDirectoryHandle(path, &handle);
    if (result == OpenResult::kUnexpectedError) return false;
    if (result == OpenResult::kOpened) break;
    // Names are stacked so the descent re-adds them from the found directory toward the target.
    names.push(path.BaseName().value());
    const FilePath parent = path.DirName();
    // DirName of a root returns the root, so reaching it with nothing openable fails the watch.
    if (parent == path) return false;
    path = parent;
  }
  // A directory may have appeared since its failed open, so each stacked name is tried again. The
  // first that still fails stops the descent, keeping the deepest handle opened.
  while (!names.empty()) {
    const FilePath child = path.Append(names.top());
    names.pop();
    win32::HANDLE child_handle = nullptr;
    const OpenResult result = CreateDirectoryHandle(child, &child_handle);
    if (result == OpenResult::kUnexpectedError) {
      win32::CloseHandle(handle);
      return false;
    }
    if (result == OpenResult::kExpectedError) break;
    win32::CloseHandle(handle);
    handle = child_handle;
    path = child;
  }

  FilePathWatcherThread& thread = GetFilePathWatcherThread();
  uint64_t key = 0;
  bool ok = false;
  {
    AutoLock lock(thread.lock);
    // The key is consumed even when registration fails, so keys are never reused.
    key = thread.next_key++;
    // Associating the handle with the port makes its completions arrive under this key.
    if (thread.port() == nullptr ||
        win32::CreateIoCompletionPort(handle, thread.port(), key, 1) ==
            nullptr) {
      win32::CloseHandle(handle);
      key = 0;
    } else {
      auto entry = std::make_unique<WatchEntry>();
      entry->key = key;
      entry->watcher = weak_factory_.MakeWeakPtr();
      entry->task_runner = task_runner_;
      entry->directory = handle;
      entry->watched_path = path;
      WatchEntry* raw = entry.get();
      // The entry is in the map before the read starts, and the thread must take this lock, so it
      // always finds the key.
      thread.entries[key] = std::move(entry);
      if (!IssueRead(raw) && win32::GetLastError() != 0) {
        win32::CloseHandle(raw->directory);
        thread.entries.erase(key);
        key = 0;
      } else {
        ok = true;
      }
    }
  }
  watch_key_ = key;
  watching_ = ok;
  return ok;
}

// The handle is taken and the entry marked removed under the lock. The close then happens outside
// it, so the thread can handle the resulting completion.
void FilePathWatcher::RemoveWatcher() {
  if (!watching_) return;
  FilePathWatcherThread& thread = GetFilePathWatcherThread();
  win32::HANDLE directory;
  {
    AutoLock lock(thread.lock);
    auto it = thread.entries.find(watch_key_);
    CHECK(it != thread.entries.end()) << "The watch has no entry";
    directory = it->second->directory;
    CHECK(directory != nullptr && directory != win32::INVALID_HANDLE_VALUE);
    it->second->directory = nullptr;
  }
  {
    ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
    // Completes the pending read; the watcher thread then frees the entry.
    win32::CloseHandle(directory);
  }
  watching_ = false;
}

void FilePathWatcher::ReportOverflow() {
  callback_.Run(ChangeInfo(), target_, false);
}

// Rebuilds the watch, whose directory may now be a different ancestor, and reports an error if
// none can be opened. Any changes carried along are processed before the plain report.
void FilePathWatcher::RewatchAndReport(const FilePath& watched_path,
                                       std::unique_ptr<uint8_t[]> changes,
                                       uint32_t bytes) {
  if (!SetupWatchHandleForTarget()) {
    callback_.Run(ChangeInfo(), target_, true);
    return;
  }
  if (bytes > 0) {
    WeakPtr<FilePathWatcher> self = weak_factory_.MakeWeakPtr();
    ProcessChanges(watched_path, std::move(changes), bytes);
    // ProcessChanges may run the callback, which may destroy this watcher; the weak pointer shows
    // whether it still exists.
    if (!self) return;
  }
  // Reported only when the target existed at the last check or the lost directory was the target
  // itself.
  if (target_existed_ || watched_path == target_) {
    callback_.Run(ChangeInfo(), target_, false);
  }
}

void FilePathWatcher::ProcessChanges(const FilePath& watched_path,
                                     std::unique_ptr<uint8_t[]> changes,
                                     uint32_t bytes) {
  File::Info info;
  const bool now = GetFileInfo(target_, &info);
  const bool before = target_existed_;
  // Existence before and after this batch; a rename of an ancestor matters only if it flips this.
  target_existed_ = now;

  WeakPtr<FilePathWatcher> self = weak_factory_.MakeWeakPtr();
  bool last_reported_old_name = false;
  uint32_t offset = 0;
  for (;;) {
    // A record must lie wholly inside what arrived.
    const uint32_t header = offsetof(win32::FILE_NOTIFY_INFORMATION, FileName);
    CHECK(bytes - offset >= header) << "A change record is cut short";
    win32::FILE_NOTIFY_INFORMATION record;
    // Only the fixed header is copied into an aligned local, since a record may start at any
    // offset in the byte buffer.
    std::memcpy(&record, changes.get() + offset, header);
    CHECK(record.NextEntryOffset <= bytes - offset)
        << "A change record points past the data";
    CHECK(record.FileNameLength <= bytes - offset - header)
        << "A change record's name runs past the data";
    // FileNameLength is in bytes; halving it and masking off an odd final byte keep the copy
    // within the string.
    FilePath::StringType name(record.FileNameLength / sizeof(char16_t), 0);
    std::memcpy(name.data(), changes.get() + offset + header,
                record.FileNameLength & ~1u);

    bool relevant = false;
    if (record.Action == win32::FILE_ACTION_RENAMED_NEW_NAME &&
        last_reported_old_name) {
      // One rename, one report.
      last_reported_old_name = false;
    } else {
      // Record names are relative to the watched directory.
      const FilePath changed = watched_path.Append(name);
      // The record names an ancestor of the target, so it counts only as a rename that made the
      // target appear or vanish.
      if (changed.IsParent(target_)) {
        relevant = before != now &&
                   (record.Action == win32::FILE_ACTION_RENAMED_OLD_NAME ||
                    record.Action == win32::FILE_ACTION_RENAMED_NEW_NAME);
      } else if (recursive_ || changed == target_ ||
                 changed.DirName() == target_) {
        File::Info changed_info;
        relevant = record.Action != win32::FILE_ACTION_MODIFIED ||
                   !GetFileInfo(changed, &changed_info) ||
                   !changed_info.is_directory;
      }
      if (relevant) {
        callback_.Run(ChangeInfo(), target_, false);
        if (!self) return;
        // Remembered so that the new-name record following a reported old name is skipped, giving
        // one report per rename.
        last_reported_old_name =
            record.Action == win32::FILE_ACTION_RENAMED_OLD_NAME;
      } else {
        last_reported_old_name = false;
      }
    }
    // A zero NextEntryOffset marks the last record in the batch.
    if (record.NextEntryOffset == 0) break;
    offset += record.NextEntryOffset;
  }
}

}  // namespace base
