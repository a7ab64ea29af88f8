// The helper that deletes a file some time after the set-up has ended:
//   delayed_delete.exe <delay in milliseconds> <file>
// The set-up starts it detached when a file it leaves behind (its own moved
// executable) cannot be scheduled for deletion at the next reboot.
#include <cstdint>
#include <string>
#include <vector>

#include "win32/kernel32/command_line.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/synch.h"
#include "win32/shell32/command_line_to_argv.h"

int main() {
  const std::vector<std::u16string> args =
      win32::SplitCommandLine(win32::GetCommandLineW());
  if (args.size() != 3 || args[1].empty() || args[1].size() > 10) return 2;
  uint64_t delay = 0;
  for (char16_t c : args[1]) {
    if (c < u'0' || c > u'9') return 2;
    delay = delay * 10 + (c - u'0');
  }
  if (delay > UINT32_MAX) return 2;
  win32::Sleep(static_cast<win32::DWORD>(delay));
  return win32::DeleteFileW(args[2].c_str()) ? 0 : 1;
}
