/*
 * Runs the set-up executable as the crash-reporting library's handler: it turns on out-of-memory
 * termination and the abort hook, labels the process with its type, then calls the library's
 * handler main with a filtered, null-terminated argument array and two user stream sources.
 * CrashHandlerArguments does the filtering; RunAsCrashHandler owns the strings its char* array
 * points into.
 */
#include "installer/setup/run_as_crash_handler.h"

#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "components/stability_report/stability_report_stream_source.h"
#include "components/zvk_asan/crash_handler/crash_handler.h"
#include "deps/crashpad/client/crashpad_info.h"
#include "deps/crashpad/client/simple_string_dictionary.h"
#include "deps/crashpad/handler/handler_entry.h"
#include "deps/crashpad/minidump/user_stream_data_source.h"

namespace installer {

namespace {

// Marks the process as the handler in its own crash reports. The block is
// read out of the process by whatever reports on it, so it lives until
// the process ends; there is one per process.
void AnnotateProcessType(const std::string& process_type) {
  // Allocated once and never freed. A second call reuses the same dictionary and overwrites its
  // "ptype" value.
  static auto* const annotations = new crashpad::SimpleStringDictionary();
  annotations->SetKeyValue("ptype", process_type);
  crashpad::CrashpadInfo::GetCrashpadInfo()->set_simple_annotations(
      annotations);
}

}  // namespace

std::vector<std::string>
CrashHandlerArguments(const base::CommandLine& command_line,
                      std::string_view process_type_switch,
                      std::string_view user_data_dir_switch) {
  // The prefixes are built in UTF-16 to match the argv elements. For "type" the prefix is
  // "--type=", so "--type=crashpad-handler" is dropped, while "--TYPE=x" and a bare "--type" stay,
  // because starts_with is case-sensitive and needs the "=".
  const std::u16string type_prefix =
      u"--" + base::UTF8ToWide(process_type_switch) + u"=";
  const std::u16string user_data_prefix =
      u"--" + base::UTF8ToWide(user_data_dir_switch) + u"=";
  std::vector<std::string> arguments;
  for (const std::u16string& argument : command_line.argv()) {
    // An element starting with "/" is dropped wherever it stands, argv[0] included.
    if (argument.starts_with(type_prefix) ||
        argument.starts_with(user_data_prefix) || argument.starts_with(u"/")) {
      continue;
    }
    arguments.push_back(base::WideToUTF8(argument));
  }
  return arguments;
}

int RunAsCrashHandler(const base::CommandLine& command_line,
                      const base::FilePath& /*exe_dir*/,
                      std::string_view process_type_switch,
                      std::string_view user_data_dir_switch) {
  base::EnableTerminationOnOutOfMemory();
  logging::RegisterAbseilAbortHook();
  base::PlatformThread::SetName("CrashpadMainThread");

  const std::string process_type =
      command_line.GetSwitchValueASCII(process_type_switch);
  // A missing or empty value leaves the annotations untouched.
  if (!process_type.empty()) AnnotateProcessType(process_type);

  std::vector<std::string> arguments = CrashHandlerArguments(
      command_line, process_type_switch, user_data_dir_switch);
  std::vector<char*> argv;
  // One extra slot is kept for the trailing null. The pointers point into `arguments`, which must
  // not be resized or destroyed before HandlerMain returns.
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  crashpad::UserStreamDataSources sources;
  sources.push_back(
      std::make_unique<stability_report::StabilityReportStreamSource>());
  sources.push_back(
      std::make_unique<zvk_asan::GuardedAllocationCrashStreamSource>());

  // argc counts the real arguments only, not the trailing null.
  const int result = crashpad::HandlerMain(static_cast<int>(arguments.size()),
                                           argv.data(), &sources);
  // The sources go last first, as the library would drop them.
  while (!sources.empty()) sources.pop_back();
  return result;
}

}  // namespace installer
