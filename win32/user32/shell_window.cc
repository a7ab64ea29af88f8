#include "win32/user32/shell_window.h"

namespace win32 {

HWND GetShellWindow() { return nullptr; }

}  // namespace win32
