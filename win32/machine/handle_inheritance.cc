#include "win32/machine/handle_inheritance.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>

namespace win32 {

namespace {

constexpr int kTypeCount = static_cast<int>(ObjectType::kOther) + 1;

struct Codecs {
  std::mutex lock;
  InheritanceCodec codecs[kTypeCount] = {};
};

Codecs& GetCodecs() {
  static Codecs* codecs = new Codecs;
  return *codecs;
}

bool CodecFor(ObjectType type, InheritanceCodec* codec) {
  Codecs& all = GetCodecs();
  std::lock_guard<std::mutex> guard(all.lock);
  *codec = all.codecs[static_cast<int>(type)];
  return codec->export_object && codec->import_object;
}

// A directory entry as the getdents64 call returns it.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The descriptor number a /proc/self/fd entry names, or -1.
int DescriptorOfName(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || fd > 100000000) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

[[maybe_unused]] const bool g_hook_set = [] {
  SetHandleImportHook(&ImportInheritedHandles);
  return true;
}();

}  // namespace

void RegisterInheritanceCodec(ObjectType type, InheritanceCodec codec) {
  Codecs& all = GetCodecs();
  std::lock_guard<std::mutex> guard(all.lock);
  all.codecs[static_cast<int>(type)] = codec;
}

bool ExportHandle(HANDLE handle, ExportedHandle* exported) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return false;
  InheritanceCodec codec;
  if (!CodecFor(object->type(), &codec)) return false;
  exported->value = reinterpret_cast<uintptr_t>(handle);
  exported->type = object->type();
  exported->fd = -1;
  exported->payload.clear();
  return codec.export_object(*object, &exported->fd, &exported->payload);
}

namespace {
std::atomic<bool> g_unnamed_events_shareable{false};
}  // namespace

void SetUnnamedEventsShareable(bool shareable) {
  g_unnamed_events_shareable.store(shareable);
}

bool UnnamedEventsShareable() { return g_unnamed_events_shareable.load(); }

HANDLE ImportHandle(ObjectType type, int fd, const std::string& payload,
                    DWORD access) {
  InheritanceCodec codec;
  if (!CodecFor(type, &codec)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  std::shared_ptr<KernelObject> object = codec.import_object(fd, payload);
  if (!object) return nullptr;
  return InsertHandle(std::move(object), access, 0);
}

// Entries "value:type:fd:access:payload" separated by ';'.
std::string EncodeInheritedHandles(const std::vector<ExportedHandle>& handles,
                                   const std::vector<int>& child_fds) {
  std::string text;
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i].value) continue;
    if (!text.empty()) text.push_back(';');
    text += std::to_string(handles[i].value) + ":" +
            std::to_string(static_cast<int>(handles[i].type)) + ":" +
            std::to_string(child_fds[i]) + ":" +
            std::to_string(
                HandleAccess(reinterpret_cast<HANDLE>(handles[i].value))) +
            ":" + handles[i].payload;
  }
  return text;
}

void ImportInheritedHandles() {
  // Children never see the setting again: the launcher writes its own.
  const char* setting = getenv(kInheritedHandlesVariable);
  if (!setting) return;
  const std::string inherited(setting);
  std::string_view rest(inherited);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string entry(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    char* p = entry.data();
    const uintptr_t value = strtoull(p, &p, 10);
    if (*p++ != ':') continue;
    const long type = strtol(p, &p, 10);
    if (*p++ != ':') continue;
    const int fd = static_cast<int>(strtol(p, &p, 10));
    if (*p++ != ':') continue;
    const DWORD access = static_cast<DWORD>(strtoul(p, &p, 10));
    if (*p++ != ':') continue;
    InheritanceCodec codec;
    std::shared_ptr<KernelObject> object;
    if (type >= 0 && type < kTypeCount &&
        CodecFor(static_cast<ObjectType>(type), &codec)) {
      object = codec.import_object(fd, std::string(p));
    } else if (fd >= 0) {
      close(fd);
    }
    // Inherited handles are inheritable in their turn.
    if (object)
      InsertHandleAt(value, std::move(object), access, HANDLE_FLAG_INHERIT);
  }
}

int SetCloseOnExecFrom(int first) {
  // The libc may lack the wrapper; the call is the kernel's either way.
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U,
              CLOSE_RANGE_CLOEXEC) == 0) {
    return 0;
  }
  // Kernels before 5.9 lack the call, before 5.11 the flag.
  return SetCloseOnExecByListing(first);
}

