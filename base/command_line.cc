#include "base/command_line.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/kernel32/local_memory.h"
#include "win32/kernel32/module.h"

namespace base {

namespace {

constexpr char16_t kSwitchTerminator[] = u"--";
constexpr char16_t kSwitchValueSeparator = u'=';
constexpr char16_t kSingleArgument[] = u"single-argument";
constexpr char16_t kDownlevelShellLibrary[] =
    u"api-ms-win-downlevel-shell32-l1-1-0.dll";

CommandLine* g_current_process_commandline = nullptr;

// The length of the switch prefix that |entry| begins with: "--", "-" or
// "/", in that order; 0 for none.
size_t GetSwitchPrefixLength(std::u16string_view entry) {
  if (entry.size() >= 2 && entry.starts_with(u"--")) return 2;
  if (entry.starts_with(u'-')) return 1;
  if (entry.starts_with(u'/')) return 1;
  return 0;
}

// Splits a switch entry into its name (prefix included, as written) and its
// value (present when there is an "="). False when |entry| is no switch.
bool IsSwitch(std::u16string_view entry, std::u16string* switch_string,
              std::u16string* switch_value, bool* has_value) {
  switch_string->clear();
  switch_value->clear();
  *has_value = false;
  const size_t prefix_length = GetSwitchPrefixLength(entry);
  if (prefix_length == 0 || prefix_length == entry.size()) return false;
  const size_t equals = entry.find(kSwitchValueSeparator);
  // The name is trimmed as an entry is, so that it reads back the same once
  // written without its "=".
  *switch_string =
      std::u16string(TrimWhitespace(entry.substr(0, equals), kTrimTrailing));
  if (equals != std::u16string_view::npos) {
    *has_value = true;
    *switch_value = std::u16string(entry.substr(equals + 1));
  }
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Where entry |index| of |text| ends as the platform's splitter reads it
// (entry 0 is the program, which has its own rule without escapes).
size_t EndOfSplitEntry(std::u16string_view text, size_t index) {
  const size_t n = text.size();
  size_t i = 0;
  if (i < n && text[i] == u'"') {
    ++i;
    while (i < n && text[i] != u'"') ++i;
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(text[i])) ++i;
  }
  for (size_t entry = 1; entry <= index; ++entry) {
    while (i < n && IsBlank(text[i])) ++i;
    bool in_quotes = false;
    while (i < n && (in_quotes || !IsBlank(text[i]))) {
      size_t backslashes = 0;
      while (i < n && text[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && text[i] == u'"') {
        if (backslashes % 2) {
          ++i;
        } else if (in_quotes && i + 1 < n && text[i + 1] == u'"') {
          i += 2;
        } else {
          in_quotes = !in_quotes;
          ++i;
        }
      } else if (i < n && (in_quotes || !IsBlank(text[i]))) {
        ++i;
      }
    }
  }
  return i;
}

// Queries and removals take the name the way the map stores it.
void CheckSwitchNameIsLowerCase(std::string_view switch_string) {
  CHECK(ToLowerASCII(switch_string) == switch_string)
      << "switch names are looked up in lower case: " << switch_string;
}

}  // namespace

std::u16string QuoteForCommandLineToArgvW(std::u16string_view arg) {
  if (arg.find_first_of(u" \t\"\\") == std::u16string_view::npos) {
    return std::u16string(arg);
  }
  std::u16string out(1, u'"');
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == u'\\') {
      // A run of backslashes is doubled only where the splitter would take
      // it as escaping what follows: a quotation mark, or the closing mark.
      const size_t end = arg.find_first_not_of(u'\\', i);
      const size_t run =
          (end == std::u16string_view::npos ? arg.size() : end) - i;
      const bool doubled = end == std::u16string_view::npos || arg[end] == u'"';
      out.append(doubled ? 2 * run : run, u'\\');
      i += run - 1;
    } else if (arg[i] == u'"') {
      out += u"\\\"";
    } else {
      out.push_back(arg[i]);
    }
  }
  out.push_back(u'"');
  return out;
}

CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1) {
  SetProgram(program);
}

CommandLine::CommandLine(const CommandLine& other) = default;
CommandLine& CommandLine::operator=(const CommandLine& other) = default;

