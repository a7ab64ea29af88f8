// Synchronisation: slim reader/writer locks, condition variables, events,
// the wait functions and sleeping. The foundation library's locks,
// condition variables and waitable events are built on them
// (base/synchronization), and its process calls wait on process handles
// with them (base/process). The stand-in's threads, processes and mutexes
// are waitable objects of the kind below.
#ifndef WIN32_KERNEL32_SYNCH_H_
#define WIN32_KERNEL32_SYNCH_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "win32/advapi32/access_rights.h"
#include "win32/machine/handle_table.h"
#include "win32/thread_annotations.h"
#include "win32/types.h"

namespace win32 {

namespace kobj {
class Arena;
}

// ---- Slim reader/writer lock and condition variable ----
// Both are one pointer wide and valid when zero-filled, so the program can
// embed them and initialise them statically. The lock is a capability for
// clang's thread-safety analysis: data can be guarded by it, and the calls
// below say what they take and let go of.
struct TSA_CAPABILITY("mutex") SRWLOCK {
  void* Ptr;
};
struct CONDITION_VARIABLE {
  void* Ptr;
};
using PSRWLOCK = SRWLOCK*;
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;

inline constexpr SRWLOCK SRWLOCK_INIT = {nullptr};
inline constexpr CONDITION_VARIABLE CONDITION_VARIABLE_INIT = {nullptr};
inline constexpr ULONG CONDITION_VARIABLE_LOCKMODE_SHARED = 0x1;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock) TSA_ACQUIRE(*lock);
void AcquireSRWLockShared(PSRWLOCK lock) TSA_ACQUIRE_SHARED(*lock);
inline BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock)
    TSA_TRY_ACQUIRE(1, *lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock)
    TSA_TRY_ACQUIRE_SHARED(1, *lock);
inline void ReleaseSRWLockExclusive(PSRWLOCK lock) TSA_RELEASE(*lock);
void ReleaseSRWLockShared(PSRWLOCK lock) TSA_RELEASE_SHARED(*lock);

// The exclusive try and release run on every acquisition of the
// allocator's locks, so they are inline. The lock word's low half is the
// state that sleepers wait on (see synch.cc); the high half is unused.
namespace srw_internal {
inline constexpr uint32_t kWriter = 1u << 31;
// Threads may sleep on the lock: the release that finds the bit wakes one.
inline constexpr uint32_t kSleepers = 1u << 30;
inline constexpr uint32_t kReaders = kSleepers - 1;
inline std::atomic_ref<uint32_t> State(PSRWLOCK lock) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(&lock->Ptr));
}
void WakeOneSleeper(PSRWLOCK lock);
}  // namespace srw_internal

// The lock functions change the lock's state with atomic operations, which
// the analysis cannot see; their declarations say what they do.
inline BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock)
    TSA_NO_THREAD_SAFETY_ANALYSIS {
  using namespace srw_internal;
  auto state = State(lock);
  // Read first: a compare-exchange that fails still takes the line from the
  // holder. The sleepers bit stays, so that this holder's release wakes one.
  uint32_t seen = state.load(std::memory_order_relaxed);
  if (seen & ~kSleepers) return FALSE;
  return state.compare_exchange_strong(seen, seen | kWriter,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

inline void ReleaseSRWLockExclusive(PSRWLOCK lock)
    TSA_NO_THREAD_SAFETY_ANALYSIS {
  using namespace srw_internal;
  // One atomic exchange: a waiter may set the sleepers bit up to the very
  // moment of the release, and only a read-modify-write is sure to see it
  // (a read followed by a plain store could overwrite it and leave the
  // waiter asleep on a free lock).
  if (State(lock).exchange(0, std::memory_order_release) & kSleepers)
      [[unlikely]] {
    WakeOneSleeper(lock);
  }
}

void InitializeConditionVariable(PCONDITION_VARIABLE cv);
// Releases |lock| (held exclusively, or shared with
// CONDITION_VARIABLE_LOCKMODE_SHARED), waits for a wake-up or |milliseconds|
// and reacquires it. FALSE with ERROR_TIMEOUT when the time ran out. Like the
// platform's, it may also return early without a wake-up.
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock,
                               DWORD milliseconds, ULONG flags);
void WakeConditionVariable(PCONDITION_VARIABLE cv);
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);

