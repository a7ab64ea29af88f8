// The platform's splitting of a command-line text into arguments, and the
// quoting that makes an argument come back unchanged.
#ifndef WIN32_SHELL32_COMMAND_LINE_TO_ARGV_H_
#define WIN32_SHELL32_COMMAND_LINE_TO_ARGV_H_

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {

// Splits |command_line| by the platform's rules. Returns an array of
// |*count| strings in one block that the caller frees with LocalFree, or null
// with the last error set. An empty text yields the program's own path.
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count);

// The same rules, for callers inside the stand-in.
std::vector<std::u16string> SplitCommandLine(std::u16string_view text);

// Quotes one argument so that the splitter gives it back unchanged.
std::u16string QuoteArgument(std::u16string_view argument);

}  // namespace win32

#endif  // WIN32_SHELL32_COMMAND_LINE_TO_ARGV_H_
