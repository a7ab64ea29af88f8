/*
 * Implements mutexes whose whole state lives in an entry of the shared kernel-object arena: the
 * owner's pid, thread id and process start time, the recursion count and the abandoned flag.
 * OpenOrCreate finds or allocates that entry under the arena lock, hands one reference to an
 * ArenaMutex and puts it in the handle table. The wait machinery then calls IsSignaledLocked and
 * AcquireLocked with the arena lock held. Release takes the lock itself and broadcasts on the
 * arena when the count drops to zero. A dead owner sends no wakeup, so waiters poll every
 * kOwnerCheckMs to notice it. Inheritance passes the entry's index and serial to the child.
 */
#include "win32/kernel32/mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "win32/errors.h"
#include "win32/machine/arena_inheritance.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"
#include "win32/machine/kernel_objects.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace win32 {

namespace {

// How often a waiter looks whether the owner has died.
constexpr DWORD kOwnerCheckMs = 50;

// True only while the process with that pid and start time is alive and its task directory for
// |tid| exists. The start time keeps a later process that reuses the pid from passing for the
// owner.
bool ThreadAlive(int32_t pid, uint32_t tid, uint64_t start_time) {
  if (!kobj::IsProcessAlive(pid, start_time)) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task/%u", pid, tid);
  struct stat st;
  return stat(path, &st) == 0;
}

// A process-local view of one arena entry. It keeps no mutex state of its own, so every handle to
// the entry, in any process, sees the same owner and count.
class ArenaMutex : public WaitableObject {
 public:
  // Takes over one reference of this process to entry |index|.
  ArenaMutex(std::shared_ptr<kobj::Arena> arena, uint32_t index)
      : arena_(std::move(arena)), index_(index) {}
  // Drops the reference taken over in the constructor; the arena lock is taken here, so this must
  // not run while the caller already holds it.
  ~ArenaMutex() override {
    kobj::Arena::Lock lock(*arena_);
    arena_->Release(lock, index_);
  }

  ObjectType type() const override { return ObjectType::kMutex; }
  kobj::Arena* arena() const override { return arena_.get(); }
  uint32_t index() const { return index_; }
  const void* Identity() const override { return arena_->entry(index_); }
  // A waiter rechecks this often because IsSignaledLocked is the only place a dead owner is
  // noticed.
  DWORD PollIntervalMs() const override { return kOwnerCheckMs; }

  // Caller holds the arena lock. The mutex is signalled when free, when already owned by
  // |thread_id| (recursion), or when the owner is dead. The last case changes shared state, so
  // whichever waiter looks first frees the mutex for everyone.
  bool IsSignaledLocked(DWORD thread_id) override {
    auto& s = State();
    if (s.recursion == 0) return true;
    if (IsOwner(thread_id)) return true;
    if (!ThreadAlive(s.owner_pid, s.owner_tid, s.owner_start_time)) {
      // The owner ended holding it: free, and abandoned for the next taker.
      s.recursion = 0;
      s.abandoned = 1;
      return true;
    }
    return false;
  }

  // Caller holds the arena lock and has seen IsSignaledLocked return true. A recursive take only
  // counts up and returns false. Taking a free mutex records the caller as owner and returns true
  // just once after an abandonment, because the flag is cleared here. For example, an owner that
  // takes the mutex twice leaves recursion at 2 and must call Release twice.
  bool AcquireLocked(DWORD thread_id) override {
    auto& s = State();
    if (s.recursion > 0 && IsOwner(thread_id)) {
      ++s.recursion;
      return false;
    }
    s.owner_pid = getpid();
    s.owner_tid = thread_id;
    s.owner_start_time = kobj::CurrentProcessStartTime();
    s.recursion = 1;
    const bool abandoned = s.abandoned != 0;
    s.abandoned = 0;
    return abandoned;
  }

  // Fails with ERROR_NOT_OWNER when the mutex is free or held by another thread. Only the release
  // that brings the count to zero clears the owner and wakes waiters in all processes. The start
  // time is left behind, because a count of zero alone marks the mutex free.
  bool Release() {
    kobj::Arena::Lock lock(*arena_);
    auto& s = State();
    if (s.recursion == 0 || !IsOwner(GetCurrentThreadId())) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--s.recursion == 0) {
      s.owner_pid = 0;
      s.owner_tid = 0;
      arena_->Broadcast(lock);
    }
    return true;
  }

 private:
  // Points into memory shared between processes: every read or write through it needs the arena
  // lock.
  decltype(kobj::NamedObject::State::mutex)& State() const {
    return arena_->entry(index_)->body.named.state.mutex;
  }
  // All three must match, so a thread id repeated in another process, or in a new process with a
  // reused pid, is not taken for the owner.
  bool IsOwner(DWORD thread_id) const {
    const auto& s = State();
    return s.owner_pid == getpid() && s.owner_tid == thread_id &&
           s.owner_start_time == kobj::CurrentProcessStartTime();
  }

