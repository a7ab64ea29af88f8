// A child process for the launch tests. Its arguments:
//   exit <code>              ends with the exit code (decimal or 0x hex)
//   sleep <ms> [code]        sleeps, then ends with the code (default 0)
//   report <Windows path> <item>...
//                            writes one line "<item>=<answer>" per item to
//                            the file, then ends with 0:
//     cwd                    the current directory
//     env:<name>             the variable's value, or "<unset>"
//     elevated               1 when the token is elevated, else 0
//     handle:<value>         1 when the handle value (decimal) is open here
//     startup                "<dwFlags>;<wShowWindow>;<desktop or <none>>"
//   print <text>             writes the text to standard output, ends with 0
// Any failure ends with 200.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/kernel32/environment.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

namespace {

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
  return 200;
}