// ---- Waitable objects ----
// What the wait functions need of an object. Its signal state is read and
// changed only under the lock of its domain: the process wait lock for
// objects that live in this process (unnamed events, threads), the arena
// lock for the machine's shared objects (named events, every mutex). A wait
// over objects of both domains takes the arena lock first, then the process
// wait lock. Processes and a child's primary thread change state when a host
// process ends, which no call of ours announces: they name a descriptor that
// becomes readable then (WaitDescriptor), and while a wait runs, a watcher
// thread wakes the process's waiters when it does.
class WaitableObject : public KernelObject {
 public:
  WaitableObject* AsWaitable() override { return this; }

  // The arena that holds this object's state, or null for a process-local
  // object.
  virtual kobj::Arena* arena() const { return nullptr; }
  // Under the domain lock: whether a wait by thread |thread_id| of this
  // process would be satisfied now.
  virtual bool IsSignaledLocked(DWORD thread_id) = 0;
  // Under the domain lock, once a wait is satisfied: takes what the wait
  // consumes (an auto-reset event's signal, a mutex's ownership). Returns
  // true when the object was abandoned (a mutex whose owner died).
  virtual bool AcquireLocked(DWORD thread_id) {
    (void)thread_id;
    return false;
  }
  // For state that changes without a wake-up (a process that dies): the
  // longest a waiter may sleep before it checks again; 0 when every change
  // wakes the waiters.
  virtual DWORD PollIntervalMs() const { return 0; }
  // A descriptor that becomes readable, and stays so, once the object is
  // signalled by something outside this process's calls (a process that
  // ends); -1 when there is none. It stays open while the object lives.
  virtual int WaitDescriptor() const { return -1; }
  // What makes two handles the same object (a wait-all refuses to see one
  // object twice): wrappers of one shared entry answer alike.
  virtual const void* Identity() const { return this; }
};

// Holds the process wait lock. Change process-local signal state only while
// holding it, then call NotifyProcessWaiters (after the lock is released).
class ScopedProcessWaitLock {
 public:
  ScopedProcessWaitLock();
  ScopedProcessWaitLock(const ScopedProcessWaitLock&) = delete;
  ScopedProcessWaitLock& operator=(const ScopedProcessWaitLock&) = delete;
  ~ScopedProcessWaitLock();
};
// Wakes every waiter of this process, including waits that mix in arena
// objects.
void NotifyProcessWaiters();

// ---- Events ----
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// An unnamed event lives in this process; a named one in the machine's
// arena, shared by every process of the machine. An unnamed event created
// inheritable also lives in the arena, without a name, so that a child
// started with handle inheritance finds it at the same handle value (an
// unnamed event made inheritable later stays behind). Names are case-sensitive;
// "Local\" names the same object as no prefix, "Global\" is a namespace of
// its own. An existing name opens the object and sets ERROR_ALREADY_EXISTS
// (the last error is 0 otherwise); a name held by an object of another kind
// fails with ERROR_INVALID_HANDLE.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                    BOOL initial_state, LPCWSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                      DWORD flags, DWORD desired_access);
// ERROR_FILE_NOT_FOUND when no event has the name.
HANDLE OpenEventW(DWORD desired_access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- Waits ----
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// WAIT_OBJECT_0 + i for the lowest signalled index (wait-any) or WAIT_OBJECT_0
// when all are signalled (wait-all); WAIT_ABANDONED_0 + i when that object
// is an abandoned mutex; WAIT_TIMEOUT; WAIT_FAILED with the last error set
// (ERROR_INVALID_HANDLE for a bad or non-waitable handle,
// ERROR_INVALID_PARAMETER for a count of 0 or above 64, or an object given
// twice to a wait-all). Only a satisfied wait consumes auto-reset signals.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);

// There are no asynchronous procedure calls here, so alertable sleeps end
// only by time.
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
BOOL SwitchToThread();

}  // namespace win32

#endif  // WIN32_KERNEL32_SYNCH_H_