CommandLine::CommandLine(CommandLine&& other) noexcept
    : raw_command_line_string_(other.raw_command_line_string_),
      has_single_argument_switch_(other.has_single_argument_switch_),
      argv_(std::move(other.argv_)),
      switches_(std::move(other.switches_)),
      begin_args_(other.begin_args_) {
  other.ResetToEmpty();
}

CommandLine& CommandLine::operator=(CommandLine&& other) noexcept {
  if (this == &other) return *this;
  argv_.clear();
  switches_.clear();
  raw_command_line_string_ = other.raw_command_line_string_;
  has_single_argument_switch_ = other.has_single_argument_switch_;
  argv_ = std::move(other.argv_);
  switches_ = std::move(other.switches_);
  begin_args_ = other.begin_args_;
  other.ResetToEmpty();
  return *this;
}

CommandLine::~CommandLine() = default;

void CommandLine::ResetToEmpty() {
  raw_command_line_string_ = StringViewType();
  has_single_argument_switch_ = false;
  argv_.assign(1, StringType());
  switches_.clear();
  begin_args_ = 1;
}

// static
CommandLine CommandLine::FromString(StringViewType command_line) {
  CommandLine cmd;
  cmd.ParseFromString(command_line);
  return cmd;
}

// static
bool CommandLine::Init(int, const char* const*) {
  if (g_current_process_commandline) return false;
  g_current_process_commandline = new CommandLine();
  const char16_t* text = win32::GetCommandLineW();
  CHECK(text);
  g_current_process_commandline->ParseFromString(text);
  return true;
}

// static
CommandLine* CommandLine::ForCurrentProcess() {
  return g_current_process_commandline;
}

// static
bool CommandLine::InitializedForCurrentProcess() {
  return g_current_process_commandline != nullptr;
}

// static
void CommandLine::ResetForTesting() {
  delete g_current_process_commandline;
  g_current_process_commandline = nullptr;
}

