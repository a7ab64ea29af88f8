// The process's command-line text.
//
// A process started by the stand-in's CreateProcessW receives its parent's
// exact text in the environment setting WIN32_COMMAND_LINE (read and removed
// when the process starts, so it never leaks to grandchildren). A process
// started from a Linux shell gets a text rebuilt from argv with the
// platform's quoting rules, its program named by its Windows-form path.
#ifndef WIN32_KERNEL32_COMMAND_LINE_H_
#define WIN32_KERNEL32_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr char kCommandLineVariable[] = "WIN32_COMMAND_LINE";

// The process's command-line text; valid for the life of the process.
LPCWSTR GetCommandLineW();

// Replaces the process's command-line text (tests only).
void SetCommandLineForTesting(std::u16string_view text);

}  // namespace win32

#endif  // WIN32_KERNEL32_COMMAND_LINE_H_
