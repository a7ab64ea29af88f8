/*
 * Keeps the Windows file metadata that the host file system lacks: settable attributes, a creation
 * time and a reparse tag. They are stored as one versioned 24-byte Record, either in a user
 * extended attribute or, where that is refused, in a side-store file under the machine root named
 * by device and inode. ReadStored and WriteStored choose the store. QueryHostPath and QueryHostFd
 * pass a statx description and the stored record through Fill to build a HostFileInfo. The time
 * helpers convert between 100-nanosecond file times and timespec.
 */
#include "win32/machine/file_attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"

namespace win32::files {

namespace {

constexpr char kXattrName[] = "user.win32.info";
constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kHasAttributes = 0x1;
constexpr uint32_t kHasCreation = 0x2;
// The Unix epoch on the file-time scale, added to or taken from every converted time.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// The stored form, in the extended attribute and in side-store files alike.
struct Record {
  uint32_t version;
  uint32_t flags;
  uint32_t attributes;
  uint32_t reparse_tag;
  uint64_t creation;
};
// Four 32-bit fields followed by one 64-bit field leave no padding. Both stores hold exactly these
// bytes.
static_assert(sizeof(Record) == 24);

// Keying by device and inode ties the record to the file rather than to a path, so every hard link
// of the file shares one record.
std::string SideStorePath(const struct stat& st) {
  return machine::Root() + "/file_info/" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
}

bool ReadSideStore(const struct stat& st, Record* record) {
  const int fd = open(SideStorePath(st).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, record, sizeof(*record));
  close(fd);
  // A short read or another version counts as no record.
  return n == sizeof(*record) && record->version == kRecordVersion;
}

bool WriteSideStore(const struct stat& st, const Record& record) {
  const std::string dir = machine::Root() + "/file_info";
  // Failure is ignored here because the directory usually exists already. Any real problem shows
  // when the file is opened.
  mkdir(dir.c_str(), 0755);
  const std::string path = SideStorePath(st);
  const std::string temp = path + ".new";
  const int fd =
      open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, &record, sizeof(record)) == sizeof(record);
  close(fd);
  // Writing a temporary file and renaming it over the record means a reader sees the old record or
  // the new one, never a partial one.
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// When set, ReadStored and WriteStored skip extended attributes and use only the side store.
std::atomic<bool> g_side_store_only{false};

bool IsNoXattrSupport(int error) {
  // EPERM: user attributes are not allowed on symbolic links.
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

bool Describe(int dirfd, const char* path, int flags, struct statx* sx) {
  // A file system may not supply birth time, so Fill checks stx_mask before using it.
  return statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, sx) == 0;
}

struct stat StatFromStatx(const struct statx& sx) {
  struct stat st;
  // Only the device, inode and mode are filled, which is all that SideStorePath and ReadStored
  // read.
  memset(&st, 0, sizeof(st));
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  return st;
}

uint64_t FromStatxTime(const statx_timestamp& t) {
  return FileTimeFromTimespec(timespec{t.tv_sec, t.tv_nsec});
}

void Fill(const struct statx& sx, bool is_link, bool target_is_directory,
          const StoredInfo& stored, HostFileInfo* info) {
  const bool directory =
      S_ISDIR(sx.stx_mode) || (is_link && target_is_directory);
  // With nothing stored, a file defaults to archive and a directory to no attributes.
  DWORD attributes = stored.has_attributes
                         ? stored.attributes
                         : (directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  attributes &= kSettableAttributes;
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  info->reparse_tag = 0;
  if (is_link) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    info->reparse_tag = IO_REPARSE_TAG_SYMLINK;
  } else if (stored.reparse_tag) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    info->reparse_tag = stored.reparse_tag;
  }
  // NORMAL stands for no other bit. A file whose stored attributes are 0 ends here, but a
  // directory never does, because it has the directory bit.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  info->attributes = attributes;
  info->last_access = FromStatxTime(sx.stx_atime);
  info->last_write = FromStatxTime(sx.stx_mtime);
  info->change = FromStatxTime(sx.stx_ctime);
  // The stored creation time wins. Otherwise birth time is used when statx returned it, and
  // otherwise the last write time.
  if (stored.has_creation) {
    info->creation = stored.creation;
  } else if (sx.stx_mask & STATX_BTIME) {
    info->creation = FromStatxTime(sx.stx_btime);
  } else {
    info->creation = info->last_write;
  }
  // Directories and links report size 0 whatever the host says.
  info->size = (directory || is_link) ? 0 : sx.stx_size;
  info->links = sx.stx_nlink;
  info->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info->inode = sx.stx_ino;
  info->is_directory = directory;
}

bool TargetIsDirectory(const std::string& host_path) {
  struct stat st;
  // stat follows the link, so a link to a directory counts as one, and a broken link gives false.
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StoredInfo ReadStored(int fd, const std::string& host_path,
                      const struct stat& st) {
  Record record;
  ssize_t n = -1;
  // Presetting ENOTSUP makes side-store-only mode look like a file system without user attributes,
  // so the lookup goes to the side store.
  errno = ENOTSUP;
  if (!g_side_store_only.load()) {
    n = fd >= 0
            ? fgetxattr(fd, kXattrName, &record, sizeof(record))
            : lgetxattr(host_path.c_str(), kXattrName, &record, sizeof(record));
  }
  // An attribute that reads with another size or version is treated as no record. Only a failed
  // read can fall back to the side store.
  bool found = n == sizeof(record) && record.version == kRecordVersion;
  // A link has no user attributes of its own; what it has is in the side
  // store.
  if (!found && n < 0 &&
      (IsNoXattrSupport(errno) || (errno == ENODATA && S_ISLNK(st.st_mode)))) {
    found = ReadSideStore(st, &record);
  }
  StoredInfo info;
  // With no record, both has_ flags stay false and Fill supplies the defaults.
  if (!found) return info;
  info.has_attributes = record.flags & kHasAttributes;
  info.attributes = record.attributes & kSettableAttributes;
  info.has_creation = record.flags & kHasCreation;
  info.creation = record.creation;
  info.reparse_tag = record.reparse_tag;
  return info;
}

bool WriteStored(int fd, const std::string& host_path, const struct stat& st,
                 const StoredInfo& info) {
  Record record{};
  record.version = kRecordVersion;
  record.flags = (info.has_attributes ? kHasAttributes : 0) |
                 (info.has_creation ? kHasCreation : 0);
  record.attributes = info.attributes & kSettableAttributes;
  record.reparse_tag = info.reparse_tag;
  record.creation = info.creation;
  int result = -1;
  // As in ReadStored, the preset sends side-store-only mode straight to the side store.
  errno = ENOTSUP;
  if (!g_side_store_only.load()) {
    result = fd >= 0 ? fsetxattr(fd, kXattrName, &record, sizeof(record), 0)
                     : lsetxattr(host_path.c_str(), kXattrName, &record,
                                 sizeof(record), 0);
  }
  if (result == 0) return true;
  if (IsNoXattrSupport(errno) && WriteSideStore(st, record)) return true;
  // Any other attribute failure, or a failed side-store write, is reported through errno.
  SetLastErrorFromErrno();
  return false;
}

void UseSideStoreOnlyForTesting(bool side_store_only) {
  g_side_store_only.store(side_store_only);
}

// Only the side-store file is removed here, since an extended attribute belongs to the file's
// inode.
void ForgetStored(const struct stat& st) { unlink(SideStorePath(st).c_str()); }

uint64_t FileTimeFromTimespec(const timespec& time) {
  // For example, 1 second and 250 nanoseconds give 10000002 units before the epoch is added.
  // Nanoseconds below 100 are dropped.
  const int64_t hundreds =
      static_cast<int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100;
  return static_cast<uint64_t>(hundreds +
                               static_cast<int64_t>(kUnixEpochAsFileTime));
}

timespec TimespecFromFileTime(uint64_t file_time) {
  const int64_t since_unix = static_cast<int64_t>(file_time) -
                             static_cast<int64_t>(kUnixEpochAsFileTime);
  int64_t seconds = since_unix / 10000000;
  int64_t rest = since_unix % 10000000;
  // Division truncates toward zero, so times before the Unix epoch are moved to floor form. One
  // unit before it gives -1, hence seconds -1 and 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

uint64_t NowFileTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeFromTimespec(now);
}

bool QueryHostPath(const std::string& host_path, HostFileInfo* info) {
  struct statx sx;
  // AT_SYMLINK_NOFOLLOW describes a link itself, so the link gets its own record and the
  // reparse-point attribute.
  if (!Describe(AT_FDCWD, host_path.c_str(), AT_SYMLINK_NOFOLLOW, &sx)) {
    // MissingPathError tells a missing entry apart from a missing parent directory.
    SetLastError(errno == ENOENT ? MissingPathError(host_path)
                                 : ErrorFromErrno(errno));
    return false;
  }
  const bool is_link = S_ISLNK(sx.stx_mode);
  const StoredInfo stored = ReadStored(-1, host_path, StatFromStatx(sx));
  Fill(sx, is_link, is_link && TargetIsDirectory(host_path), stored, info);
  return true;
}

bool QueryHostFd(int fd, const std::string& host_path, bool is_link,
                 HostFileInfo* info) {
  struct statx sx;
  if (!Describe(fd, "", AT_EMPTY_PATH, &sx)) {
    SetLastErrorFromErrno();
    return false;
  }
  // The caller's is_link holds only if the descriptor really refers to a link.
  is_link = is_link && S_ISLNK(sx.stx_mode);
  const StoredInfo stored =
      ReadStored(is_link ? -1 : fd, host_path, StatFromStatx(sx));
  Fill(sx, is_link, is_link && TargetIsDirectory(host_path), stored, info);
  return true;
}

DWORD MissingPathError(const std::string& host_path) {
  const size_t slash = host_path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // For "/a/b/c" with no directory "/a/b" the result is ERROR_PATH_NOT_FOUND. For "/x" the parent
  // "/" exists, giving ERROR_FILE_NOT_FOUND. A path without '/' has no parent to check.
  const std::string parent = slash == 0 ? "/" : host_path.substr(0, slash);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
             ? ERROR_FILE_NOT_FOUND
             : ERROR_PATH_NOT_FOUND;
}

}  // namespace win32::files
