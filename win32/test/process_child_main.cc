// A child process for the process tests. Its first argument picks what it
// does:
//   exit <code>            ExitProcess(code); the code in decimal or 0x hex
//   sleep <ms> [code]      sleeps, then exits with the code (default 0)
//   cmdline                writes GetCommandLineW (UTF-16, no terminator)
//                          to the file named by $QUISK_TEST_OUTPUT
//   token                  writes "elevated=<0|1>" to $QUISK_TEST_OUTPUT
//   env <name>             writes the Windows variable's value (UTF-8)
//   trap                   ends with a breakpoint trap
//   mutex-hold <name>      takes the named mutex and exits holding it
//   handle <value>         exits with the exit code of the inherited
//                          process handle <value> (decimal), or 1000 + the
//                          last error when it cannot be read
// Any failure exits with 200.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/kernel32/command_line.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"

namespace {

bool WriteOutput(const void* data, size_t size) {
  const char* path = getenv("QUISK_TEST_OUTPUT");
  if (!path) return false;
  FILE* file = fopen(path, "wb");
  if (!file) return false;
  const bool ok = fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

win32::UINT Number(const char* text) {
  return static_cast<win32::UINT>(strtoul(text, nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 200;
  const std::string command = argv[1];
  if (command == "exit" && argc == 3) win32::ExitProcess(Number(argv[2]));
  if (command == "sleep" && argc >= 3) {
    win32::Sleep(Number(argv[2]));
    win32::ExitProcess(argc > 3 ? Number(argv[3]) : 0);
  }
  if (command == "cmdline") {
    const std::u16string text = win32::GetCommandLineW();
    return WriteOutput(text.data(), text.size() * sizeof(char16_t)) ? 0 : 200;
  }
  if (command == "token") {
    const std::string text = std::string("elevated=") +
                             (win32::IsCurrentProcessElevated() ? "1" : "0");
    return WriteOutput(text.data(), text.size()) ? 0 : 200;
  }
  if (command == "env" && argc == 3) {
    char16_t buffer[4096];
    const std::u16string name = win32::Utf8ToUtf16(argv[2]);
    const win32::DWORD length =
        win32::GetEnvironmentVariableW(name.c_str(), buffer, 4096);
    const std::string value = win32::Utf16ToUtf8(
        std::u16string_view(buffer, length < 4096 ? length : 0));
    return WriteOutput(value.data(), value.size()) ? 0 : 200;
  }
  if (command == "trap") __asm__ volatile("int3");
  if (command == "mutex-hold" && argc == 3) {
    const std::u16string name = win32::Utf8ToUtf16(argv[2]);
    win32::HANDLE mutex =
        win32::CreateMutexW(nullptr, win32::FALSE, name.c_str());
    if (!mutex ||
        win32::WaitForSingleObject(mutex, 5000) != win32::WAIT_OBJECT_0) {
      return 200;
    }
    _Exit(0);  // still owning it
  }
  if (command == "handle" && argc == 3) {
    win32::HANDLE process =
        reinterpret_cast<win32::HANDLE>(strtoull(argv[2], nullptr, 10));
    if (win32::WaitForSingleObject(process, 10000) != win32::WAIT_OBJECT_0) {
      win32::ExitProcess(1000 + win32::GetLastError());
    }
    win32::DWORD code = 0;
    if (!win32::GetExitCodeProcess(process, &code)) {
      win32::ExitProcess(1000 + win32::GetLastError());
    }
    win32::ExitProcess(code);
  }
  return 200;
}