namespace {

// What is done to one descriptor; returns 0 or the error it met.
using DescriptorAction = int (*)(int fd, const void* context);

// Applies |act| to every open descriptor from |first| on, as
// /proc/self/fd lists them, or, where that cannot be opened, to every
// number below the descriptor limit (whose errors are then ignored). No
// allocation: safe between fork and exec. Returns 0 or the first error.
int ForEachDescriptorFrom(int first, DescriptorAction act,
                          const void* context) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    // No descriptor can reach the kernel's own ceiling (nr_open).
    const rlim_t end =
        limit.rlim_cur < (rlim_t{1} << 20) ? limit.rlim_cur : rlim_t{1} << 20;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) {
      act(static_cast<int>(fd), context);
    }
    return 0;
  }
  alignas(LinuxDirent64) char buffer[4096];
  int error = 0;
  for (;;) {
    const long length = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (length <= 0) {
      if (length < 0) error = errno;
      break;
    }
    for (long offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + offset);
      const int fd = DescriptorOfName(entry->d_name);
      if (fd >= first && fd != dir) {
        if (const int failed = act(fd, context); failed && !error) {
          error = failed;
        }
      }
      offset += entry->d_reclen;
    }
  }
  close(dir);
  return error;
}

struct KeptDescriptors {
  const int* fds;
  size_t count;
};

bool IsKept(int fd, const int* keep, size_t keep_count) {
  for (size_t i = 0; i < keep_count; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

}  // namespace

int SetCloseOnExecByListing(int first) {
  return ForEachDescriptorFrom(
      first,
      [](int fd, const void*) {
        // A descriptor closed since the listing is no error.
        return fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF ? errno
                                                                     : 0;
      },
      nullptr);
}

int CloseDescriptorsFrom(int first, const int* keep, size_t keep_count) {
  // The kept numbers cut the rest into ranges, each closed in one call.
  unsigned from = static_cast<unsigned>(first);
  for (;;) {
    int next = -1;  // the lowest kept number from |from| on
    for (size_t i = 0; i < keep_count; ++i) {
      if (keep[i] >= 0 && static_cast<unsigned>(keep[i]) >= from &&
          (next < 0 || keep[i] < next)) {
        next = keep[i];
      }
    }
    if (next < 0 || static_cast<unsigned>(next) > from) {
      const unsigned to = next < 0 ? ~0U : static_cast<unsigned>(next) - 1;
      // The libc may lack the wrapper; the call is the kernel's either way.
      if (syscall(SYS_close_range, from, to, 0) != 0) {
        // Kernels before 5.9 lack the call (and a filter may refuse it).
        return CloseDescriptorsByListing(first, keep, keep_count);
      }
    }
    if (next < 0) return 0;
    from = static_cast<unsigned>(next) + 1;
  }
}

int CloseDescriptorsByListing(int first, const int* keep, size_t keep_count) {
  const KeptDescriptors kept{keep, keep_count};
  return ForEachDescriptorFrom(
      first,
      [](int fd, const void* context) {
        const auto* kept = static_cast<const KeptDescriptors*>(context);
        // Linux frees the number even when close reports an error.
        if (!IsKept(fd, kept->fds, kept->count)) close(fd);
        return 0;
      },
      &kept);
}

int PlaceChildDescriptors(const int std_fds[3], const int* inherited,
                          size_t inherited_count, int* scratch, int* own,
                          size_t own_count) {
  const int first_free = 3 + static_cast<int>(inherited_count);
  // Every source is copied above the slots before any slot is filled, since
  // a source may sit in a slot that another one fills. The copies land
  // wherever the kernel finds room: descriptors the parent holds up there
  // are simply skipped.
  for (size_t i = 0; i < own_count; ++i) {
    const int moved = fcntl(own[i], F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) return errno;
    own[i] = moved;
  }
  int std_copies[3];
  for (int i = 0; i < 3; ++i) {
    std_copies[i] =
        std_fds[i] >= 0 ? fcntl(std_fds[i], F_DUPFD_CLOEXEC, first_free) : -1;
    if (std_fds[i] >= 0 && std_copies[i] < 0) return errno;
  }
  for (size_t i = 0; i < inherited_count; ++i) {
    scratch[i] = fcntl(inherited[i], F_DUPFD_CLOEXEC, first_free);
    if (scratch[i] < 0) return errno;
  }
  // dup2 leaves the slot without close-on-exec, as the child needs it.
  for (int i = 0; i < 3; ++i) {
    if (std_copies[i] >= 0 && dup2(std_copies[i], i) < 0) return errno;
  }
  for (size_t i = 0; i < inherited_count; ++i) {
    if (dup2(scratch[i], 3 + static_cast<int>(i)) < 0) return errno;
  }
  return SetCloseOnExecFrom(first_free);
}

}  // namespace win32
