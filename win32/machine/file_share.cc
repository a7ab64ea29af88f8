/*
 * Keeps the machine-wide share table as kFileShare entries in the shared kernel-object arena. Each
 * entry's fixed-layout body holds the file's device and inode, the owner's pid and start time, the
 * open's access and share, and a host path. AcquireShare checks the running-image rule first,
 * then, under the arena lock, scans for conflicts and allocates an entry. It hands back an
 * ArenaShareRecord, and destroying that record releases the entry. WithSharesChecked, AnyOpenBelow
 * and RenameOpenFile read or update the same entries under the same lock, and entries whose owner
 * is dead are skipped rather than removed.
 */
#include "win32/machine/file_share.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/file_types.h"
#include "win32/machine/kernel_objects.h"
#include "win32/machine/running_image.h"

namespace win32::files {

namespace {

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Only these rights take part in sharing; an open that holds none of them is neither checked nor
// recorded.
constexpr DWORD kDataRights = kReadRights | kWriteRights | DELETE;
// Longer host paths are recorded cut to this many bytes.
constexpr uint32_t kMaxRecordedPath = 968;

// The body of a kFileShare entry: one open of one file.
struct FileShareBody {
  uint64_t device;
  uint64_t inode;
  int32_t pid;
  uint32_t access;
  uint64_t start_time;
  uint32_t share;
  uint32_t path_length;
  // Not null-terminated; path_length tells how many bytes are valid.
  char path[kMaxRecordedPath];
};
// The body must fit the raw bytes of one arena entry, which Body reinterprets in place.
static_assert(sizeof(FileShareBody) <= kobj::kEntryBodyBytes);

FileShareBody* Body(kobj::Entry* entry) {
  return reinterpret_cast<FileShareBody*>(entry->body.raw);
}

// True when |access| asks for a right that |other_share| does not grant. For example,
// FILE_READ_DATA against a share of FILE_SHARE_WRITE alone is refused.
bool Refuses(DWORD access, DWORD other_share) {
  return ((access & kReadRights) && !(other_share & FILE_SHARE_READ)) ||
         ((access & kWriteRights) && !(other_share & FILE_SHARE_WRITE)) ||
         ((access & DELETE) && !(other_share & FILE_SHARE_DELETE));
}

bool Conflicts(DWORD access, DWORD share, DWORD other_access,
               DWORD other_share) {
  // The check runs both ways: the new open must be allowed by the other open's share, and the
  // other open by the new one's share.
  return Refuses(access, other_share) || Refuses(other_access, share);
}

// This process's id, asked once and again only in a forked child: records
// are written and compared on every open.
int32_t OwnPid() { return kobj::CurrentProcessId(); }

bool OwnerAlive(const FileShareBody& body) {
  // This process counts as alive without asking; any other owner is looked up by its pid together
  // with its start time.
  if (body.pid == OwnPid()) return true;
  return kobj::IsProcessAlive(body.pid, body.start_time);
}

void SetPath(FileShareBody* body, std::string_view host_path) {
  const size_t length = std::min<size_t>(host_path.size(), kMaxRecordedPath);
  memcpy(body->path, host_path.data(), length);
  body->path_length = static_cast<uint32_t>(length);
}

// Whether the file is a running image that an operation with |access| and
// |share| would conflict with. Asked before the arena is locked: the process
// table that answers lives in the arena too.
bool ConflictsWithImage(dev_t device, ino_t inode, DWORD access, DWORD share) {
  constexpr DWORD kImageAccess = FILE_READ_DATA | FILE_EXECUTE;
  constexpr DWORD kImageShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  // Conflicts is tested first, so IsRunningImage is asked only when it could matter. An open for
  // reading with share 0 conflicts, since the image reads, while an open for reading that shares
  // reading does not.
  return Conflicts(access, share, kImageAccess, kImageShare) &&
         IsRunningImage(device, inode);
}

// True when an operation on the file with |access| and |share| conflicts
// with an open of a live process.
bool FindConflict(kobj::Arena& arena, const kobj::Arena::Lock& lock,
                  dev_t device, ino_t inode, DWORD access, DWORD share) {
  // The caller must hold |lock|. Entries of dead owners stay in the table but are ignored here.
  for (uint32_t i = arena.First(lock, kobj::EntryType::kFileShare);
       i != kobj::kNoEntry; i = arena.Next(lock, i)) {
    const FileShareBody& body = *Body(arena.entry(i));
    if (body.device != device || body.inode != inode) continue;
    if (Conflicts(access, share, body.access, body.share) && OwnerAlive(body)) {
      return true;
    }
  }
  return false;
}

class ArenaShareRecord : public ShareRecord {
 public:
  ArenaShareRecord(std::shared_ptr<kobj::Arena> arena, uint32_t index,
                   uint32_t serial)
      : arena_(std::move(arena)), index_(index), serial_(serial) {}
  ~ArenaShareRecord() override {
    kobj::Arena::Lock lock(*arena_);
    kobj::Entry* e = arena_->entry(index_);
    // The slot must still hold this record, matched by type and by the serial taken at creation;
    // otherwise it is left alone.
    if (e->type == kobj::EntryType::kFileShare && e->serial == serial_) {
      arena_->Release(lock, index_);
    }
  }