void CommandLine::ParseFromString(StringViewType command_line) {
  command_line = TrimWhitespace(command_line, kTrimAll);
  if (command_line.empty()) return;
  // The splitter wants a terminated string.
  const StringType text(command_line);
  raw_command_line_string_ = text;

  int num_args = 0;
  char16_t** args = nullptr;
  // The system directory only: a library of that name beside the program
  // must not be picked up.
  win32::HMODULE downlevel_shell = win32::LoadLibraryExW(
      kDownlevelShellLibrary, nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (downlevel_shell) {
    using SplitFunction = char16_t** (*)(const char16_t*, int*);
    auto split = reinterpret_cast<SplitFunction>(
        win32::GetProcAddress(downlevel_shell, "CommandLineToArgvW"));
    if (split) args = split(text.c_str(), &num_args);
  } else {
    args = win32::CommandLineToArgvW(text.c_str(), &num_args);
  }

  // A splitter that failed gives no entries.
  StringVector argv_vector;
  if (args) {
    for (int i = 0; i < num_args; ++i) {
      CHECK(args[i]);
      argv_vector.emplace_back(args[i]);
    }
  }
  InitFromArgv(argv_vector);
  raw_command_line_string_ = StringViewType();
  win32::LocalFree(args);
  if (downlevel_shell) win32::FreeLibrary(downlevel_shell);
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  argv_.assign(1, StringType());
  switches_.clear();
  begin_args_ = 1;
  SetProgram(argv.empty() ? FilePath() : FilePath(argv[0]));
  if (!argv.empty()) {
    AppendSwitchesAndArguments(StringVector(argv.begin() + 1, argv.end()));
  }
}

void CommandLine::AppendSwitchesAndArguments(const StringVector& argv) {
  const bool parsed_from_string = !raw_command_line_string_.empty();
  bool parse_switches = true;
  StringType switch_string;
  StringType switch_value;
  bool has_value = false;
  for (size_t index = 0; index < argv.size(); ++index) {
    const StringType arg(TrimWhitespace(argv[index], kTrimAll));
    parse_switches &= arg != kSwitchTerminator;
    if (parse_switches &&
        IsSwitch(arg, &switch_string, &switch_value, &has_value)) {
      // Switch names are stored in lower case, so this one is recognised in
      // any case: written back it must still take the rest.
      if (parsed_from_string &&
          IsSwitchWithKey(ToLowerASCII(switch_string), kSingleArgument)) {
        // |argv| follows the program in the split.
        ParseAsSingleArgument(index + 1);
        return;
      }
      AppendSwitchNative(WideToUTF8(switch_string), switch_value);
    } else {
      AppendArgNative(arg);
    }
  }
}

void CommandLine::ParseAsSingleArgument(size_t switch_entry) {
  argv_.resize(begin_args_);

  const StringViewType raw = raw_command_line_string_;
  const size_t start = raw.find_first_not_of(u' ');
  if (start == StringViewType::npos) return;
  CHECK(!argv_.empty());
  // The rest follows the entry that was recognised: the switch's text may
  // also appear earlier, inside another entry, or be spelt with quotation
  // marks that the split removed. The one unit after the entry (normally a
  // blank) separates it from the argument. The entry is found in the raw
  // text by the split's own rule, not from the program's stored length: a
  // quoted program loses its quotation marks and may lose blanks inside
  // them (`"p " --single-argument x`).
  const size_t arg_position = EndOfSplitEntry(raw, switch_entry) + 1;
  if (arg_position >= raw.size()) return;
  has_single_argument_switch_ = true;
  AppendArgNative(raw.substr(arg_position));
}

// static
bool CommandLine::IsSwitchWithKey(StringViewType entry, StringViewType key) {
  const size_t prefix_length = GetSwitchPrefixLength(entry);
  if (prefix_length == 0 || prefix_length == entry.size()) return false;
  const StringViewType name = entry.substr(prefix_length);
  return name.substr(0, name.find(kSwitchValueSeparator)) == key;
}

CommandLine::StringType CommandLine::GetCommandLineString() const {
  CHECK(!argv_.empty());
  // The program is split by its own rule: up to the first blank, or between
  // a pair of quotation marks with no escapes, so its backslashes go in as
  // they are. It holds no quotation mark (SetProgram drops them).
  const StringType& program = argv_[0];
  StringType string = program;
  if (program.find_first_of(u" \t\\") != StringType::npos) {
    string = u'"' + program + u'"';
  }
  const StringType params = GetArgumentsString();
  if (!params.empty()) {
    // Written as nothing, an empty program would leave the first switch or
    // argument to be read as the program.
    if (program.empty()) string = u"\"\"";
    string.push_back(u' ');
    string += params;
  }
  return string;
}

CommandLine::StringType CommandLine::GetArgumentsString() const {
  StringType params;
  if (argv_.size() < 2) return params;
  bool parse_switches = true;
  StringType switch_string;
  StringType switch_value;
  bool has_value = false;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const StringType& arg = argv_[i];
    parse_switches &= arg != kSwitchTerminator;
    if (i > 1) params.push_back(u' ');
    if (has_single_argument_switch_ && i >= begin_args_) {
      // The parse takes the raw rest after the switch and one separating
      // unit, so the argument goes back exactly as it is: written any other
      // way, a rest that looks like a switch would read back as one.
      params += kSwitchTerminator;
      params += kSingleArgument;
      params.push_back(u' ');
      params += arg;
    } else if (parse_switches &&
               IsSwitch(arg, &switch_string, &switch_value, &has_value)) {
      if (switch_string.find_first_of(u" \t\"") != StringType::npos) {
        // Written bare, such a name would split into several entries (and
        // one holding " -- " would end the switches early): the whole
        // entry goes in as one quoted token.
        params += QuoteForCommandLineToArgvW(arg);
        continue;
      }
      params += switch_string;
      if (has_value) {
        params.push_back(kSwitchValueSeparator);
        params += QuoteForCommandLineToArgvW(switch_value);
      }
    } else if (arg.empty()) {
      // Written as nothing, an empty argument would vanish in the split.
      params += u"\"\"";
    } else {
      params += QuoteForCommandLineToArgvW(arg);
    }
  }
  return params;
}

CommandLine::StringType CommandLine::GetCommandLineStringForShell() const {
  StringType string = GetCommandLineString();
  string.push_back(u' ');
  string += kSwitchTerminator;
  string += kSingleArgument;
  string += u" %1";
  return string;
}

