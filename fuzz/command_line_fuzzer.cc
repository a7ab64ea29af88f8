// Command strings from outside (the registry, a shell verb, another
// process): parsing must not fail, and the text written back parses to the
// same switches and arguments.
//
// Input: the command text as UTF-16LE units, cut at the first NUL as a
// platform string would be.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/debug/dump_without_crashing.h"
#include "base/strings/utf_string_conversions.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"

namespace {

// What the target saw, for the report of a broken property.
void Dump(const char* what, const base::CommandLine& command_line) {
  std::fprintf(stderr, "%s:\n", what);
  for (const std::u16string& entry : command_line.argv()) {
    std::fprintf(stderr, "  [%s]\n", base::WideToUTF8(entry).c_str());
  }
  for (const auto& [name, value] : command_line.GetSwitches()) {
    std::fprintf(stderr, "  switch [%s] = [%s]\n", name.c_str(),
                 base::WideToUTF8(value).c_str());
  }
}

// A check that is not fatal yet records a dump and goes on; in the parser
// it is a fault all the same, since the check becomes fatal one day.
void DumpIsAFinding() {
  std::fprintf(stderr, "a check failed without ending the process\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser asks the platform for its splitter library.
  fuzz::UseTemporaryMachine();
  base::debug::SetDumpWithoutCrashingFunction(&DumpIsAFinding);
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
  if (again.argv() != parsed.argv() ||
      again.GetSwitches() != parsed.GetSwitches()) {
    std::fprintf(stderr, "written: [%s]\n", base::WideToUTF8(written).c_str());
    Dump("parsed", parsed);
    Dump("written and parsed again", again);
  }
  FUZZ_CHECK(again.GetSwitches() == parsed.GetSwitches());
  FUZZ_CHECK(again.GetArgs() == parsed.GetArgs());
  FUZZ_CHECK(again.GetProgram() == parsed.GetProgram());
  // Writing is stable.
  FUZZ_CHECK(again.GetCommandLineString() == written);

  // The arguments text alone, behind a fixed program, gives the same too.
  const base::CommandLine behind = base::CommandLine::FromString(
      u"program.exe " + parsed.GetArgumentsString());
  FUZZ_CHECK(behind.GetSwitches() == parsed.GetSwitches());
  FUZZ_CHECK(behind.GetArgs() == parsed.GetArgs());
  return 0;
}
