/*
 * Gives Win32 threads on top of pthreads, each one a waitable ThreadObject. A thread adopts its
 * object on start through a heap-held thread-local reference. An exit callback registered at
 * adoption publishes the exit code and final CPU time under the process wait lock, then wakes
 * waiters. CreateThread starts a detached pthread and blocks on a semaphore until the new thread
 * has adopted its object and copied its start arguments, and only then inserts a handle. The other
 * calls look a handle up as a thread and read or change either its ThreadRecord under record_lock
 * or its exit state under the process wait lock.
 */
#include "win32/kernel32/threads.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "win32/kernel32/clock.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/text.h"
#include "win32/kernel32/tls.h"

namespace win32 {

namespace {

// Returns 0 when the clock cannot be read. For example, 2 s and 5 ns gives 2000000005.
uint64_t CpuNanoseconds(clockid_t clock) {
  timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

class ThreadObject : public WaitableObject {
 public:
  ObjectType type() const override { return ObjectType::kThread; }
  // The wait argument is ignored: the object is signalled from the moment SignalThreadExit sets
  // exited.
  bool IsSignaledLocked(DWORD) override { return exited; }

  // Set once, when the thread starts.
  std::atomic<DWORD> id{0};
  pthread_t pthread{};
  clockid_t cpu_clock{};
  // The thread's stack, [stack_low, stack_high).
  uintptr_t stack_low = 0;
  // Both stay 0 when the host could not report the stack; GetThreadStackLimits then refuses the
  // thread.
  uintptr_t stack_high = 0;
  // Under the process wait lock.
  bool exited = false;
  DWORD exit_code = STILL_ACTIVE;
  uint64_t cpu_ns_at_exit = 0;
  // Set by the thread itself before it ends.
  std::atomic<DWORD> pending_exit_code{0};

  // Guards only |record|, never the exit fields.
  std::mutex record_lock;
  ThreadRecord record;
};

// A plain pointer (to a heap reference) stays valid while the thread's exit
// callbacks run.
thread_local std::shared_ptr<ThreadObject>* t_self = nullptr;

// Clears t_self before deleting the reference, so that IsCurrent and CurrentThreadObject never see
// a pointer to freed memory during later exit work on this thread.
void SignalThreadExit(void*) {
  std::shared_ptr<ThreadObject>* self = t_self;
  t_self = nullptr;
  if (!self) return;
  ThreadObject& object = **self;
  // Read on the exiting thread itself, so that other threads can still get a CPU time once this
  // thread's clock is gone.
  const uint64_t cpu = CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
  {
    // The three exit fields change together under the lock that GetExitCodeThread and
    // QueryThreadCycleTime read them under.
    ScopedProcessWaitLock lock;
    object.cpu_ns_at_exit = cpu;
    object.exit_code = object.pending_exit_code.load();
    object.exited = true;
  }
  NotifyProcessWaiters();
  // Drops only this thread's share; handles keep the object alive.
  delete self;
}

// Makes |object| the calling thread's.
void Adopt(std::shared_ptr<ThreadObject> object) {
  // Must run on the thread being adopted, since every value comes from the calling thread.
  object->id = GetCurrentThreadId();
  object->pthread = pthread_self();
  pthread_getcpuclockid(object->pthread, &object->cpu_clock);
  pthread_attr_t attr;
  if (pthread_getattr_np(object->pthread, &attr) == 0) {
    void* stack = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &stack, &size) == 0) {
      object->stack_low = reinterpret_cast<uintptr_t>(stack);
      object->stack_high = object->stack_low + size;
    }
    pthread_attr_destroy(&attr);
  }
  // Ownership moves to the heap reference, which SignalThreadExit deletes.
  t_self = new std::shared_ptr<ThreadObject>(std::move(object));
  AtCurrentThreadExit(&SignalThreadExit, nullptr);
}

// Lives on the creator's stack; |started| is posted once the new thread no longer needs it.
struct StartInfo {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  std::shared_ptr<ThreadObject> object;
  sem_t started;
};

void* ThreadMain(void* argument) {
  auto* info = static_cast<StartInfo*>(argument);
  ThreadObject* self = info->object.get();
  // Adopt runs before the post, so CreateThread can read the id and the stack limits as soon as it
  // wakes.
  Adopt(info->object);
  const LPTHREAD_START_ROUTINE start = info->start;
  const LPVOID parameter = info->parameter;
  // |info| belongs to the creator, which may go on from here.
  sem_post(&info->started);
  // The exit callback that Adopt registered copies this value into exit_code.
  self->pending_exit_code = start(parameter);
  return nullptr;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
  return std::static_pointer_cast<ThreadObject>(
      LookupHandleOfType(handle, ObjectType::kThread));
}

bool IsCurrent(const ThreadObject& object) {
  return t_self && t_self->get() == &object;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Runs |use|(record) under the record lock of |thread|; FALSE (with
// ERROR_INVALID_HANDLE) when it is not a thread.
template <typename Use>
BOOL WithRecord(HANDLE thread, Use use) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> guard(object->record_lock);
  use(object->record);
  return TRUE;
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
  if (!t_self) Adopt(std::make_shared<ThreadObject>());
  return *t_self;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, DWORD* thread_id) {
  // Only STACK_SIZE_PARAM_IS_A_RESERVATION is accepted, so any other flag, including
  // CREATE_SUSPENDED, fails.
  if ((flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) || !start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const DWORD fault = fault::Check("CreateThread", u"")) {
    SetLastError(fault);
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, so nothing joins the thread; its end is observed through the object.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
    // Rounds up to whole pages. For example, 100000 with 4096-byte pages becomes 25 pages, or
    // 102400 bytes, when PTHREAD_STACK_MIN is smaller.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  // The object exists before the thread starts, so the creator and the thread share it.
  StartInfo info{start, parameter, std::make_shared<ThreadObject>(), {}};
  sem_init(&info.started, 0, 0);
  pthread_t pthread;
  const int result = pthread_create(&pthread, &attr, &ThreadMain, &info);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    sem_destroy(&info.started);
    SetLastError(result == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                  : ErrorFromErrno(result));
    return nullptr;
  }
  // Retries only when interrupted; any other error ends the wait.
  while (sem_wait(&info.started) != 0 && errno == EINTR) {
  }
  sem_destroy(&info.started);
  if (thread_id) *thread_id = info.object->id;
  // The handle is inheritable only when the attributes ask for it.
  const DWORD handle_flags =
      attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  return InsertHandle(std::move(info.object), THREAD_ALL_ACCESS,
                      handle_flags);
}

void ExitThread(DWORD exit_code) {
  // A thread that never adopted an object has nowhere to record the code.
  if (t_self) (*t_self)->pending_exit_code = exit_code;
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  ScopedProcessWaitLock lock;
  *exit_code = object->exit_code;
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  // 0 for a handle that is not a thread; TargetOf in thread_suspension.cc relies on this.
  return object ? object->id.load() : 0;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> guard(object->record_lock);
  ThreadRecord& record = object->record;
  // Background mode must actually toggle: beginning it twice fails with
  // ERROR_THREAD_MODE_ALREADY_BACKGROUND.
  if (priority == THREAD_MODE_BACKGROUND_BEGIN ||
      priority == THREAD_MODE_BACKGROUND_END) {
    // Background mode is a request a thread makes for itself.
    if (!IsCurrent(*object)) return Fail(ERROR_INVALID_PARAMETER);
    const bool begin = priority == THREAD_MODE_BACKGROUND_BEGIN;
    if (begin == record.background_mode) {
      return Fail(begin ? ERROR_THREAD_MODE_ALREADY_BACKGROUND
                        : ERROR_THREAD_MODE_NOT_BACKGROUND);
    }
    record.background_mode = begin;
  } else if (priority == THREAD_PRIORITY_IDLE ||
             priority == THREAD_PRIORITY_TIME_CRITICAL ||
             (priority >= THREAD_PRIORITY_LOWEST &&
              priority <= THREAD_PRIORITY_HIGHEST)) {
    record.priority = priority;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Logs every accepted call, background toggles included; rejected calls are not logged.
  record.priority_calls.push_back(priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  int priority = THREAD_PRIORITY_ERROR_RETURN;
  // The lambda does not run for a non-thread handle, so the result stays
  // THREAD_PRIORITY_ERROR_RETURN.
  WithRecord(thread, [&](ThreadRecord& record) { priority = record.priority; });
  return priority;
}

BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable_boost) {
  return WithRecord(thread, [&](ThreadRecord& record) {
    // Any nonzero BOOL counts as disabled.
    record.priority_boost_disabled = disable_boost != FALSE;
  });
}

BOOL GetThreadPriorityBoost(HANDLE thread, BOOL* boost_disabled) {
  return WithRecord(thread, [&](ThreadRecord& record) {
    *boost_disabled = record.priority_boost_disabled ? TRUE : FALSE;
  });
}

BOOL SetThreadInformation(HANDLE thread, THREAD_INFORMATION_CLASS klass,
                          LPVOID information, DWORD size) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  // The handle is checked first, so a bad handle with null data fails as a bad handle.
  if (!information) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(object->record_lock);
  ThreadRecord& record = object->record;
  switch (klass) {
    case ThreadMemoryPriority: {
      if (size != sizeof(MEMORY_PRIORITY_INFORMATION)) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      const ULONG value =
          static_cast<MEMORY_PRIORITY_INFORMATION*>(information)->MemoryPriority;
      // Both bounds are inclusive.
      if (value < MEMORY_PRIORITY_VERY_LOW || value > MEMORY_PRIORITY_NORMAL) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      record.memory_priority = value;
      return TRUE;
    }
    case ThreadPowerThrottling: {
      if (size != sizeof(THREAD_POWER_THROTTLING_STATE)) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      const auto* state =
          static_cast<THREAD_POWER_THROTTLING_STATE*>(information);
      // StateMask must lie within ControlMask. For example, control 0x1 with state 0x3 leaves 0x2
      // outside and is refused.
      if (state->Version != THREAD_POWER_THROTTLING_CURRENT_VERSION ||
          (state->StateMask & ~state->ControlMask)) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      record.power_throttling_set = true;
      record.power_throttling_control = state->ControlMask;
      record.power_throttling_state = state->StateMask;
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  // Reports failure as an HRESULT and does not set the last error.
  if (!description) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(object->record_lock);
    object->record.description = description;
  }
  // The description is stored for any thread, but only the calling thread's host name is set,
  // because the name goes to pthread_self().
  if (IsCurrent(*object)) {
    // The host keeps 15 bytes of a thread's name, for debuggers and ps.
    std::string name = Utf16ToUtf8(description);
    // Keeps the first 15 bytes; for example, a 20-byte name loses its last 5.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  return S_OK;
}

BOOL QueryThreadCycleTime(HANDLE thread, ULONG64* cycles) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  uint64_t cpu;
  if (IsCurrent(*object)) {
    cpu = CpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
  } else {
    // Under the lock the thread cannot pass its exit signal, so its CPU
    // clock is still there when it has not exited.
    ScopedProcessWaitLock lock;
    // After exit, the CPU time frozen by SignalThreadExit is used.
    cpu = object->exited ? object->cpu_ns_at_exit
                         : CpuNanoseconds(object->cpu_clock);
  }
  *cycles = ThreadCyclesFromCpuTime(cpu);
  return TRUE;
}

BOOL GetThreadStackLimits(HANDLE thread, ULONG_PTR* low, ULONG_PTR* high) {
  std::shared_ptr<ThreadObject> object = LookupThread(thread);
  if (!object) return FALSE;
  // A stack_high of 0 means the stack was never learned.
  if (object->stack_high == 0) return Fail(ERROR_INVALID_PARAMETER);
  *low = object->stack_low;
  *high = object->stack_high;
  return TRUE;
}

bool GetThreadRecordForTesting(HANDLE thread, ThreadRecord* record) {
  // Copies the record under its lock; returns false for a non-thread handle.
  return WithRecord(thread, [&](ThreadRecord& held) { *record = held; });
}

}  // namespace win32