  std::shared_ptr<kobj::Arena> arena_;
  const uint32_t index_;
};

HANDLE FailWith(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Opens (|create| false) or creates-or-opens a mutex; |name| may be empty
// (a new unnamed mutex).
HANDLE OpenOrCreate(std::u16string_view name, bool create, bool initial_owner,
                    DWORD access, DWORD handle_flags) {
  std::u16string key;
  if (!kobj::NormalizeObjectName(name, &key)) {
    return FailWith(ERROR_FILENAME_EXCED_RANGE);
  }
  std::shared_ptr<kobj::Arena> arena = kobj::Arena::Current();
  if (!arena) return nullptr;
  // Declared outside the lock's scope because ~ArenaMutex takes the arena lock itself.
  std::shared_ptr<ArenaMutex> mutex;  // released after the lock below
  bool existed = false;
  {
    kobj::Arena::Lock lock(*arena);
    // An unnamed mutex is never looked up, so each empty name yields a new entry.
    uint32_t index = key.empty() ? kobj::kNoEntry : arena->FindNamed(lock, key);
    existed = index != kobj::kNoEntry;
    if (existed) {
      if (arena->entry(index)->type != kobj::EntryType::kMutex) {
        return FailWith(ERROR_INVALID_HANDLE);
      }
    } else {
      if (!create) return FailWith(ERROR_FILE_NOT_FOUND);
      index = arena->Allocate(lock, kobj::EntryType::kMutex,
                              kobj::kFreeWithLastRef);
      if (index == kobj::kNoEntry) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
      if (!key.empty()) kobj::Arena::SetName(arena->entry(index), key);
    }
    // If the extra reference cannot be taken, a freshly allocated entry is released again so it
    // does not linger. An existing entry is left as it was.
    if (!arena->AddRef(lock, index)) {
      if (!existed) arena->Release(lock, index);
      return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    mutex = std::make_shared<ArenaMutex>(arena, index);
    // Only a newly created mutex is taken, and it is taken while the lock is still held, so no
    // other process can take it in between.
    if (!existed && initial_owner) mutex->AcquireLocked(GetCurrentThreadId());
  }
  HANDLE handle = InsertHandle(std::move(mutex), access, handle_flags);
  // Set after the handle is in place, so a successful open clears any earlier error and a create
  // that found the name reports ERROR_ALREADY_EXISTS.
  SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Mutex handles cross into children by arena entry.
bool ExportMutex(KernelObject& object, int* fd, std::string* payload) {
  // The payload is "index,serial", for example "7,3"; no descriptor goes with it.
  auto& mutex = static_cast<ArenaMutex&>(object);
  *fd = -1;
  *payload = std::to_string(mutex.index()) + "," +
             std::to_string(mutex.arena()->entry(mutex.index())->serial);
  return true;
}

std::shared_ptr<KernelObject> ImportMutex(int fd, const std::string& payload) {
  return ImportArenaObject<ArenaMutex>(fd, payload, kobj::EntryType::kMutex);
}

// Runs during static initialisation, so the codec is registered before any handle can be
// inherited.
[[maybe_unused]] const bool g_mutex_codec = [] {
  RegisterInheritanceCodec(ObjectType::kMutex, {&ExportMutex, &ImportMutex});
  return true;
}();

}  // namespace

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                      DWORD flags, DWORD desired_access) {
  // Any bit other than CREATE_MUTEX_INITIAL_OWNER is rejected.
  if (flags & ~CREATE_MUTEX_INITIAL_OWNER) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  // A null name becomes the empty name, that is, a new unnamed mutex. Inheritance comes from
  // bInheritHandle of the security attributes.
  return OpenOrCreate(
      name ? name : u"", /*create=*/true, flags & CREATE_MUTEX_INITIAL_OWNER,
      desired_access,
      attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner,
                    LPCWSTR name) {
  // Always asks for MUTEX_ALL_ACCESS.
  return CreateMutexExW(attributes, name,
                        initial_owner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                        MUTEX_ALL_ACCESS);
}

HANDLE OpenMutexW(DWORD desired_access, BOOL inherit, LPCWSTR name) {
  // A mutex can be opened only by name; an unnamed one is reachable only through its handles.
  if (!name || !*name) return FailWith(ERROR_INVALID_PARAMETER);
  return OpenOrCreate(name, /*create=*/false, false, desired_access,
                      inherit ? HANDLE_FLAG_INHERIT : 0);
}

BOOL ReleaseMutex(HANDLE handle) {
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(handle, ObjectType::kMutex);
  if (!object) return FALSE;
  // The lookup has already checked the type, so the cast matches the object that OpenOrCreate
  // inserted.
  return static_cast<ArenaMutex*>(object.get())->Release() ? TRUE : FALSE;
}

}  // namespace win32
