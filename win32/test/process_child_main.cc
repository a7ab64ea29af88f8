// The child process of the process and launch tests, of this layer and the
// layers above. Its first argument picks what it does:
//   exit <code>            ExitProcess(code); the code in decimal or 0x hex
//   sleep <ms> [code]      sleeps, then exits with the code (default 0)
//   report <Windows path> <item>...
//                          writes one line "<item>=<answer>" per item to
//                          the file, then exits with 0:
//     cwd                  the current directory
//     env:<name>           the variable's value, or "<unset>"
//     elevated             1 when the token is elevated, else 0
//     handle:<value>       1 when the handle value (decimal) is open here
//     startup              "<dwFlags>;<wShowWindow>;<desktop or <none>>"
//   print <text>           writes the text to standard output, exits with 0
//   cmdline                writes GetCommandLineW (UTF-16, no terminator)
//                          to the file named by $QUISK_TEST_OUTPUT
//   token                  writes "elevated=<0|1>" to $QUISK_TEST_OUTPUT
//   env <name>             writes the Windows variable's value (UTF-8)
//   trap                   ends with a breakpoint trap
//   mutex-hold <name>      takes the named mutex and exits holding it
//   handle <value>         exits with the exit code of the inherited
//                          process handle <value> (decimal), or 1000 + the
//                          last error when it cannot be read
//   event-set <value>      sets the inherited event handle <value>
//                          (decimal) and exits with 0, or 1000 + the last
//                          error
//   fds                    writes one line "<fd> <device> <inode>" per open
//                          descriptor to $QUISK_TEST_OUTPUT
//   reg-set <key> <name>   sets the REG_DWORD value 1 under the key of
//                          HKEY_CURRENT_USER (made when missing)
// Any failure exits with 200.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "win32/advapi32/registry.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/path_mapping.h"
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

std::string Answer(const std::string& item) {
  if (item == "cwd") {
    char16_t buffer[1024];
    const win32::DWORD length = win32::GetCurrentDirectoryW(1024, buffer);
    return win32::Utf16ToUtf8(std::u16string_view(buffer, length));
  }
  if (item.rfind("env:", 0) == 0) {
    const std::u16string name = win32::Utf8ToUtf16(item.substr(4));
    char16_t buffer[4096];
    const win32::DWORD length =
        win32::GetEnvironmentVariableW(name.c_str(), buffer, 4096);
    if (length == 0 || length >= 4096) return "<unset>";
    return win32::Utf16ToUtf8(std::u16string_view(buffer, length));
  }
  if (item == "elevated") return win32::IsCurrentProcessElevated() ? "1" : "0";
  if (item.rfind("handle:", 0) == 0) {
    auto handle = reinterpret_cast<win32::HANDLE>(
        strtoull(item.c_str() + 7, nullptr, 10));
    win32::DWORD flags = 0;
    return win32::GetHandleInformation(handle, &flags) ? "1" : "0";
  }
  if (item == "startup") {
    win32::STARTUPINFOW info;
    win32::GetStartupInfoW(&info);
    return std::to_string(info.dwFlags) + ";" +
           std::to_string(info.wShowWindow) + ";" +
           (info.lpDesktop ? win32::Utf16ToUtf8(info.lpDesktop) : "<none>");
  }
  return "<unknown>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 200;
  const std::string command = argv[1];
  if (command == "exit" && argc == 3) win32::ExitProcess(Number(argv[2]));
  if (command == "reg-set" && argc == 4) {
    win32::HKEY key = nullptr;
    const std::u16string path = win32::Utf8ToUtf16(argv[2]);
    const std::u16string name = win32::Utf8ToUtf16(argv[3]);
    if (win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, path.c_str(), 0,
                               nullptr, 0, win32::KEY_SET_VALUE, nullptr, &key,
                               nullptr) != 0) {
      return 200;
    }
    const win32::DWORD one = 1;
    const long result = win32::RegSetValueExW(
        key, name.c_str(), 0, win32::REG_DWORD,
        reinterpret_cast<const win32::BYTE*>(&one), sizeof(one));
    win32::RegCloseKey(key);
    return result == 0 ? 0 : 200;
  }
  if (command == "sleep" && argc >= 3) {
    win32::Sleep(Number(argv[2]));
    win32::ExitProcess(argc > 3 ? Number(argv[3]) : 0);
  }
  if (command == "report" && argc >= 3) {
    std::string text;
    for (int i = 3; i < argc; ++i) {
      text += std::string(argv[i]) + "=" + Answer(argv[i]) + "\n";
    }
    std::string host;
    if (!win32::ToHostPath(win32::Utf8ToUtf16(argv[2]), &host)) return 200;
    FILE* file = fopen(host.c_str(), "wb");
    if (!file) return 200;
    const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok ? 0 : 200;
  }
  if (command == "print" && argc == 3) {
    fputs(argv[2], stdout);
    return fflush(stdout) == 0 ? 0 : 200;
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
  if (command == "event-set" && argc == 3) {
    win32::HANDLE event =
        reinterpret_cast<win32::HANDLE>(strtoull(argv[2], nullptr, 10));
    if (!win32::SetEvent(event))
      win32::ExitProcess(1000 + win32::GetLastError());
    win32::ExitProcess(0);
  }
  if (command == "fds") {
    // Before anything of the platform layer opens descriptors of its own.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 200;
    std::string text;
    while (const dirent* entry = readdir(dir)) {
      const int fd = atoi(entry->d_name);
      struct stat st;
      if (entry->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0) {
        continue;
      }
      text += std::to_string(fd) + " " + std::to_string(st.st_dev) + " " +
              std::to_string(st.st_ino) + "\n";
    }
    closedir(dir);
    return WriteOutput(text.data(), text.size()) ? 0 : 200;
  }
  return 200;
}
