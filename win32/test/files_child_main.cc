// A child process for the file tests. Usage:
//   win32_files_child open <path> <access> <share>
//       opens the file (OPEN_EXISTING) and exits 0, or 100 + the error's low
//       byte
//   win32_files_child hold <path> <access> <share> <ready> <release>
//       opens the file, sets the named event <ready>, waits up to 20 s for
//       the named event <release>, then exits 0 (closing the file)
// Access and share are hexadecimal.
#include <cstdlib>
#include <string>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/text.h"

namespace {

int Failure() { return 100 + (win32::GetLastError() & 0xFF); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string command = argv[1];
  const std::u16string path = win32::Utf8ToUtf16(argv[2]);
  const auto access = static_cast<win32::DWORD>(strtoul(argv[3], nullptr, 16));
  const auto share = static_cast<win32::DWORD>(strtoul(argv[4], nullptr, 16));
  win32::HANDLE file = win32::CreateFileW(path.c_str(), access, share, nullptr,
                                          win32::OPEN_EXISTING, 0, nullptr);
  if (file == win32::INVALID_HANDLE_VALUE) return Failure();
  if (command == "open") return 0;
  if (command != "hold" || argc != 7) return 2;
  const std::u16string ready = win32::Utf8ToUtf16(argv[5]);
  const std::u16string release = win32::Utf8ToUtf16(argv[6]);
  win32::HANDLE release_event =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, release.c_str());
  win32::HANDLE ready_event =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, ready.c_str());
  if (!release_event || !ready_event) return Failure();
  win32::SetEvent(ready_event);
  win32::WaitForSingleObject(release_event, 20000);
  win32::CloseHandle(file);
  return 0;
}
