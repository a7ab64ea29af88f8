// Threads: creation, exit codes, identity, and the scheduling settings the
// program applies (priorities, background mode, memory priority, power
// throttling, priority boost, descriptions). Settings have no effect on the
// host scheduler; they are recorded so that tests can read them.
#ifndef WIN32_KERNEL32_THREADS_H_
#define WIN32_KERNEL32_THREADS_H_

#include <memory>
#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

class KernelObject;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;

enum THREAD_INFORMATION_CLASS {
  ThreadMemoryPriority = 0,
  ThreadAbsoluteCpuPriority = 1,
  ThreadDynamicCodePolicy = 2,
  ThreadPowerThrottling = 3,
};

struct MEMORY_PRIORITY_INFORMATION {
  ULONG MemoryPriority;
};
inline constexpr ULONG MEMORY_PRIORITY_VERY_LOW = 1;
inline constexpr ULONG MEMORY_PRIORITY_NORMAL = 5;

struct THREAD_POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};
inline constexpr ULONG THREAD_POWER_THROTTLING_CURRENT_VERSION = 1;
inline constexpr ULONG THREAD_POWER_THROTTLING_EXECUTION_SPEED = 0x1;

// Starts |start|(|parameter|) on a new thread with at least |stack_size|
// bytes of stack (0: the default). The handle is signalled when the thread
// has ended (after its TLS callbacks). Flags other than
// STACK_SIZE_PARAM_IS_A_RESERVATION fail with ERROR_INVALID_PARAMETER
// (nothing here starts threads suspended).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, DWORD* thread_id);
[[noreturn]] void ExitThread(DWORD exit_code);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// 0 with ERROR_INVALID_HANDLE for a bad handle.
DWORD GetThreadId(HANDLE thread);

// The values THREAD_PRIORITY_IDLE, -2 to 2 and THREAD_PRIORITY_TIME_CRITICAL
// are accepted for any thread; background mode only for the calling thread
// (ERROR_THREAD_MODE_ALREADY_BACKGROUND / ERROR_THREAD_MODE_NOT_BACKGROUND
// when it is already in / not in it).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable_boost);
BOOL GetThreadPriorityBoost(HANDLE thread, BOOL* boost_disabled);
// ThreadMemoryPriority (MEMORY_PRIORITY_INFORMATION) and
// ThreadPowerThrottling (THREAD_POWER_THROTTLING_STATE, version 1).
BOOL SetThreadInformation(HANDLE thread, THREAD_INFORMATION_CLASS klass,
                          LPVOID information, DWORD size);
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);

// The thread's CPU time in time-stamp-counter cycles.
BOOL QueryThreadCycleTime(HANDLE thread, ULONG64* cycles);

// The stack of |thread|: [*low, *high), |high| being the stack base (on
// Windows, what the thread's environment block holds).
BOOL GetThreadStackLimits(HANDLE thread, ULONG_PTR* low, ULONG_PTR* high);

// ---- For the stand-in and tests

// The object that stands for the calling thread (made on first use for
// threads not started by CreateThread, such as the main thread).
std::shared_ptr<KernelObject> CurrentThreadObject();

// What the program asked of a thread.
struct ThreadRecord {
  int priority = THREAD_PRIORITY_NORMAL;
  bool background_mode = false;
  // Every value SetThreadPriority accepted, background mode changes
  // included, in order.
  std::vector<int> priority_calls;
  ULONG memory_priority = MEMORY_PRIORITY_NORMAL;
  bool power_throttling_set = false;
  ULONG power_throttling_control = 0;
  ULONG power_throttling_state = 0;
  bool priority_boost_disabled = false;
  std::u16string description;
};
// False with ERROR_INVALID_HANDLE for a handle that is not a thread.
bool GetThreadRecordForTesting(HANDLE thread, ThreadRecord* record);

}  // namespace win32

#endif  // WIN32_KERNEL32_THREADS_H_
