// The process's command-line text and the platform's argument splitter.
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

// Splits |command_line| by the platform's rules. Returns an array of
// |*count| strings in one block that the caller frees with LocalFree, or null
// with the last error set. An empty text yields the program's own path.
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count);

// The same rules, for callers inside the stand-in.
std::vector<std::u16string> SplitCommandLine(std::u16string_view text);

// Quotes one argument so that the splitter gives it back unchanged.
std::u16string QuoteArgument(std::u16string_view argument);

// Replaces the process's command-line text (tests only).
void SetCommandLineForTesting(std::u16string_view text);

}  // namespace win32

#endif  // WIN32_KERNEL32_COMMAND_LINE_H_
