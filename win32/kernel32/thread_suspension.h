// Suspending a thread of this process, reading its registers, and resuming
// it: what a stack sampler needs to copy another thread's stack while that
// thread stands still. x86-64 only.
//
// Here a suspension is a signal sent to the target thread. Its handler,
// which makes only async-signal-safe calls, saves the interrupted registers
// and parks the thread until ResumeThread lets it go. A thread that does not
// park within the time limit (it has the signal blocked, or is stopped) is
// not suspended: the request is withdrawn, so that a late signal finds
// nothing to do and the thread runs on, and SuspendThread fails with
// ERROR_TIMEOUT.
//
// While a thread is parked, the suspender must not take locks or allocate
// from the heap: the parked thread may hold them.
#ifndef WIN32_KERNEL32_THREAD_SUSPENSION_H_
#define WIN32_KERNEL32_THREAD_SUSPENSION_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr DWORD THREAD_GET_CONTEXT = 0x0008;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_SET_INFORMATION = 0x0020;

inline constexpr DWORD CONTEXT_AMD64 = 0x00100000;
inline constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
inline constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
inline constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
inline constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
inline constexpr DWORD CONTEXT_FULL =
    CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

// A page whose first touch raises a one-time fault (the growing end of a
// stack).
inline constexpr DWORD PAGE_GUARD = 0x100;

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};

// The register record of an x86-64 thread.
struct alignas(16) CONTEXT {
  DWORD64 P1Home;
  DWORD64 P2Home;
  DWORD64 P3Home;
  DWORD64 P4Home;
  DWORD64 P5Home;
  DWORD64 P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs;
  WORD SegDs;
  WORD SegEs;
  WORD SegFs;
  WORD SegGs;
  WORD SegSs;
  DWORD EFlags;
  DWORD64 Dr0;
  DWORD64 Dr1;
  DWORD64 Dr2;
  DWORD64 Dr3;
  DWORD64 Dr6;
  DWORD64 Dr7;
  DWORD64 Rax;
  DWORD64 Rcx;
  DWORD64 Rdx;
  DWORD64 Rbx;
  DWORD64 Rsp;
  DWORD64 Rbp;
  DWORD64 Rsi;
  DWORD64 Rdi;
  DWORD64 R8;
  DWORD64 R9;
  DWORD64 R10;
  DWORD64 R11;
  DWORD64 R12;
  DWORD64 R13;
  DWORD64 R14;
  DWORD64 R15;
  DWORD64 Rip;
  // The legacy floating-point and SSE state, in the processor's FXSAVE
  // layout.
  BYTE FltSave[512];
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232);

// Suspends |thread| (a thread of this process other than the caller) and
// returns its previous suspend count; only the first suspension stops it.
// (DWORD)-1 on failure: ERROR_INVALID_HANDLE for a handle that is not a
// thread, ERROR_INVALID_PARAMETER for the calling thread itself (nothing
// could resume it), ERROR_TIMEOUT when the thread did not stop in time.
DWORD SuspendThread(HANDLE thread);

// ResumeThread (win32/kernel32/process_api.h) lowers the suspend count of a
// thread suspended here and lets it run when the count reaches zero.

// The registers of a suspended thread, the parts that |context|'s
// ContextFlags ask for. FALSE with ERROR_INVALID_PARAMETER for a thread that
// is not suspended (this stand-in has no registers to give for a running
// one) or flags that do not name x86-64 parts.
BOOL GetThreadContext(HANDLE thread, CONTEXT* context);

// The calling thread's stack: [*low, *high), |high| being its base.
void GetCurrentThreadStackLimits(ULONG_PTR* low, ULONG_PTR* high);

// ---- For the stand-in and tests

// ResumeThread's part for threads of this process: when |thread| is
// suspended here, lowers its count, stores the previous one and returns
// true. A suspension made through |thread| is found without looking the
// handle up, whose table lock the parked thread may hold.
bool ResumeSuspendedThread(HANDLE thread, DWORD* previous);

// How long SuspendThread waits for the thread to stop (default 1000 ms).
void SetSuspendTimeLimitForTesting(DWORD milliseconds);
// The host signal that carries suspensions, so that a test can block it in
// a thread to make suspension time out.
int SuspendSignalForTesting();

}  // namespace win32

#endif  // WIN32_KERNEL32_THREAD_SUSPENSION_H_
