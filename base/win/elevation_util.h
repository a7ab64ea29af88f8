// Starting a process without the elevation of the calling installer: with
// the token of the desktop shell's process, which runs as the same user but
// limited.
#ifndef BASE_WIN_ELEVATION_UTIL_H_
#define BASE_WIN_ELEVATION_UTIL_H_

#include <optional>
#include <variant>

#include "base/process/process.h"
#include "base/process/process_handle.h"
#include "win32/types.h"

namespace base {

class CommandLine;

namespace win {

// The started process, or the Win32 error that stopped the launch.
using ProcessOrError = std::variant<Process, win32::DWORD>;

// Launches |command_line| de-elevated. A caller that is not an
// administrator, or whose shell's token is not split (no user account
// control), launches it as an ordinary child that may take the foreground.
// |shell_pid| names the shell's process; without it, the owner of the shell
// window. ERROR_ACCESS_DENIED when there is no shell, or when the shell
// runs above medium integrity (its token would not de-elevate anything).
ProcessOrError RunDeElevated(const CommandLine& command_line,
                             std::optional<ProcessId> shell_pid = std::nullopt);

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_ELEVATION_UTIL_H_
