/*
 * Implements ReadDirectoryChangesW over Linux inotify. The first request on a directory handle
 * creates a DirectoryWatch and records it in a process-wide map keyed by file object; the watch
 * opens an inotify descriptor, watches the root (and each subdirectory it can when a subtree is
 * asked for) and starts a detached thread. Every kCloseCheckMs or on events, that thread turns
 * events into records of Windows actions with backslash-separated relative names. It completes the
 * pending request by writing FILE_NOTIFY_INFORMATION entries into the caller's buffer and posting
 * a packet to the completion port. Fields shared by the caller's thread and the watch thread are
 * guarded by the watch's mutex_.
 */
#include "win32/kernel32/directory_changes.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>

#include "win32/errors.h"
#include "win32/kernel32/io_completion.h"
#include "win32/kernel32/io_completion_internal.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_object.h"
#include "win32/machine/text.h"

namespace win32 {

namespace {

// How often a watch looks whether its directory handle was closed.
constexpr int kCloseCheckMs = 20;

// One gathered change: the Windows action code and the name relative to the watched root, already
// in backslash form, as Fill writes it.
struct Record {
  DWORD action;
  std::u16string name;
};

// The watch of one directory handle: an inotify descriptor with a thread
// that turns events into records and completes the pending request.
class DirectoryWatch : public std::enable_shared_from_this<DirectoryWatch> {
 public:
  // The file is held weakly, so the watch never keeps a closed handle alive. Subtree and filter
  // are fixed here, and a later request on the same handle reuses the watch whatever values it
  // passes.
  DirectoryWatch(std::weak_ptr<files::FileObject> file, std::string root,
                 bool subtree, DWORD filter)
      : file_(std::move(file)), root_(std::move(root)), subtree_(subtree),
        filter_(filter) {}

  // The thread owns a shared_ptr to the watch, so this runs only after ThreadMain has returned and
  // the map entry has been pruned.
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }

  // Must run on an object already owned by a shared_ptr, because shared_from_this gives the thread
  // its own reference. Only the descriptor or the root watch can make it fail; subdirectories that
  // cannot be watched are skipped. On failure the descriptor is closed by the destructor.
  bool Start() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    if (!AddWatch(root_, std::string())) return false;
    if (subtree_) AddTree(root_, std::string());
    std::thread(&DirectoryWatch::ThreadMain, shared_from_this()).detach();
    return true;
  }

  // ERROR_SUCCESS when the request is pending (or completed at once).
  DWORD Request(void* buffer, DWORD length, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the root itself was deleted or moved, deleted_ is never cleared, so every later request
    // fails at once.
    if (deleted_) return ERROR_ACCESS_DENIED;
    buffer_ = buffer;
    length_ = length;
    overlapped_ = overlapped;
    pending_ = true;
    // Records gathered while no request was pending complete the new request here, without waiting
    // for the thread's next round.
    CompleteLocked();
    return ERROR_SUCCESS;
  }

 private:
  bool AddWatch(const std::string& path, const std::string& relative) {
    // The self events let Translate see the root vanish. IN_ONLYDIR makes the add fail for a path
    // that is not a directory.
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                    IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return false;
    // Watch descriptor to path relative to the root, empty for the root itself; Translate prefixes
    // event names with it.
    relative_[wd] = relative;
    return true;
  }

