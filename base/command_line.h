// CommandLine: a program path, switches and plain arguments, parsed from the
// process's command-line text (or any command string) and written back as
// text that the platform's splitter turns into the same list again.
//
// A switch is "--", "-" or "/" followed by its name and an optional "=" and
// value; names are kept in lower case. An argument of two hyphens alone ends
// the switches and stays in the list as a plain argument. While text is being
// parsed, the switch "single-argument" takes the rest of the raw text,
// verbatim, as the only plain argument: shell registrations end with it so
// that whatever the shell puts in for %1 arrives in one piece.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
 public:
  using StringType = std::u16string;
  using StringViewType = std::u16string_view;
  using StringVector = std::vector<StringType>;
  // Switch names (lower case, without prefix) to values, ordered by bytes.
  using SwitchMap = std::map<std::string, StringType, std::less<>>;

  // No program (an empty argv[0]), no switches, no arguments.
  CommandLine();
  // Only a program.
  explicit CommandLine(const FilePath& program);
  CommandLine(const CommandLine& other);
  CommandLine& operator=(const CommandLine& other);
  // Moving leaves |other| as a fresh command line without a program.
  CommandLine(CommandLine&& other) noexcept;
  CommandLine& operator=(CommandLine&& other) noexcept;
  ~CommandLine();

  // A command line parsed from |command_line| (a command string read from
  // the registry, for instance).
  static CommandLine FromString(StringViewType command_line);

  // Creates the process-wide instance from the process's command-line text.
  // The arguments are ignored: the text is the platform's. Returns false,
  // doing nothing, when the instance exists already.
  static bool Init(int argc = 0, const char* const* argv = nullptr);
  // The process-wide instance, or null before Init.
  static CommandLine* ForCurrentProcess();
  static bool InitializedForCurrentProcess();
  // Forgets the process-wide instance so that a test can Init again. The old
  // instance stays allocated: callers may still hold it.
  static void ResetForTesting();

  // Replaces the contents with the parse of |command_line| (whitespace at
  // both ends ignored; text of only whitespace changes nothing).
  void ParseFromString(StringViewType command_line);
  // Replaces the contents with |argv|: the program first, then switches and
  // arguments.
  void InitFromArgv(const StringVector& argv);

  // The command line as text: the quoted program, then, when there is any,
  // one blank and the arguments text.
  StringType GetCommandLineString() const;
  // The switches and arguments as text, each quoted as needed: a switch's
  // value after its "=", or the whole switch when its name holds a blank,
  // tab or quotation mark. A parse of the text gives the same switches and
  // arguments again (entries trimmed, as every parse does).
  StringType GetArgumentsString() const;
  // GetCommandLineString() followed by " --single-argument %1", for shell
  // verbs whose %1 may hold blanks and quotation marks.
  StringType GetCommandLineStringForShell() const;

  FilePath GetProgram() const;
  // Stores |program| without quotation marks and with whitespace trimmed at
  // both ends.
  void SetProgram(const FilePath& program);

  // Switch queries take the name without prefix, in lower case (any other
  // case stops the process).
  bool HasSwitch(std::string_view switch_string) const;
  // Stops the process for a null name.
  bool HasSwitch(const char* switch_constant) const;
  // The value as 8-bit text; empty when absent or not ASCII.
  std::string GetSwitchValueASCII(std::string_view switch_string) const;
  FilePath GetSwitchValuePath(std::string_view switch_string) const;
  // Empty when absent.
  StringType GetSwitchValueNative(std::string_view switch_string) const;

  const SwitchMap& GetSwitches() const { return switches_; }

  // Appends a switch (name with or without prefix, any case: it is stored in
  // lower case) before the plain arguments. A repeated name keeps every
  // entry in argv; the last value wins in the switch map.
  void AppendSwitch(std::string_view switch_string);
  void AppendSwitchPath(std::string_view switch_string, const FilePath& path);
  void AppendSwitchNative(std::string_view switch_string, StringViewType value);
  void AppendSwitchASCII(std::string_view switch_string,
                         std::string_view value_string);

  // Removes every entry of the switch; the name is lower case as for the
  // queries.
  void RemoveSwitch(std::string_view switch_string);

  // The plain arguments, in order.
  StringVector GetArgs() const;

  // Appends a plain argument at the end.
  void AppendArg(std::string_view value);
  void AppendArgPath(const FilePath& value);
  void AppendArgNative(StringViewType value);

  // Appends |other|'s switches and arguments, parsed again by the same
  // rules; with |include_program| its program replaces this one.
  void AppendArguments(const CommandLine& other, bool include_program);

  // argv[0] is the program; then the switches as stored (prefix kept or
  // "--" added, name in lower case, "=value" when the value is not empty),
  // then the plain arguments.
  const StringVector& argv() const { return argv_; }

 private:
  // Sets every member to the state of a fresh command line.
  void ResetToEmpty();
  void AppendSwitchesAndArguments(const StringVector& argv);
  // Drops the plain arguments and takes the rest of the raw text after
  // entry |switch_entry| of its split (entry 0 is the program) as the only
  // one.
  void ParseAsSingleArgument(size_t switch_entry);
  static bool IsSwitchWithKey(StringViewType entry, StringViewType key);

  // The trimmed text under parse; empty outside ParseFromString.
  StringViewType raw_command_line_string_;
  bool has_single_argument_switch_ = false;
  StringVector argv_;
  SwitchMap switches_;
  // Index in argv_ of the first plain argument.
  size_t begin_args_ = 1;
};

// Quotes |arg| so that the platform's splitter gives it back unchanged: as
// is when it holds no blank, tab, quotation mark or backslash, otherwise in
// quotation marks with backslashes doubled where they precede a quotation
// mark or the end.
std::u16string QuoteForCommandLineToArgvW(std::u16string_view arg);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
