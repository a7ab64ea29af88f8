// The shell's launch of an executable, with the "runas" verb for an
// elevated start.
//
// The machine's answer to the elevation prompt comes from the environment
// setting WIN32_ELEVATION_PROMPT_ANSWER: "no" declines (the call fails with
// ERROR_CANCELLED), anything else or unset accepts. A caller that is
// already elevated is never asked.
#ifndef WIN32_SHELL32_SHELL_EXECUTE_H_
#define WIN32_SHELL32_SHELL_EXECUTE_H_

#include "win32/types.h"

namespace win32 {

inline constexpr char kElevationPromptAnswerVariable[] =
    "WIN32_ELEVATION_PROMPT_ANSWER";

inline constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
inline constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

// Starts lpFile (an executable, found as CreateProcessW finds its image)
// with lpParameters in lpDirectory. Verbs: none or "open" (the caller's
// token) and "runas" (the user's elevated token). With
// SEE_MASK_NOCLOSEPROCESS, hProcess receives the process handle. Errors:
// ERROR_CANCELLED (declined prompt), ERROR_NO_ASSOCIATION (another verb),
// ERROR_INVALID_PARAMETER (a bad structure), or the launch's error.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

}  // namespace win32

#endif  // WIN32_SHELL32_SHELL_EXECUTE_H_