  // Recursive walk. Only entries reported as DT_DIR are followed, so symlinks and DT_UNKNOWN
  // entries get no watch. For example, root/a/b is registered with the relative path "a/b".
  void AddTree(const std::string& path, const std::string& relative) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type != DT_DIR) continue;
      const std::string child = path + "/" + name;
      const std::string child_relative =
          relative.empty() ? name : relative + "/" + name;
      if (AddWatch(child, child_relative)) AddTree(child, child_relative);
    }
    closedir(dir);
  }

  // A modification passes if any of the last-write, size, attributes or security bits is set.
  // Other actions are judged by the directory-name or file-name bit. With a filter of only
  // FILE_NOTIFY_CHANGE_FILE_NAME, a created file is kept and a created directory is dropped.
  bool Wanted(DWORD action, bool is_dir) const {
    if (action == FILE_ACTION_MODIFIED) {
      return (filter_ &
              (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) !=
             0;
    }
    return (filter_ & (is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME
                              : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  }

  // Runs on the watch thread with mutex_ held. Checks go in order: overflow, unknown descriptor,
  // root self events, removed watches, nameless events; only then is an action chosen.
  void Translate(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // The records stay in place, but the next completion reports 0 bytes and discards them.
      overflowed_ = true;
      return;
    }
    auto it = relative_.find(event.wd);
    if (it == relative_.end()) return;
    const std::string base = it->second;
    // Only the root's own deletion or move marks the watch deleted. The same events on a
    // subdirectory carry no name and are dropped by the length check below.
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && base.empty()) {
      deleted_ = true;
      return;
    }
    if (event.mask & IN_IGNORED) {
      // IN_IGNORED means the kernel dropped this watch, so its prefix is forgotten.
      relative_.erase(it);
      return;
    }
    if (event.len == 0) return;
    const std::string name = event.name;
    const std::string relative = base.empty() ? name : base + "/" + name;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    DWORD action = 0;
    // When several bits are set, the first match in this chain decides the action.
    if (event.mask & IN_CREATE) {
      action = FILE_ACTION_ADDED;
    } else if (event.mask & IN_DELETE) {
      action = FILE_ACTION_REMOVED;
    } else if (event.mask & IN_MOVED_FROM) {
      action = FILE_ACTION_RENAMED_OLD_NAME;
    } else if (event.mask & IN_MOVED_TO) {
      action = FILE_ACTION_RENAMED_NEW_NAME;
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
      // One write shows up as modify and close; report it once.
      if ((event.mask & IN_CLOSE_WRITE) && !records_.empty() &&
          records_.back().action == FILE_ACTION_MODIFIED) {
        return;
      }
      action = FILE_ACTION_MODIFIED;
    }
    if (action == 0) return;
    // A new or moved-in directory is watched, together with its descendants, before the filter
    // check. Events inside it are then seen even when directory-name changes themselves are not
    // reported.
    if (subtree_ && is_dir &&
        (action == FILE_ACTION_ADDED ||
         action == FILE_ACTION_RENAMED_NEW_NAME)) {
      const std::string path = root_ + "/" + relative;
      if (AddWatch(path, relative)) AddTree(path, relative);
    }
    if (!Wanted(action, is_dir)) return;
    std::u16string windows = Utf8ToUtf16(relative);
    for (char16_t& c : windows) {
      if (c == u'/') c = u'\\';
    }
    // Consecutive modifications of one name collapse, so two writes to a\b.txt before any request
    // give one entry.
    if (!records_.empty() && action == FILE_ACTION_MODIFIED &&
        records_.back().action == action && records_.back().name == windows) {
      return;
    }
    records_.push_back({action, std::move(windows)});
  }

  // Under the lock: completes the pending request when there is news.
  void CompleteLocked() {
    if (!pending_) return;
    // Once the file is gone, ThreadMain posts the closing completion instead.
    std::shared_ptr<files::FileObject> file = file_.lock();
    if (!file) return;
    // A pending request still receives records gathered before the deletion. It completes with
    // ERROR_ACCESS_DENIED only when none remain.
    if (deleted_ && records_.empty()) {
      pending_ = false;
      io::PostFileCompletion(file.get(), overlapped_, 0, ERROR_ACCESS_DENIED);
      return;
    }
    // With no news the request stays pending for a later round.
    if (records_.empty() && !overflowed_) return;
    DWORD bytes = 0;
    // Overflow and a buffer too small both post 0 bytes. The records are discarded either way, so
    // the caller learns only that it missed changes.
    if (!overflowed_) bytes = Fill();
    records_.clear();
    overflowed_ = false;
    pending_ = false;
    io::PostFileCompletion(file.get(), overlapped_, bytes, ERROR_SUCCESS);
  }

  // Writes the records into the request's buffer; 0 when they do not fit.
  DWORD Fill() {
    auto* out = static_cast<unsigned char*>(buffer_);
    size_t offset = 0;
    size_t previous = 0;
    bool first = true;
    for (const Record& record : records_) {
      const size_t name_bytes = record.name.size() * sizeof(char16_t);
      const size_t size =
          (offsetof(FILE_NOTIFY_INFORMATION, FileName) + name_bytes + 3) &
          ~size_t{3};
      // All or nothing: entries already copied stay in the buffer, but 0 is returned.
      if (offset + size > length_) return 0;
      auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(out + offset);
      info->NextEntryOffset = 0;
      info->Action = record.action;
      info->FileNameLength = static_cast<DWORD>(name_bytes);
      std::memcpy(info->FileName, record.name.data(), name_bytes);
      if (!first) {
        reinterpret_cast<FILE_NOTIFY_INFORMATION*>(out + previous)
            ->NextEntryOffset = static_cast<DWORD>(offset - previous);
      }
      first = false;
      previous = offset;
      offset += size;
    }
    return static_cast<DWORD>(offset);
  }

  // The poll timeout bounds how late a closed handle is noticed. The lock is taken only after
  // poll, so Request is not held up while the thread waits.
  void ThreadMain() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      pollfd poller{fd_, POLLIN, 0};
      const int ready = poll(&poller, 1, kCloseCheckMs);
      std::lock_guard<std::mutex> lock(mutex_);
      if (file_.expired()) {
        // The handle was closed: a pending request ends with no bytes. Its
        // completion went with the handle's port association, so it is
        // posted to the port captured when the request was made.
        if (pending_ && closed_port_post_) closed_port_post_();
        // Returning releases the thread's reference to the watch.
        return;
      }
      if (ready > 0) {
        // The descriptor is nonblocking, so reading until count <= 0 drains a whole burst in one
        // round.
        for (;;) {
          const ssize_t count = read(fd_, buffer, sizeof(buffer));
          if (count <= 0) break;
          for (ssize_t at = 0; at < count;) {
            const auto* event =
                reinterpret_cast<const inotify_event*>(buffer + at);
            Translate(*event);
            // Each event is a header followed by event->len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }
      // Runs every round, so records translated above reach a request that is already pending.
      CompleteLocked();
    }
  }

 public:
  // Public so that ReadDirectoryChangesW can set closed_port_post_ under it; it also guards the
  // records, the flags and the request fields.
  std::mutex mutex_;
  // Set by ReadDirectoryChangesW: posts the closing completion of the
  // request made last.
  std::function<void()> closed_port_post_;

 private:
  std::weak_ptr<files::FileObject> file_;
  const std::string root_;
  const bool subtree_;
  const DWORD filter_;
  int fd_ = -1;
  std::map<int, std::string> relative_;
  std::vector<Record> records_;
  bool overflowed_ = false;
  bool deleted_ = false;
  bool pending_ = false;
  void* buffer_ = nullptr;
  DWORD length_ = 0;
  OVERLAPPED* overlapped_ = nullptr;
};

std::mutex& WatchesLock() {
  // Heap-allocated and never freed, so it remains usable during static destruction.
  static auto* lock = new std::mutex;
  return *lock;
}
// By file object; the weak pointer tells a closed file from a new object at
// the same address.
std::map<const files::FileObject*, std::pair<std::weak_ptr<files::FileObject>,
                                             std::shared_ptr<DirectoryWatch>>>&
Watches() {
  static auto* map = new std::map<const files::FileObject*,
                                  std::pair<std::weak_ptr<files::FileObject>,
                                            std::shared_ptr<DirectoryWatch>>>;
  return *map;
}

}  // namespace

