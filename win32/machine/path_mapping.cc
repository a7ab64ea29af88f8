#include "win32/machine/path_mapping.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/text.h"
#include "win32/user32/char_case.h"

namespace win32 {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t UpperDrive(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

std::vector<std::u16string_view> SplitComponents(std::u16string_view rest) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSeparator(rest[i])) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::u16string_view StripTrailingDotsAndSpaces(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
    name.remove_suffix(1);
  }
  return name;
}

bool Exists(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0;
}

// Finds |name| in host directory |dir| without case by reading the whole
// directory: the entry's own name, or nullopt when there is none.
std::optional<std::string> ScanForEntry(const std::string& dir,
                                        const std::u16string& folded) {
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = readdir(d)) {
    if (EqualsIgnoreCase(Utf8ToUtf16(entry->d_name), folded)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// The names of recently searched directories, folded to upper case, so that
// a name that is not there (every file about to be created) costs a lookup
// instead of a read of the whole directory. Each listing is kept current by
// a change notification on its directory: every entry that any process adds,
// removes or renames there is applied before the next lookup reads the
// listing, and anything the notifications cannot follow (a lost event, the
// directory itself removed or replaced) drops the listing, to be read again.
class FoldedListings {
 public:
  static FoldedListings& Get() {
    static FoldedListings* listings = [] {
      auto* created = new FoldedListings;
      pthread_atfork(&Prepare, &Parent, &Child);
      return created;
    }();
    return *listings;
  }

  // The entry of |dir| that matches |folded| without case (nullopt: none),
  // or false when the directory cannot be listed here.
  bool Match(const std::string& dir, const std::u16string& folded,
             std::optional<std::string>* found) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!Ready()) return false;
    Drain();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    Listings& listings = cache_->listings;
    auto it = listings.find(dir);
    if (it != listings.end() &&
        (it->second.device != st.st_dev || it->second.inode != st.st_ino)) {
      Drop(it);
      it = listings.end();
    }
    if (it == listings.end()) {
      if (listings.size() >= kMaxListings) DropAll();
      it = Read(dir, st);
      if (it == listings.end()) return false;
    }
    const auto& names = it->second.names;
    auto match = names.find(folded);
    if (match == names.end()) {
      found->reset();
    } else {
      *found = match->second.front();
    }
    return true;
  }

 private:
  static constexpr size_t kMaxListings = 64;
  static constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;

  struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    int watch = -1;
    // Folded name -> the names that fold to it (almost always one).
    std::unordered_map<std::u16string, std::vector<std::string>> names;
  };
  using Listings = std::unordered_map<std::string, Listing>;

  // The listings and their watches. A forked child never frees the ones it
  // inherited: it links them under fresh ones and leaves them be.
  struct Cache {
    Listings listings;
    std::unordered_map<int, std::string> by_watch;
    Cache* inherited = nullptr;
  };

  // A forked child shares the parent's notification queue: it starts afresh
  // with its own. It only marks the listings stale here: freeing them would
  // write to every page they span, and each such page is copied for the
  // child first; a child that is about to run another image (every launch)
  // would pay for the whole cache, thousands of entries after a process has
  // made thousands of files, before it could start.
  static void Prepare() { Get().lock_.lock(); }
  static void Parent() { Get().lock_.unlock(); }
  static void Child() {
    FoldedListings& self = Get();
    if (self.notify_fd_ >= 0) close(self.notify_fd_);
    self.notify_fd_ = -1;
    self.unavailable_ = false;
    self.inherited_ = true;
    self.lock_.unlock();
  }

  bool Ready() {
    if (inherited_) {
      Cache* fresh = new Cache;
      fresh->inherited = cache_;
      cache_ = fresh;
      inherited_ = false;
    }
    if (notify_fd_ >= 0) return true;
    if (unavailable_) return false;
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = notify_fd_ < 0;
    return !unavailable_;
  }

  static void Add(Listing& listing, const char* name) {
    auto& names = listing.names[ToUpperCase(Utf8ToUtf16(name))];
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }

  static void Remove(Listing& listing, const char* name) {
    auto it = listing.names.find(ToUpperCase(Utf8ToUtf16(name)));
    if (it == listing.names.end()) return;
    auto& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) listing.names.erase(it);
  }

  Listings::iterator Read(const std::string& dir, const struct stat& st) {
    // Watch first, then read: a change made meanwhile is both in the listing
    // and in the queue, and applying it twice does no harm.
    const int watch = inotify_add_watch(notify_fd_, dir.c_str(), kEvents);
    if (watch < 0) return cache_->listings.end();
    if (cache_->by_watch.count(watch)) {
      // The same directory under another name: keep the one listing.
      return cache_->listings.end();
    }
    DIR* d = opendir(dir.c_str());
    struct stat opened;
    if (!d || fstat(dirfd(d), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      if (d) closedir(d);
      inotify_rm_watch(notify_fd_, watch);
      return cache_->listings.end();
    }
    Listing listing;
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    listing.watch = watch;
    while (dirent* entry = readdir(d)) Add(listing, entry->d_name);
    closedir(d);
    cache_->by_watch[watch] = dir;
    return cache_->listings.emplace(dir, std::move(listing)).first;
  }

  void Drop(Listings::iterator it) {
    inotify_rm_watch(notify_fd_, it->second.watch);
    cache_->by_watch.erase(it->second.watch);
    cache_->listings.erase(it);
  }

  void DropAll() {
    while (!cache_->listings.empty()) Drop(cache_->listings.begin());
  }

  // Applies every queued change.
  void Drain() {
    Listings& listings = cache_->listings;
    auto& by_watch = cache_->by_watch;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(notify_fd_, buffer, sizeof(buffer));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          DropAll();
          continue;
        }
        auto owner = by_watch.find(event->wd);
        if (owner == by_watch.end()) continue;
        auto it = listings.find(owner->second);
        if (event->mask & IN_IGNORED) {
          // The watch is gone already.
          by_watch.erase(owner);
          if (it != listings.end()) listings.erase(it);
          continue;
        }
        if (it == listings.end()) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          Drop(it);
        } else if (event->len == 0) {
          continue;
        } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          Add(it->second, event->name);
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          Remove(it->second, event->name);
        }
      }
    }
  }

  std::mutex lock_;
  int notify_fd_ = -1;
  bool unavailable_ = false;
  // Set in a forked child until its first lookup replaces the cache.
  bool inherited_ = false;
  Cache* cache_ = new Cache;
};

