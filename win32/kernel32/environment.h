// The process environment as the Windows program sees it: names without
// case, and the Windows variables (SystemRoot, ProgramFiles, LOCALAPPDATA,
// TEMP, ...) pointing into the machine. It starts as the host environment with
// those variables laid over it; the host's own variables stay untouched, so
// the stand-in can still start host programs.
#ifndef WIN32_KERNEL32_ENVIRONMENT_H_
#define WIN32_KERNEL32_ENVIRONMENT_H_

#include <string>
#include <utility>
#include <vector>

#include "win32/types.h"

namespace win32 {

// Copies the value of |name| into |buffer| of |size| units. Returns its
// length without the terminator; when it does not fit, the size needed with
// the terminator. 0 with ERROR_ENVVAR_NOT_FOUND when absent.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// Sets |name| to |value|; a null value removes it.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

// Replaces each %name% of |source| with the variable's value (unknown names
// stay as they are). Returns the units needed including the terminator;
// writes only when they fit in |size|.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination,
                                DWORD size);

// The whole environment as one block of "name=value\0" entries ending with an
// extra terminator, sorted without case. Free it with FreeEnvironmentStringsW.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);

// The environment as name/value pairs (for the stand-in's process launch).
std::vector<std::pair<std::u16string, std::u16string>> EnvironmentEntries();

// The Windows variables of the machine's interactive user.
std::vector<std::pair<std::u16string, std::u16string>> MachineVariables();

}  // namespace win32

#endif  // WIN32_KERNEL32_ENVIRONMENT_H_
