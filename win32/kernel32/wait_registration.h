// Waits that run a callback on another thread when an object is signalled
// (the thread pool's registered waits).
#ifndef WIN32_KERNEL32_WAIT_REGISTRATION_H_
#define WIN32_KERNEL32_WAIT_REGISTRATION_H_

#include "win32/types.h"

namespace win32 {

using WAITORTIMERCALLBACK = void (*)(void* context, BOOLEAN timed_out);

inline constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
inline constexpr ULONG WT_EXECUTEINWAITTHREAD = 0x00000004;
inline constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;

// Calls |callback| on a wait thread each time |object| is signalled (once
// with WT_EXECUTEONLYONCE), or with |timed_out| TRUE when |milliseconds|
// pass first. |*wait| receives the registration for UnregisterWaitEx.
BOOL RegisterWaitForSingleObject(HANDLE* wait, HANDLE object,
                                 WAITORTIMERCALLBACK callback, void* context,
                                 ULONG milliseconds, ULONG flags);

// Cancels the registration. |completion_event| INVALID_HANDLE_VALUE waits
// for a running callback to finish; an event is signalled once it has; null
// does not wait, and FALSE with ERROR_IO_PENDING tells that a callback was
// still running.
BOOL UnregisterWaitEx(HANDLE wait, HANDLE completion_event);

}  // namespace win32

#endif  // WIN32_KERNEL32_WAIT_REGISTRATION_H_
