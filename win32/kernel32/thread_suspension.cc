#include "win32/kernel32/thread_suspension.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <linux/futex.h>
#include <sys/syscall.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/handle_table.h"

namespace win32 {

namespace {

constexpr DWORD kFailed = static_cast<DWORD>(-1);

// The life of one suspension request, in a slot's |state|.
enum State : int {
  kFree = 0,
  // The suspender has signalled the thread and waits for it to park.
  kRequested = 1,
  // The handler took the request and is saving the registers.
  kCapturing = 2,
  // The handler saved the registers and waits to be resumed.
  kParked = 3,
};

// One thread being suspended. |tid| and |count| change only under
// g_suspend_lock; |state| is the handshake with the handler, which reads
// |tid| and writes |context| and |fpstate|.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kFree};
  DWORD count = 0;
  // The handle the suspension came through: resuming through it needs no
  // handle-table lookup, whose lock the parked thread may hold.
  HANDLE handle = nullptr;
  ucontext_t context;
  BYTE fpstate[512];
  bool has_fpstate = false;
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::mutex g_suspend_lock;
std::atomic<DWORD> g_time_limit_ms{1000};
std::once_flag g_handler_once;

int SuspendSignal() { return SIGRTMIN + 4; }

long Futex(std::atomic<int>* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout,
                 nullptr, 0);
}

void Wake(std::atomic<int>* word) {
  Futex(word, FUTEX_WAKE_PRIVATE, 1 << 30, nullptr);
}

// Runs on the target thread: only async-signal-safe work.
void OnSuspendSignal(int, siginfo_t*, void* raw_context) {
  const int saved_errno = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (Slot& slot : g_slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    int expected = kRequested;
    // A request withdrawn after its time limit is gone: nothing to do.
    if (!slot.state.compare_exchange_strong(expected, kCapturing,
                                            std::memory_order_acq_rel)) {
      continue;
    }
    const auto* context = static_cast<const ucontext_t*>(raw_context);
    memcpy(&slot.context, context, sizeof(slot.context));
    slot.has_fpstate = context->uc_mcontext.fpregs != nullptr;
    if (slot.has_fpstate) {
      memcpy(slot.fpstate, context->uc_mcontext.fpregs, sizeof(slot.fpstate));
    }
    slot.state.store(kParked, std::memory_order_release);
    Wake(&slot.state);
    while (slot.state.load(std::memory_order_acquire) == kParked)
      Futex(&slot.state, FUTEX_WAIT_PRIVATE, kParked, nullptr);
    break;
  }
  errno = saved_errno;
}

void InstallHandler() {
  struct sigaction action = {};
  action.sa_sigaction = &OnSuspendSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SuspendSignal(), &action, nullptr);
}

// The host thread id behind |thread|, or 0 with the last error set.
pid_t TargetOf(HANDLE thread) {
  const DWORD id = GetThreadId(thread);
  if (id == 0) SetLastError(ERROR_INVALID_HANDLE);
  return static_cast<pid_t>(id);
}

// Under g_suspend_lock.
Slot* FindSlot(pid_t tid) {
  for (Slot& slot : g_slots) {
    if (slot.tid.load(std::memory_order_relaxed) == tid) return &slot;
  }
  return nullptr;
}

// Under g_suspend_lock: the slot of a suspension made through |handle|.
Slot* FindSlotByHandle(HANDLE handle) {
  for (Slot& slot : g_slots) {
    if (slot.tid.load(std::memory_order_relaxed) != 0 && slot.handle == handle)
      return &slot;
  }
  return nullptr;
}

// Under g_suspend_lock: the slot of |thread|'s suspension, or null. |tid|
// receives the thread's id (0 with the last error set for a bad handle).
Slot* SlotOf(HANDLE thread, pid_t* tid) {
  if (Slot* slot = FindSlotByHandle(thread)) {
    *tid = slot->tid.load(std::memory_order_relaxed);
    return slot;
  }
  *tid = TargetOf(thread);
  return *tid ? FindSlot(*tid) : nullptr;
}

void ReleaseSlot(Slot* slot) {
  slot->count = 0;
  slot->handle = nullptr;
  slot->tid.store(0, std::memory_order_release);
}

timespec Deadline(DWORD milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += milliseconds / 1000;
  now.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (now.tv_nsec >= 1000000000) {
    now.tv_nsec -= 1000000000;
    ++now.tv_sec;
  }
  return now;
}

