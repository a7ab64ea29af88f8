#include "win32/kernel32/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/kernel32/module.h"
#include "win32/machine/text.h"
#include "win32/shell32/command_line_to_argv.h"

namespace win32 {

namespace {

struct StartupArguments {
  std::vector<std::string> argv;
  bool has_text = false;
  std::string text;  // UTF-8 form of the parent's text
};

StartupArguments& Startup() {
  static StartupArguments* startup = new StartupArguments;
  return *startup;
}

// Runs before main with the process's own arguments: keeps argv and takes
// the text that our CreateProcessW passed, so it never reaches children.
void CaptureStartupArguments(int argc, char** argv, char**) {
  StartupArguments& startup = Startup();
  for (int i = 0; i < argc; ++i) startup.argv.emplace_back(argv[i]);
  if (const char* text = getenv(kCommandLineVariable)) {
    startup.has_text = true;
    startup.text = text;
    unsetenv(kCommandLineVariable);
  }
}

__attribute__((section(".init_array"), used)) void (*const
    g_capture_startup_arguments)(int, char**, char**) =
    &CaptureStartupArguments;

std::mutex g_lock;
std::u16string* g_command_line = nullptr;

std::u16string BuildFromArgv() {
  const StartupArguments& startup = Startup();
  std::u16string text;
  std::u16string program = GetModuleFileNameForProcess();
  text = QuoteArgument(program);
  for (size_t i = 1; i < startup.argv.size(); ++i) {
    text.push_back(u' ');
    text += QuoteArgument(Utf8ToUtf16(startup.argv[i]));
  }
  return text;
}

}  // namespace

LPCWSTR GetCommandLineW() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_command_line) {
    const StartupArguments& startup = Startup();
    g_command_line = new std::u16string(
        startup.has_text ? Utf8ToUtf16(startup.text) : BuildFromArgv());
  }
  return g_command_line->c_str();
}

void SetCommandLineForTesting(std::u16string_view text) {
  std::lock_guard<std::mutex> guard(g_lock);
  // The old text stays alive, and reachable: callers may still hold its
  // pointer.
  static auto* const retired = new std::vector<std::u16string*>;
  if (g_command_line) retired->push_back(g_command_line);
  g_command_line = new std::u16string(text);
}

}  // namespace win32
