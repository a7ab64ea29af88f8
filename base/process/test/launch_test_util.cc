/*
 * Builds the command line for the launch tests' child program and parses the report files that
 * program writes.
 */
#include "base/process/test/launch_test_util.h"

#include <fstream>

#include "win32/test/machine_access.h"

namespace base::test {

std::u16string LaunchChildPath(const std::string& host_path) {
  return win32::ToWindowsPath(host_path);
}

std::u16string LaunchChildCommand(const std::string& host_path,
                                  const std::string& arguments) {
  // The path is quoted so that spaces in it stay within the program name.
  return u"\"" + LaunchChildPath(host_path) + u"\" " +
         win32::Utf8ToUtf16(arguments);
}

std::map<std::string, std::string> ReadReport(const std::string& host_path) {
  std::map<std::string, std::string> report;
  std::ifstream file(host_path);
  std::string line;
  // A file that cannot be opened reads no lines and gives an empty map.
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The line is split at the first '=', so an answer may contain '='. A repeated item keeps its
    // last answer.
    report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

}  // namespace base::test
