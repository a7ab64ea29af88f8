// Foreground and active windows. The program has no windows of its own, so
// there is no active window; foreground grants are recorded for tests.
#ifndef WIN32_USER32_WINDOW_FOCUS_H_
#define WIN32_USER32_WINDOW_FOCUS_H_

#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD ASFW_ANY = 0xFFFFFFFF;

// The calling thread's active window: none here.
HWND GetActiveWindow();

// Lets process |pid| (ASFW_ANY: any process) take the foreground. The grant
// is recorded; ERROR_INVALID_PARAMETER for an id that names no process.
BOOL AllowSetForegroundWindow(DWORD pid);

// The ids granted so far by this process, oldest first.
std::vector<DWORD> ForegroundGrantsForTesting();
void ClearForegroundGrantsForTesting();

}  // namespace win32

#endif  // WIN32_USER32_WINDOW_FOCUS_H_
