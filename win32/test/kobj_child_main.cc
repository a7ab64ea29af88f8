// A child process for the kernel-object tests. Usage:
//   win32_kobj_child signal <event name>     sets the named event
//   win32_kobj_child wait <event name> <ms>  exits 0 when the named event is
//                                            signalled in time, 1 otherwise
//   win32_kobj_child hold <event name>       creates the named event and
//                                            exits without closing it
// Any failure exits with 100 + the Win32 error's low byte.
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/text.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::u16string name = win32::Utf8ToUtf16(argv[2]);
  if (command == "signal") {
    win32::HANDLE event =
        win32::OpenEventW(win32::EVENT_MODIFY_STATE, win32::FALSE, name.c_str());
    if (!event || !win32::SetEvent(event)) {
      return 100 + (win32::GetLastError() & 0xFF);
    }
    win32::CloseHandle(event);
    return 0;
  }
  if (command == "wait" && argc == 4) {
    win32::HANDLE event =
        win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, name.c_str());
    if (!event) return 100 + (win32::GetLastError() & 0xFF);
    const win32::DWORD result = win32::WaitForSingleObject(
        event, static_cast<win32::DWORD>(strtoul(argv[3], nullptr, 10)));
    return result == win32::WAIT_OBJECT_0 ? 0 : 1;
  }
  if (command == "hold") {
    win32::HANDLE event =
        win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, name.c_str());
    if (!event) return 100 + (win32::GetLastError() & 0xFF);
    // Exits with the handle still open: the machine must reclaim it.
    _Exit(0);
  }
  return 2;
}
