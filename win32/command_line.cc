/*
 * Supplies the process command line as UTF-16 text, and splits and quotes arguments by the Windows
 * rules. A function listed in .init_array runs before main, keeps argv, and takes the parent's
 * text from the kCommandLineVariable environment variable, then unsets it. On its first call,
 * GetCommandLineW builds the string under g_lock, from that text when present and otherwise by
 * quoting the module file name and argv[1] onward. SetCommandLineForTesting replaces the string
 * but keeps the old ones, so returned pointers stay valid. CommandLineToArgvW packs the result of
 * SplitCommandLine into one LocalAlloc block that QuoteArgument's output parses back into.
 */
#include "win32/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32/errors.h"
#include "win32/last_error.h"
#include "win32/local_memory.h"
#include "win32/module.h"
#include "win32/text.h"

namespace win32 {

namespace {

struct StartupArguments {
  std::vector<std::string> argv;
  bool has_text = false;
  std::string text;  // UTF-8 form of the parent's text
};

StartupArguments& Startup() {
  // Built on first use and never destroyed, so it already exists when the .init_array function
  // runs before static constructors, and it outlives exit.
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

// The loader calls each .init_array entry with argc, argv and envp; "used" keeps this otherwise
// unreferenced pointer in the binary.
__attribute__((section(".init_array"),
               used)) void (*const g_capture_startup_arguments)(int, char**,
                                                                char**) =
    &CaptureStartupArguments;

std::mutex g_lock;
std::u16string* g_command_line = nullptr;

std::u16string BuildFromArgv() {
  const StartupArguments& startup = Startup();
  std::u16string text;
  // argv[0] is not used; the module's file name stands in its place.
  std::u16string program = GetModuleFileNameForProcess();
  text = QuoteArgument(program);
  for (size_t i = 1; i < startup.argv.size(); ++i) {
    text.push_back(u' ');
    text += QuoteArgument(Utf8ToUtf16(startup.argv[i]));
  }
  return text;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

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

std::vector<std::u16string> SplitCommandLine(std::u16string_view text) {
  std::vector<std::u16string> args;
  size_t i = 0;
  // The program name: up to the next blank, or between quotation marks;
  // backslashes are not special in it.
  std::u16string program;
  // A quoted program name runs to the next quotation mark, blanks included: "C:\a b\x.exe" -v
  // gives C:\a b\x.exe. A missing closing mark takes the rest of the text.
  if (i < text.size() && text[i] == u'"') {
    ++i;
    while (i < text.size() && text[i] != u'"') program.push_back(text[i++]);
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !IsBlank(text[i])) program.push_back(text[i++]);
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::u16string arg;
    bool in_quotes = false;
    // Inside quotes, blanks belong to the argument; outside quotes, a blank ends it.
    while (i < text.size() && (in_quotes || !IsBlank(text[i]))) {
      size_t backslashes = 0;
      while (i < text.size() && text[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < text.size() && text[i] == u'"') {
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2) {
          arg.push_back(u'"');
          ++i;
        } else if (in_quotes && i + 1 < text.size() && text[i + 1] == u'"') {
          // A doubled quotation mark inside quotes is one literal mark.
          arg.push_back(u'"');
          i += 2;
        } else {
          in_quotes = !in_quotes;
          ++i;
        }
      } else {
        // Backslashes that are not before a quotation mark are kept literally: a\\b stays a\\b.
        arg.append(backslashes, u'\\');
        // After a run of backslashes the text may end or reach a blank outside quotes; the outer
        // loop then ends the argument.
        if (i < text.size() && (in_quotes || !IsBlank(text[i]))) {
          arg.push_back(text[i++]);
        }
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  // Empty or null input yields just the program's file name, as one argument.
  if (!command_line || !*command_line) {
    args.push_back(GetModuleFileNameForProcess());
  } else {
    args = SplitCommandLine(command_line);
  }
  // One block: the pointer array with a null terminator, then every string with its NUL. For {"p",
  // "ab"} that is 3 pointers plus 5 characters of 2 bytes.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& arg : args) bytes += (arg.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) return nullptr;
  auto* strings = reinterpret_cast<char16_t*>(block + args.size() + 1);
  for (size_t n = 0; n < args.size(); ++n) {
    block[n] = strings;
    std::memcpy(strings, args[n].data(), args[n].size() * sizeof(char16_t));
    strings += args[n].size();
    *strings++ = 0;
  }
  block[args.size()] = nullptr;
  *count = static_cast<int>(args.size());
  return block;
}

std::u16string QuoteArgument(std::u16string_view argument) {
  // Non-empty text with no space, tab or quotation mark is returned as is; an empty argument
  // becomes "".
  if (!argument.empty() &&
      argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  for (size_t i = 0; i < argument.size();) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == u'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size() || argument[i] == u'"') {
      out.append(backslashes * 2, u'\\');
      if (i < argument.size()) {
        out += u"\\\"";
        ++i;
      }
    } else {
      out.append(backslashes, u'\\');
      out.push_back(argument[i++]);
    }
  }
  out.push_back(u'"');
  return out;
}

}  // namespace win32
