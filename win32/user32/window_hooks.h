// Message hooks: procedures that a thread installs to see each message its
// queue hands out. Only thread hooks of kind WH_GETMESSAGE exist here, on the
// calling thread; the newest hook runs first and passes the message on with
// CallNextHookEx.
#ifndef WIN32_USER32_WINDOW_HOOKS_H_
#define WIN32_USER32_WINDOW_HOOKS_H_

#include "win32/types.h"
#include "win32/user32/window_messages.h"

namespace win32 {

struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);

inline constexpr int WH_GETMESSAGE = 3;
inline constexpr int HC_ACTION = 0;

inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;

// Installs |proc| for the thread |thread_id|, which must be the calling
// thread (0 with no module: ERROR_HOOK_NEEDS_HMOD; another thread:
// ERROR_INVALID_PARAMETER). Kinds other than WH_GETMESSAGE:
// ERROR_INVALID_HOOK_FILTER. An injected "SetWindowsHookExW" fault fails it.
HHOOK SetWindowsHookExW(int id, HOOKPROC proc, HINSTANCE module,
                        DWORD thread_id);
// ERROR_INVALID_HOOK_HANDLE for a hook that is not installed.
BOOL UnhookWindowsHookEx(HHOOK hook);
// Calls the hook installed before |hook| on this thread; 0 when there is
// none.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

// Runs the calling thread's WH_GETMESSAGE hooks for |msg|, which the queue is
// handing out (|removed|: taken from the queue). The message queue calls it.
void CallGetMessageHooks(UINT removed, MSG* msg);

}  // namespace win32

#endif  // WIN32_USER32_WINDOW_HOOKS_H_