// Finds |name| in host directory |dir| without case: the entry's own name,
// or nullopt when the directory has no such entry (or cannot be read).
std::optional<std::string> MatchEntry(const std::string& dir,
                                      const std::string& name) {
  const std::string& listed = dir.empty() ? std::string("/") : dir;
  const std::u16string folded = ToUpperCase(Utf8ToUtf16(name));
  std::optional<std::string> found;
  if (FoldedListings::Get().Match(listed, folded, &found)) return found;
  return ScanForEntry(listed, folded);
}

}  // namespace

std::u16string CurrentDirectoryForMapping() {
  char buffer[4096];
  if (!getcwd(buffer, sizeof(buffer))) return u"C:\\";
  return ToWindowsPath(buffer);
}

bool CanonicalizeWindowsPath(std::u16string_view path, std::u16string* out) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      path[2] == u'?' && IsSeparator(path[3])) {
    path.remove_prefix(4);
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  for (char16_t c : path) {
    if (c == 0 || c == u'<' || c == u'>' || c == u'"' || c == u'|' ||
        c == u'*' || c == u'?' || (c < 0x20)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }

  char16_t drive;
  std::u16string_view rest;
  std::vector<std::u16string> stack;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
    drive = UpperDrive(path[0]);
    rest = path.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // "C:" and "C:name" are relative to the drive's current directory; the
      // only one we keep is the process's, so use it when on that drive, else
      // the drive root.
      std::u16string cwd = CurrentDirectoryForMapping();
      if (DriveLetterOf(cwd) == drive) {
        for (auto part : SplitComponents(std::u16string_view(cwd).substr(2)))
          stack.emplace_back(part);
      }
    }
  } else {
    std::u16string cwd = CurrentDirectoryForMapping();
    drive = cwd[0];
    if (!IsSeparator(path[0])) {
      for (auto part : SplitComponents(std::u16string_view(cwd).substr(2)))
        stack.emplace_back(part);
    }
    rest = path;
  }
  if (rest.find(u':') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  for (auto part : SplitComponents(rest)) {
    if (part == u".") continue;
    if (part == u"..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    // Windows drops the dots and spaces that end a name: "App." and "App "
    // name "App", and a name of dots only ("...") names nothing.
    part = StripTrailingDotsAndSpaces(part);
    if (!part.empty()) stack.emplace_back(part);
  }
  std::u16string result;
  result.push_back(drive);
  result += u":\\";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) result.push_back(u'\\');
    result += stack[i];
  }
  *out = std::move(result);
  return true;
}

char16_t DriveLetterOf(std::u16string_view canonical_path) {
  if (canonical_path.size() >= 2 && IsDriveLetter(canonical_path[0]) &&
      canonical_path[1] == u':') {
    return UpperDrive(canonical_path[0]);
  }
  return 0;
}

bool ToHostPath(std::u16string_view windows_path, std::string* host_path) {
  std::u16string canonical;
  if (!CanonicalizeWindowsPath(windows_path, &canonical)) return false;
  std::string host = machine::DriveHostPath(canonical[0]);
  bool matching = true;
  for (auto part : SplitComponents(std::u16string_view(canonical).substr(3))) {
    std::string name = Utf16ToUtf8(part);
    if (matching) {
      std::string candidate = host + "/" + name;
      if (!Exists(candidate)) {
        // Below a component that does not exist nothing exists either.
        std::optional<std::string> found = MatchEntry(host, name);
        matching = found && Exists(host + "/" + *found);
        if (found) name = std::move(*found);
      }
    }
    host += "/";
    host += name;
  }
  if (host.empty()) host = "/";
  *host_path = std::move(host);
  return true;
}

std::u16string ToWindowsPath(std::string_view host_path) {
  std::string host(host_path);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const std::string root = machine::Root() + "/drive_";
  if (host.compare(0, root.size(), root) == 0 && host.size() > root.size() &&
      host[root.size()] >= 'a' && host[root.size()] <= 'z' &&
      (host.size() == root.size() + 1 || host[root.size() + 1] == '/')) {
    std::u16string result;
    result.push_back(static_cast<char16_t>(host[root.size()] - 'a' + 'A'));
    result += u":\\";
    std::u16string rest = Utf8ToUtf16(host.substr(root.size() + 1));
    if (!rest.empty()) rest.erase(0, 1);
    for (char16_t& c : rest) {
      if (c == u'/') c = u'\\';
    }
    return result + rest;
  }
  std::u16string rest = Utf8ToUtf16(host);
  for (char16_t& c : rest) {
    if (c == u'/') c = u'\\';
  }
  if (!rest.empty() && rest[0] == u'\\') rest.erase(0, 1);
  return u"Z:\\" + rest;
}

}  // namespace win32