// Order: look up the handle, check for an injected fault, require a directory opened for
// overlapped use with an OVERLAPPED and buffer given and no routine, find or create the watch,
// capture the port, then hand over the request.
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length,
                           BOOL watch_subtree, DWORD notify_filter,
                           DWORD* bytes_returned, OVERLAPPED* overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  // Zeroed at once, because results arrive only as a completion packet.
  if (bytes_returned) *bytes_returned = 0;
  std::shared_ptr<files::FileObject> file = files::LookupFile(directory);
  if (!file) return FALSE;
  if (DWORD error = fault::Check("ReadDirectoryChangesW", file->windows_path)) {
    return files::Fail(error);
  }
  if (!file->directory) return files::Fail(ERROR_INVALID_PARAMETER);
  if (overlapped == nullptr || routine != nullptr || buffer == nullptr ||
      (file->flags & FILE_FLAG_OVERLAPPED) == 0) {
    return files::Fail(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<DirectoryWatch> watch;
  {
    std::lock_guard<std::mutex> lock(WatchesLock());
    auto& watches = Watches();
    // Prunes watches of closed files first, so a new file object at a reused address never finds a
    // stale watch.
    for (auto it = watches.begin(); it != watches.end();) {
      it = it->second.first.expired() ? watches.erase(it) : std::next(it);
    }
    auto it = watches.find(file.get());
    if (it != watches.end()) {
      watch = it->second.second;
    } else {
      watch = std::make_shared<DirectoryWatch>(
          file, file->host_path, watch_subtree != FALSE, notify_filter);
      // A watch that fails to start is not recorded, and the next request tries again.
      if (!watch->Start()) return files::Fail(ERROR_ACCESS_DENIED);
      watches[file.get()] = {file, watch};
    }
  }
  // The association dies with the handle; keep a way to the port for the
  // completion that the close produces.
  {
    // Captured again on every request, so the closing completion targets the OVERLAPPED given
    // last.
    std::lock_guard<std::mutex> lock(watch->mutex_);
    watch->closed_port_post_ =
        io::CaptureFileCompletion(file.get(), overlapped);
  }
  // Request may already have posted the completion; the call still returns TRUE.
  const DWORD error = watch->Request(buffer, buffer_length, overlapped);
  if (error != ERROR_SUCCESS) return files::Fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win32
