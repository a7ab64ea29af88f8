// Capturing the calling thread's return addresses.
#ifndef WIN32_KERNEL32_STACK_CAPTURE_H_
#define WIN32_KERNEL32_STACK_CAPTURE_H_

#include "win32/types.h"

namespace win32 {

// Writes up to |frames_to_capture| return addresses of the calling thread,
// after skipping |frames_to_skip| innermost frames, into |back_trace|.
// Returns the number written. |back_trace_hash| is not computed (set to 0).
WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture,
                              void** back_trace, DWORD* back_trace_hash);

}  // namespace win32

#endif  // WIN32_KERNEL32_STACK_CAPTURE_H_
