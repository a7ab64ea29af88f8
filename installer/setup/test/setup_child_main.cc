// Stands in for the set-up executable as the child that an install starts.
// It writes its command line (UTF-8) to a file in the folder named by
// $QUISK_SETUP_CHILD_DIR (a Windows path): "create-shortcuts.txt" for a
// shortcut child, "delete-old-versions.txt" for an old-version child,
// "other.txt" otherwise. A shortcut child exits with 73 (shortcuts
// created), any other with 0.
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/environment.h"

int main() {
  char16_t dir[1024] = {};
  const win32::DWORD length =
      win32::GetEnvironmentVariableW(u"QUISK_SETUP_CHILD_DIR", dir, 1024);
  if (length == 0 || length >= 1024) return 200;
  const std::u16string text = win32::GetCommandLineW();
  const base::CommandLine command_line = base::CommandLine::FromString(text);
  const char16_t* name = u"other.txt";
  int exit_code = 0;
  if (command_line.HasSwitch("create-shortcuts")) {
    name = u"create-shortcuts.txt";
    exit_code = 73;
  } else if (command_line.HasSwitch("delete-old-versions")) {
    name = u"delete-old-versions.txt";
  }
  const base::FilePath out = base::FilePath(dir).Append(name);
  if (!base::WriteFile(out, base::WideToUTF8(text))) return 201;
  return exit_code;
}