// Time left until |deadline|, false once it has passed.
bool Remaining(const timespec& deadline, timespec* left) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns =
      (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
      (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return false;
  left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
  left->tv_nsec = static_cast<long>(ns % 1000000000LL);
  return true;
}

// Waits until the handler has parked the thread. False when the time limit
// passed first; the request is then withdrawn, so that the thread is never
// left parked by a signal that arrives late.
bool WaitForPark(Slot* slot) {
  const timespec deadline = Deadline(g_time_limit_ms.load());
  for (;;) {
    const int state = slot->state.load(std::memory_order_acquire);
    if (state == kParked) return true;
    timespec left;
    if (state == kRequested && !Remaining(deadline, &left)) {
      int expected = kRequested;
      if (slot->state.compare_exchange_strong(expected, kFree,
                                              std::memory_order_acq_rel)) {
        return false;
      }
      // The handler took the request just now: it is saving the registers.
      continue;
    }
    if (state == kCapturing) {
      // A few stores away from parking.
      const timespec brief = {0, 100000};
      Futex(&slot->state, FUTEX_WAIT_PRIVATE, kCapturing, &brief);
    } else {
      Futex(&slot->state, FUTEX_WAIT_PRIVATE, kRequested, &left);
    }
  }
}

}  // namespace

DWORD SuspendThread(HANDLE thread) {
  const pid_t tid = TargetOf(thread);
  if (tid == 0) return kFailed;
  if (static_cast<DWORD>(tid) == GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  std::call_once(g_handler_once, &InstallHandler);
  std::lock_guard<std::mutex> guard(g_suspend_lock);
  if (Slot* held = FindSlot(tid)) return held->count++;
  Slot* slot = FindSlot(0);
  if (!slot) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kFailed;
  }
  slot->state.store(kRequested, std::memory_order_relaxed);
  slot->handle = thread;
  slot->tid.store(tid, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, SuspendSignal()) != 0) {
    slot->state.store(kFree, std::memory_order_relaxed);
    ReleaseSlot(slot);
    SetLastError(ERROR_INVALID_HANDLE);
    return kFailed;
  }
  if (!WaitForPark(slot)) {
    ReleaseSlot(slot);
    SetLastError(ERROR_TIMEOUT);
    return kFailed;
  }
  slot->count = 1;
  return 0;
}

bool ResumeSuspendedThread(HANDLE thread, DWORD* previous) {
  std::lock_guard<std::mutex> guard(g_suspend_lock);
  pid_t tid = 0;
  Slot* slot = SlotOf(thread, &tid);
  if (!slot) return false;
  *previous = slot->count--;
  if (slot->count == 0) {
    slot->state.store(kFree, std::memory_order_release);
    Wake(&slot->state);
    ReleaseSlot(slot);
  }
  return true;
}

BOOL GetThreadContext(HANDLE thread, CONTEXT* context) {
  const DWORD flags = context->ContextFlags;
  if ((flags & CONTEXT_AMD64) == 0 ||
      (flags & ~(CONTEXT_FULL | CONTEXT_SEGMENTS)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_suspend_lock);
  pid_t tid = 0;
  Slot* slot = SlotOf(thread, &tid);
  if (tid == 0) return FALSE;
  if (!slot || slot->state.load(std::memory_order_acquire) != kParked) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const greg_t* g = slot->context.uc_mcontext.gregs;
  auto reg = [g](int index) { return static_cast<DWORD64>(g[index]); };
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    context->Rip = reg(REG_RIP);
    context->Rsp = reg(REG_RSP);
    context->Rbp = reg(REG_RBP);
    context->EFlags = static_cast<DWORD>(reg(REG_EFL));
    const DWORD64 segments = reg(REG_CSGSFS);
    context->SegCs = static_cast<WORD>(segments & 0xFFFF);
  }
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    context->Rax = reg(REG_RAX);
    context->Rcx = reg(REG_RCX);
    context->Rdx = reg(REG_RDX);
    context->Rbx = reg(REG_RBX);
    context->Rsi = reg(REG_RSI);
    context->Rdi = reg(REG_RDI);
    context->R8 = reg(REG_R8);
    context->R9 = reg(REG_R9);
    context->R10 = reg(REG_R10);
    context->R11 = reg(REG_R11);
    context->R12 = reg(REG_R12);
    context->R13 = reg(REG_R13);
    context->R14 = reg(REG_R14);
    context->R15 = reg(REG_R15);
  }
  if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
    const DWORD64 segments = reg(REG_CSGSFS);
    context->SegGs = static_cast<WORD>((segments >> 16) & 0xFFFF);
    context->SegFs = static_cast<WORD>((segments >> 32) & 0xFFFF);
  }
  if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT &&
      slot->has_fpstate) {
    memcpy(context->FltSave, slot->fpstate, sizeof(context->FltSave));
    // MXCSR sits at offset 24 of the FXSAVE area.
    memcpy(&context->MxCsr, slot->fpstate + 24, sizeof(context->MxCsr));
  }
  return TRUE;
}

void GetCurrentThreadStackLimits(ULONG_PTR* low, ULONG_PTR* high) {
  *low = 0;
  *high = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* stack = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &stack, &size) == 0) {
    *low = reinterpret_cast<ULONG_PTR>(stack);
    *high = *low + size;
  }
  pthread_attr_destroy(&attr);
}

void SetSuspendTimeLimitForTesting(DWORD milliseconds) {
  g_time_limit_ms = milliseconds;
}

int SuspendSignalForTesting() { return SuspendSignal(); }

}  // namespace win32