FilePath CommandLine::GetProgram() const {
  CHECK(!argv_.empty());
  return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
  CHECK(!argv_.empty());
  // No file name holds a quotation mark, and the program's splitting rule
  // has no way to write one: kept, it would move where the program ends and
  // let the rest of the line split differently (even into switches).
  StringType name = program.value();
  std::erase(name, u'"');
  argv_[0] = StringType(TrimWhitespace(name, kTrimAll));
}

bool CommandLine::HasSwitch(std::string_view switch_string) const {
  CheckSwitchNameIsLowerCase(switch_string);
  return switches_.find(switch_string) != switches_.end();
}

bool CommandLine::HasSwitch(const char* switch_constant) const {
  CHECK(switch_constant);
  return HasSwitch(std::string_view(switch_constant));
}

std::string CommandLine::GetSwitchValueASCII(
    std::string_view switch_string) const {
  const StringType value = GetSwitchValueNative(switch_string);
  if (!IsStringASCII(value)) return std::string();
  return WideToUTF8(value);
}

FilePath CommandLine::GetSwitchValuePath(std::string_view switch_string) const {
  return FilePath(GetSwitchValueNative(switch_string));
}

CommandLine::StringType CommandLine::GetSwitchValueNative(
    std::string_view switch_string) const {
  CheckSwitchNameIsLowerCase(switch_string);
  const auto it = switches_.find(switch_string);
  return it == switches_.end() ? StringType() : it->second;
}

void CommandLine::AppendSwitch(std::string_view switch_string) {
  AppendSwitchNative(switch_string, StringViewType());
}

void CommandLine::AppendSwitchPath(std::string_view switch_string,
                                   const FilePath& path) {
  AppendSwitchNative(switch_string, path.value());
}

void CommandLine::AppendSwitchNative(std::string_view switch_string,
                                     StringViewType value) {
  const std::string switch_key = ToLowerASCII(switch_string);
  StringType combined_switch_string = UTF8ToWide(switch_key);
  const size_t prefix_length = GetSwitchPrefixLength(combined_switch_string);
  switches_.insert_or_assign(
      switch_key.substr(std::min(prefix_length, switch_key.size())),
      StringType(value));
  // The entry keeps the prefix it was written with; a bare name gets "--".
  if (prefix_length == 0) combined_switch_string.insert(0, kSwitchTerminator);
  // An empty name keeps its "=" even without a value: a bare "--" would read
  // back as the end of the switches, and a bare "-" as an argument.
  const bool empty_name = prefix_length >= switch_key.size();
  if (!value.empty() || empty_name) {
    combined_switch_string.push_back(kSwitchValueSeparator);
    combined_switch_string += value;
  }
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_++),
               std::move(combined_switch_string));
}

void CommandLine::AppendSwitchASCII(std::string_view switch_string,
                                    std::string_view value_string) {
  AppendSwitchNative(switch_string, UTF8ToWide(value_string));
}

void CommandLine::RemoveSwitch(std::string_view switch_string) {
  CheckSwitchNameIsLowerCase(switch_string);
  const StringType switch_key = UTF8ToWide(switch_string);
  const auto it = switches_.find(switch_string);
  if (it == switches_.end()) return;
  switches_.erase(it);

  CHECK_GT(begin_args_, 1u) << "the switch map and argv disagree";
  const auto first = argv_.begin() + 1;
  const auto last = argv_.begin() + static_cast<ptrdiff_t>(begin_args_);
  const auto kept = std::remove_if(first, last, [&](const StringType& entry) {
    return IsSwitchWithKey(entry, switch_key);
  });
  const size_t removed = static_cast<size_t>(last - kept);
  CHECK_GT(removed, 0u) << "the switch map and argv disagree";
  argv_.erase(kept, last);
  begin_args_ -= removed;
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + static_cast<ptrdiff_t>(begin_args_),
                      argv_.end());
}

void CommandLine::AppendArg(std::string_view value) {
  AppendArgNative(UTF8ToWide(value));
}

void CommandLine::AppendArgPath(const FilePath& value) {
  AppendArgNative(value.value());
}

void CommandLine::AppendArgNative(StringViewType value) {
  argv_.emplace_back(value);
}

void CommandLine::AppendArguments(const CommandLine& other,
                                  bool include_program) {
  if (include_program) SetProgram(other.GetProgram());
  AppendSwitchesAndArguments(
      StringVector(other.argv().begin() + 1, other.argv().end()));
}

}  // namespace base