 private:
  std::shared_ptr<kobj::Arena> arena_;
  uint32_t index_;
  uint32_t serial_;
};

}  // namespace

bool AccessTakesPartInSharing(DWORD access) {
  return (access & kDataRights) != 0;
}

DWORD AcquireShare(dev_t device, ino_t inode, DWORD access, DWORD share,
                   std::string_view host_path,
                   std::unique_ptr<ShareRecord>* record, bool just_created) {
  // Cleared first, so any return that records nothing leaves the record null.
  record->reset();
  if (!AccessTakesPartInSharing(access)) return 0;
  if (!just_created && ConflictsWithImage(device, inode, access, share)) {
    return ERROR_SHARING_VIOLATION;
  }
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  // Without an arena there is no machine-wide table; opens still work.
  if (!arena) return 0;
  kobj::Arena::Lock lock(*arena);
  // The scan and the allocation below happen under one lock, so two conflicting opens cannot both
  // pass the check.
  if (FindConflict(*arena, lock, device, inode, access, share)) {
    return ERROR_SHARING_VIOLATION;
  }
  // Allocated with kFreeWithLastRef and then given one reference, which the record's destructor
  // gives back. If AddRef fails, the fresh entry is released at once.
  const uint32_t index = arena->Allocate(lock, kobj::EntryType::kFileShare,
                                         kobj::kFreeWithLastRef);
  if (index == kobj::kNoEntry) return ERROR_TOO_MANY_OPEN_FILES;
  kobj::Entry* e = arena->entry(index);
  FileShareBody* body = Body(e);
  body->device = device;
  body->inode = inode;
  body->pid = OwnPid();
  body->start_time = kobj::CurrentProcessStartTime();
  body->access = access;
  body->share = share;
  SetPath(body, host_path);
  if (!arena->AddRef(lock, index)) {
    arena->Release(lock, index);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  *record = std::make_unique<ArenaShareRecord>(arena, index, e->serial);
  return 0;
}

DWORD WithSharesChecked(const std::vector<ShareCheck>& checks,
                        const std::function<DWORD()>& action) {
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // With every sharing bit given, the other open's access can never be refused, so the result
  // depends only on whether each other open shares what |check.access| needs. For example, a
  // DELETE check fails against an open without FILE_SHARE_DELETE.
  for (const ShareCheck& check : checks) {
    if (ConflictsWithImage(check.device, check.inode, check.access,
                           kShareAll)) {
      return check.error;
    }
  }
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return action();
  kobj::Arena::Lock lock(*arena);
  for (const ShareCheck& check : checks) {
    if (FindConflict(*arena, lock, check.device, check.inode, check.access,
                     kShareAll)) {
      return check.error;
    }
  }
  // The lock is still held, so no open can start or end between the checks and the action.
  return action();
}

bool AnyOpenBelow(std::string_view host_dir) {
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return false;
  std::string prefix(host_dir);
  // The trailing slash keeps "/a/b" from matching "/a/bc/x". An empty folder becomes "/", and
  // every recorded path falls under that.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  kobj::Arena::Lock lock(*arena);
  for (uint32_t i = arena->First(lock, kobj::EntryType::kFileShare);
       i != kobj::kNoEntry; i = arena->Next(lock, i)) {
    const FileShareBody& body = *Body(arena->entry(i));
    std::string_view path(body.path, body.path_length);
    // The path must be longer than the prefix, so an entry naming exactly "/a/b/" does not count
    // for "/a/b".
    if (path.size() > prefix.size() &&
        path.compare(0, prefix.size(), prefix) == 0 && OwnerAlive(body)) {
      return true;
    }
  }
  return false;
}

void RenameOpenFile(dev_t device, ino_t inode, std::string_view host_path) {
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return;
  kobj::Arena::Lock lock(*arena);
  for (uint32_t i = arena->First(lock, kobj::EntryType::kFileShare);
       i != kobj::kNoEntry; i = arena->Next(lock, i)) {
    FileShareBody* body = Body(arena->entry(i));
    // Every entry of the file is updated, whichever process holds it, so later AnyOpenBelow calls
    // see the new name.
    if (body->device == device && body->inode == inode) {
      SetPath(body, host_path);
    }
  }
}

}  // namespace win32::files
