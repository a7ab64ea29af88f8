// The shell's "open" of an address (a settings page, a web address):
// nothing is started here; each call is kept in a per-process journal that
// tests read. Other files go to ShellExecuteExW.
#ifndef WIN32_SHELL32_SHELL_EXECUTE_URL_H_
#define WIN32_SHELL32_SHELL_EXECUTE_URL_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr int SW_SHOWNORMAL = 1;

// Returns a value above 32 on success, else an error number of 32 or less
// (SE_ERR_NOASSOC, 31, for an injected "ShellExecuteW" fault whose match is
// the file text).
HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file,
                        LPCWSTR parameters, LPCWSTR directory, int show);

struct ShellOpenRecord {
  std::u16string operation;
  std::u16string file;
};
std::vector<ShellOpenRecord> ShellOpenJournal();
void ClearShellOpenJournal();

}  // namespace win32

#endif  // WIN32_SHELL32_SHELL_EXECUTE_URL_H_
