// The set-up executable as the crash-reporting library's handler process:
// the process is annotated as the handler, the library gets the command
// line without the switches meant for this program, and every report it
// writes carries the stability report and the guarded-allocation crash
// analysis as user streams.
#ifndef INSTALLER_SETUP_RUN_AS_CRASH_HANDLER_H_
#define INSTALLER_SETUP_RUN_AS_CRASH_HANDLER_H_

#include <string>
#include <string_view>
#include <vector>

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

// Returns the handler main's result unchanged. `exe_dir` is accepted for
// the library's sake and not read. `process_type_switch` and
// `user_data_dir_switch` are switch names without hyphens.
int RunAsCrashHandler(const base::CommandLine& command_line,
                      const base::FilePath& exe_dir,
                      std::string_view process_type_switch,
                      std::string_view user_data_dir_switch);

// The arguments the handler main receives: `command_line`'s argument
// vector without the elements that begin with "--<switch>=" for either
// switch name (exact case) or with "/", in UTF-8.
std::vector<std::string>
CrashHandlerArguments(const base::CommandLine& command_line,
                      std::string_view process_type_switch,
                      std::string_view user_data_dir_switch);

}  // namespace installer

#endif  // INSTALLER_SETUP_RUN_AS_CRASH_HANDLER_H_
