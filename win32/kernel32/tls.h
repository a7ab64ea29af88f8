// Thread-local storage indexes, and the executable's thread-exit callbacks.
#ifndef WIN32_KERNEL32_TLS_H_
#define WIN32_KERNEL32_TLS_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
// The platform's limit on indexes per process.
inline constexpr DWORD kTlsIndexCount = 1088;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// TLS_OUT_OF_INDEXES (ERROR_NO_MORE_ITEMS) when all are taken. A new index
// reads null on every thread.
DWORD TlsAlloc();
// Frees the index and clears its value on every thread.
BOOL TlsFree(DWORD index);
// Sets the last error to ERROR_SUCCESS, so that a stored null can be told
// from a failure (ERROR_INVALID_PARAMETER for an index out of range).
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);

// An executable's TLS callback: the platform calls it with DLL_THREAD_DETACH
// on a thread that ends and with DLL_PROCESS_DETACH on the thread that ends
// the process.
using PIMAGE_TLS_CALLBACK = void (*)(void* module, DWORD reason,
                                     void* reserved);

// Registers |callback| as the program's TLS callback (the stand-in for the
// executable's TLS directory). Callbacks run in registration order: at the
// exit of every thread that used platform per-thread state (a TLS value, a
// handle of its own thread, any thread started by CreateThread), and at
// process exit. A thread that never touched the platform has nothing to
// clean up and is not called back.
void RegisterTlsCallback(PIMAGE_TLS_CALLBACK callback);

// For the stand-in itself: runs |function|(|argument|) when the current
// thread ends, after the TLS callbacks.
void AtCurrentThreadExit(void (*function)(void*), void* argument);

}  // namespace win32

#endif  // WIN32_KERNEL32_TLS_H_
