// Giving a child that was started suspended memory and calls for its main
// thread before it runs: VirtualAllocEx, WriteProcessMemory and QueueUserAPC
// on a suspended child, which its main thread runs, in order, when
// ResumeThread lets it start.
//
// The child is another host process, so what is given to it travels with
// the go-ahead (win32/machine/start_record.h) and the child's start-up makes
// the memory and runs the calls: a program of ours does so when its main
// calls RunQueuedStartCalls first thing, as the machine's system programs
// (rundll32.exe) do. Only Sleep, DeleteFileW and ExitProcess of kernel32.dll
// can be queued to another process, within fixed bounds.
#ifndef WIN32_KERNEL32_START_CALLS_H_
#define WIN32_KERNEL32_START_CALLS_H_

#include "win32/types.h"

namespace win32 {

using PAPCFUNC = void (*)(ULONG_PTR parameter);

// Where the child finds what it was given: the number of a descriptor that
// holds it, set only for a child started suspended.
inline constexpr char kStartCallsVariable[] = "WIN32_START_CALLS";

// Reserves (and commits) |size| bytes in |process|: the current process
// (as VirtualAlloc), or a child started suspended that has not been
// resumed, whose memory is bounded (ERROR_NOT_ENOUGH_MEMORY past it). Any
// other process: ERROR_ACCESS_DENIED. |address| must be null there.
LPVOID VirtualAllocEx(HANDLE process, LPVOID address, SIZE_T size,
                      DWORD allocation_type, DWORD protect);

// Copies |size| bytes into memory of |process| that VirtualAllocEx gave
// (the current process: any writable memory). ERROR_PARTIAL_COPY when the
// range is not all inside one such allocation.
BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer,
                        SIZE_T size, SIZE_T* written);

// Queues |function| with |data| to |thread|: the main thread of a child
// started suspended that has not been resumed. |function| must be Sleep,
// DeleteFileW or ExitProcess as GetProcAddress gives them from
// kernel32.dll, DeleteFileW's |data| the address of a string in the child's
// memory. Nonzero on success; 0 with ERROR_INVALID_PARAMETER for another
// function or argument, ERROR_NOT_SUPPORTED for a thread of this process.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data);

// Runs, on the calling (main) thread, what the parent queued to this process
// before it resumed it; nothing when it queued nothing. Programs call it
// first in main.
void RunQueuedStartCalls();

}  // namespace win32

#endif  // WIN32_KERNEL32_START_CALLS_H_
