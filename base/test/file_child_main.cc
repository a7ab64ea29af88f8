// A child process for the File tests (opens across processes). Usage:
//   base_file_child open <path> <flags>
//       opens the file as base::File with <flags> (hexadecimal) and exits
//       with 0, or with the File::Error's magnitude
//   base_file_child hold <path> <flags> <ready> <release>
//       opens the file, sets the named event <ready>, waits up to 20 s for
//       the named event <release>, then exits 0 (closing the file)
#include <cstdlib>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "win32/test/machine_access.h"

int main(int argc, char** argv) {
  if (argc < 4) return 99;
  const std::string command = argv[1];
  const base::FilePath path(win32::Utf8ToUtf16(argv[2]));
  const auto flags = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
  base::File file(path, flags);
  if (!file.IsValid()) return -file.error_details();
  if (command == "open") return 0;
  if (command != "hold" || argc != 6) return 99;
  win32::HANDLE release = win32::CreateEventW(
      nullptr, win32::TRUE, win32::FALSE, win32::Utf8ToUtf16(argv[5]).c_str());
  win32::HANDLE ready = win32::CreateEventW(
      nullptr, win32::TRUE, win32::FALSE, win32::Utf8ToUtf16(argv[4]).c_str());
  if (!release || !ready) return 98;
  win32::SetEvent(ready);
  win32::WaitForSingleObject(release, 20000);
  return 0;
}
