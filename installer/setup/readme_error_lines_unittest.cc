// The README tells a user which ERROR lines the first per-user run of
// setup.exe prints, and that they are expected. The quote must stay the
// program's own: a message that changes, goes or comes changes the quote.
#include <stdio.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

// The placeholders the README writes for what changes from run to run and
// from build to build: the time of the line and the source line number.
constexpr char kTime[] = "<time>";
constexpr char kLine[] = "<line>";

// The quoted ERROR lines: the README's indented lines that start with a log
// prefix of severity ERROR.
std::vector<std::string> QuotedErrorLines() {
  std::ifstream readme(README_PATH);
  EXPECT_TRUE(readme.good()) << README_PATH;
  const std::string indent = "    [";
  std::vector<std::string> quoted;
  for (std::string line; std::getline(readme, line);) {
    const size_t prefix_end = line.find(']');
    if (line.rfind(indent, 0) == 0 && prefix_end != std::string::npos &&
        line.substr(0, prefix_end).find(":ERROR:") != std::string::npos) {
      quoted.push_back(line.substr(indent.size() - 1));
    }
  }
  return quoted;
}

// The ERROR lines that |command| prints on its standard error, with the time
// and the line number in the README's placeholders.
std::vector<std::string> PrintedErrorLines(const std::string& command,
                                           int* status) {
  FILE* output = popen((command + " 2>&1 >/dev/null").c_str(), "r");
  EXPECT_TRUE(output);
  if (!output) return {};
  std::string text;
  char buffer[4096];
  for (size_t read; (read = fread(buffer, 1, sizeof(buffer), output)) > 0;)
    text.append(buffer, read);
  *status = pclose(output);
  static const std::regex kErrorLine(
      R"(^\[[0-9]{4}/[0-9]{6}\.[0-9]{3}:ERROR:([^:\]]+):[0-9]+\] (.*)$)");
  std::vector<std::string> printed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kErrorLine)) {
      printed.push_back(std::string("[") + kTime + ":ERROR:" + match[1].str() +
                        ":" + kLine + "] " + match[2].str());
    }
  }
  return printed;
}

class ReadmeErrorLinesTest : public win32::test::MachineTest {};

TEST_F(ReadmeErrorLinesTest, AreWhatAFirstPerUserRunPrints) {
  const std::vector<std::string> quoted = QuotedErrorLines();
  ASSERT_FALSE(quoted.empty()) << "no ERROR line quoted in " << README_PATH;
  int status = -1;
  const std::vector<std::string> printed = PrintedErrorLines(
      std::string("'") + SETUP_EXE_PATH + "' --verbose-logging", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, quoted);
}

}  // namespace
}  // namespace installer
