// Command strings from outside (the registry, a shell verb, another
// process): parsing must not fail, and the text written back parses to the
// same switches and arguments.
//
// Input: the command text as UTF-16LE units, cut at the first NUL as a
// platform string would be.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/command_line.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser asks the platform for its splitter library.
  fuzz::UseTemporaryMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  text.resize(std::min(text.size(), text.find(u'\0')));

  const base::CommandLine parsed = base::CommandLine::FromString(text);
  FUZZ_CHECK(!parsed.argv().empty());
  const std::u16string written = parsed.GetCommandLineString();
  const base::CommandLine again = base::CommandLine::FromString(written);
  FUZZ_CHECK(again.GetSwitches() == parsed.GetSwitches());
  FUZZ_CHECK(again.GetArgs() == parsed.GetArgs());
  // A file name never holds a quotation mark; any other program name comes
  // back as it was.
  if (parsed.GetProgram().value().find(u'"') == std::u16string::npos) {
    FUZZ_CHECK(again.GetProgram() == parsed.GetProgram());
  }
  // Writing is stable.
  FUZZ_CHECK(again.GetCommandLineString() == written);

  // The arguments text alone, behind a fixed program, gives the same too.
  const base::CommandLine behind = base::CommandLine::FromString(
      u"program.exe " + parsed.GetArgumentsString());
  FUZZ_CHECK(behind.GetSwitches() == parsed.GetSwitches());
  FUZZ_CHECK(behind.GetArgs() == parsed.GetArgs());
  return 0;
}
