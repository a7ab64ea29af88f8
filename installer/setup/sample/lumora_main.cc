// The sample browser that the set-up installs and starts. It does nothing a
// browser does: it records how it was started and exits with the code it is
// told to, so that an install, an update or an uninstall can be checked from
// outside.
//
// Each start appends one line to the record file:
//   <product version of this executable, or "-"> TAB <command line> LF
// The record file is the Windows path in the variable LUMORA_RECORD, or
// "%ProgramData%\Lumora Sample\launches.txt".
//
// The answers come from the variables below or, for starts that do not
// inherit the caller's environment (a de-elevated launch takes the shell's),
// from "%ProgramData%\Lumora Sample\answers.txt", one "key=value" a line;
// a variable wins over the file:
//   exit_code.<switch>   the exit code when the command line has <switch>
//                        (e.g. exit_code.uninstall=12); the first listed
//                        that matches wins
//   exit_code            the exit code otherwise (LUMORA_EXIT_CODE); 0 when
//                        neither is given
//   stay_ms              milliseconds to keep running before exiting
//                        (LUMORA_STAY_MS), so that a test can update a
//                        browser that is running
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/file_version_info.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/process_api.h"

namespace {

constexpr char16_t kSampleFolder[] = u"Lumora Sample";

base::FilePath SampleFolder(base::Environment& environment) {
  const std::string program_data =
      environment.GetVar("ProgramData").value_or("C:\\ProgramData");
  return base::FilePath::FromUTF8Unsafe(program_data).Append(kSampleFolder);
}

std::vector<std::pair<std::string, std::string>>
ReadAnswers(const base::FilePath& file) {
  std::vector<std::pair<std::string, std::string>> answers;
  std::string text;
  if (!base::ReadFileToStringWithMaxSize(file, &text, 64 * 1024)) {
    return answers;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      answers.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    start = end + 1;
  }
  return answers;
}

std::optional<uint32_t> ParseCode(const std::string& text) {
  uint32_t value = 0;
  if (!base::StringToUint(text, &value)) return std::nullopt;
  return value;
}

std::u16string OwnVersion() {
  char16_t buffer[1024];
  const win32::DWORD length =
      win32::GetModuleFileNameW(nullptr, buffer, std::size(buffer));
  if (length == 0 || length >= std::size(buffer)) return u"-";
  const std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(
          base::FilePath(std::u16string(buffer, length)));
  if (!info || info->product_version().empty()) return u"-";
  return info->product_version();
}

void Record(const base::FilePath& record_file, const std::u16string& line) {
  base::CreateDirectory(record_file.DirName());
  base::File file(record_file,
                  base::File::FLAG_OPEN_ALWAYS | base::File::FLAG_APPEND);
  if (!file.IsValid()) return;
  const std::string text = base::UTF16ToUTF8(line) + "\n";
  file.WriteAtCurrentPos(text.data(), static_cast<int>(text.size()));
}

}  // namespace

int main() {
  base::CommandLine::Init(0, nullptr);
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  const base::FilePath folder = SampleFolder(*environment);

  const std::optional<std::string> record_variable =
      environment->GetVar("LUMORA_RECORD");
  const base::FilePath record_file =
      record_variable ? base::FilePath::FromUTF8Unsafe(*record_variable)
                      : folder.Append(u"launches.txt");
  Record(record_file,
         OwnVersion() + u"\t" + command_line.GetCommandLineString());

  const auto answers = ReadAnswers(folder.Append(u"answers.txt"));
  std::optional<uint32_t> exit_code;
  std::optional<uint32_t> stay_ms;
  for (const auto& [key, value] : answers) {
    if (key == "stay_ms") {
      stay_ms = ParseCode(value);
    } else if (key.rfind("exit_code.", 0) == 0) {
      if (!exit_code && command_line.HasSwitch(key.substr(10))) {
        exit_code = ParseCode(value);
      }
    }
  }
  if (!exit_code) {
    for (const auto& [key, value] : answers) {
      if (key == "exit_code") exit_code = ParseCode(value);
    }
  }
  if (const auto variable = environment->GetVar("LUMORA_EXIT_CODE")) {
    exit_code = ParseCode(*variable);
  }
  if (const auto variable = environment->GetVar("LUMORA_STAY_MS")) {
    stay_ms = ParseCode(*variable);
  }

  if (stay_ms) {
    base::PlatformThread::Sleep(base::Milliseconds(*stay_ms));
  }
  // The code keeps all 32 bits for a parent of this machine.
  win32::ExitProcess(exit_code.value_or(0));
}
