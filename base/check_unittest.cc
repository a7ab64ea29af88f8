/*
 * Exercises the check macros by capturing their output instead of letting it print. SetUp installs
 * a crash-key back end, sends log lines to CaptureLine, and sends dumps-without-crashing to
 * RecordDump, which takes a snapshot of three crash keys at dump time; Lines() and Dumps() collect
 * both. Death tests clear the handler so the fatal line reaches stderr for EXPECT_EXIT to match.
 * The cases cover which forms trap, which log at ERROR and dump, per-place dump throttling and the
 * operand text helpers.
 */
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "win32/kernel32/last_error.h"

namespace logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Function-local statics outlive every test; SetUp clears them, so each test sees only its own
// lines and dumps.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Returning true keeps the line from being written elsewhere, which the anchored pattern in
// AFatalCheckSetsItsCrashKeys depends on.
bool CaptureLine(int, const char*, int, size_t, const std::string& line) {
  Lines().push_back(line);
  return true;
}

// What the crash keys held while each dump was written.
struct DumpRecord {
  std::string check_message;
  std::string not_reached_message;
  std::string fatal_milestone;
};
std::vector<DumpRecord>& Dumps() {
  static std::vector<DumpRecord> dumps;
  return dumps;
}

// The keys are read while the dump is being written: afterwards they are cleared, as
// ALaterMilestoneLogsAtErrorAndDumps checks. An unset key reads as empty.
void RecordDump() {
  auto read = [](const char* name) {
    return base::debug::ReadCrashKeyValue(name).value_or("");
  };
  Dumps().push_back({read("Logging-DUMP_WILL_BE_CHECK_MESSAGE"),
                     read("Logging-NOTREACHED_MESSAGE"),
                     read("Logging-FATAL_MILESTONE")});
}

// The crash keys are created on their first use, so the back end comes
// first; lines go to the capturing handler.
class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    base::debug::CreateCrashKeyBackend();
    base::debug::SetDumpWithoutCrashingFunction(&RecordDump);
    base::debug::ResetDumpWithoutCrashingForTesting(nullptr);
    ResetLoggingForTesting();
    SetLogMessageHandler(&CaptureLine);
    Lines().clear();
    Dumps().clear();
  }
  // Unhooks the dump function and the crash-key back end so nothing later calls into this test's
  // hooks.
  void TearDown() override {
    ResetLoggingForTesting();
    base::debug::SetDumpWithoutCrashingFunction(nullptr);
    base::debug::InstallCrashKeyBackend(nullptr);
  }
};

using CheckDeathTest = CheckTest;

// ---- Fatal forms

TEST_F(CheckDeathTest, ThePlainCheckTrapsWithoutAMessage) {
  // A plain CHECK traps with no "Check failed" line, and text streamed after it never appears.
  int a = 3, b = 4;
  EXPECT_EXIT(CHECK(a == b) << "dropped text", testing::KilledBySignal(SIGTRAP),
              Not(HasSubstr("dropped text")));
  EXPECT_EXIT(CHECK(a == b), testing::KilledBySignal(SIGTRAP),
              Not(HasSubstr("Check failed")));
}

TEST_F(CheckDeathTest, FatalFormsWriteTheirLineThenTrap) {
  // A null handler sends lines to stderr, where EXPECT_EXIT matches them against the pattern.
  SetLogMessageHandler(nullptr);
  int a = 3, b = 4;
  // The line is the operand text from CreateCheckOpLogMessageString, then ". " and the streamed
  // text; with nothing streamed it ends in ". ".
  EXPECT_EXIT(CHECK_EQ(a, b) << "extra", testing::KilledBySignal(SIGTRAP),
              "FATAL:base/check_unittest.cc:[0-9]+\\] Check failed: a == b "
              "\\(3 vs. 4\\). extra\n");
  EXPECT_EXIT(CHECK_LT(b, a), testing::KilledBySignal(SIGTRAP),
              "Check failed: b < a \\(4 vs. 3\\). \n");
  EXPECT_EXIT(NOTREACHED() << "why", testing::KilledBySignal(SIGTRAP),
              "FATAL:base/check_unittest.cc:[0-9]+\\] Check failed: false. "
              "why\n");
  // M153 already traps and writes the same FATAL line as a check without a milestone, while M154
  // in the next group only logs.
  EXPECT_EXIT(CHECK(a == b, base::NotFatalUntil::M153) << "now",
              testing::KilledBySignal(SIGTRAP),
              "FATAL:base/check_unittest.cc:[0-9]+\\] Check failed: a == b. "
              "now\n");
  EXPECT_EXIT(NOTREACHED(base::NotFatalUntil::M150),
              testing::KilledBySignal(SIGTRAP), "Check failed: false. \n");
  EXPECT_EXIT(CHECK_NE(a, 3, base::NotFatalUntil::M153),
              testing::KilledBySignal(SIGTRAP),
              "Check failed: a != 3 \\(3 vs. 3\\). \n");
}

TEST_F(CheckDeathTest, PCheckAppendsTheLastError) {
  SetLogMessageHandler(nullptr);
  // The last error is set inside the child, just before PCHECK, whose line appends ": ", the
  // system message for 5, and the code in hex.
  EXPECT_EXIT(
      {
        win32::SetLastError(5);
        PCHECK(false) << "deleting";
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL:base/check_unittest.cc:[0-9]+\\] Check failed: . deleting: "
      "Access is denied. \\(0x5\\)\n");
}

// Shows the fatal crash keys as a crash handler would read them.
bool ReportFatalKeys(int, const char*, int, size_t, const std::string&) {
  // Runs in the dying child as its log handler and writes straight to stderr; a milestone key that
  // was never set shows as "(unset)".
  const std::string report =
      "LOG_FATAL=" + base::debug::ReadCrashKeyValue("LOG_FATAL").value_or("") +
      "|MILESTONE=" +
      base::debug::ReadCrashKeyValue("Logging-FATAL_MILESTONE")
          .value_or("(unset)") +
      "|";
  (void)!write(STDERR_FILENO, report.data(), report.size());
  return true;
}

// The handler is installed inside the block, so only the child has it. LOG_FATAL holds the file's
// base name, the line and the message; the milestone key holds just the number.
TEST_F(CheckDeathTest, AFatalCheckSetsItsCrashKeys) {
  EXPECT_EXIT(
      {
        SetLogMessageHandler(&ReportFatalKeys);
        CHECK(1 + 1 == 3, base::NotFatalUntil::M152) << "math";
      },
      testing::KilledBySignal(SIGTRAP),
      "^LOG_FATAL=check_unittest.cc:[0-9]+: Check failed: 1 \\+ 1 == 3. "
      "math\n\\|MILESTONE=152\\|$");
  // Without a milestone the milestone key stays unset.
  EXPECT_EXIT(
      {
        SetLogMessageHandler(&ReportFatalKeys);
        CHECK_EQ(1, 2);
      },
      testing::KilledBySignal(SIGTRAP), "\\|MILESTONE=\\(unset\\)\\|$");
}

// ---- Forms that go on

TEST_F(CheckTest, PassingChecksEvaluateTheirConditionOnceAndNoText) {
  // Passing checks evaluate each condition exactly once and skip the streamed expressions, so
  // evaluated reaches 5 (DCHECK_GE takes constants) and streamed stays 0.
  int evaluated = 0;
  int streamed = 0;
  CHECK(++evaluated == 1) << ++streamed;
  CHECK_LT(++evaluated, 3) << ++streamed;
  CHECK(++evaluated == 3, base::NotFatalUntil::M154) << ++streamed;
  PCHECK(++evaluated == 4) << ++streamed;
  DUMP_WILL_BE_CHECK(++evaluated == 5) << ++streamed;
  DCHECK_GE(2, 2) << ++streamed;
  EXPECT_EQ(evaluated, 5);
  EXPECT_EQ(streamed, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CheckTest, ALaterMilestoneLogsAtErrorAndDumps) {
  // __LINE__ + 1 is the line of the CHECK that follows, which both the log line and the crash key
  // name.
  const int line = __LINE__ + 1;
  CHECK(2 < 1, base::NotFatalUntil::M154) << "not yet fatal";
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr(":ERROR:base/check_unittest.cc:" +
                                    std::to_string(line) +
                                    "] Check failed: 2 < 1. not yet fatal\n"));
  ASSERT_EQ(Dumps().size(), 1u);
  // During the dump the message key holds the line without its break.
  EXPECT_EQ(Dumps()[0].check_message,
            "check_unittest.cc:" + std::to_string(line) +
                ": Check failed: 2 < 1. not yet fatal");
  // The milestone sits in its own key as the bare number.
  EXPECT_EQ(Dumps()[0].fatal_milestone, "154");
  // Afterwards both keys are cleared.
  EXPECT_EQ(
      base::debug::ReadCrashKeyValue("Logging-DUMP_WILL_BE_CHECK_MESSAGE"), "");
  EXPECT_EQ(base::debug::ReadCrashKeyValue("Logging-FATAL_MILESTONE"), "");

  const int op_line = __LINE__ + 1;
  // The operand form at a later milestone also logs at ERROR with its operand text and dumps.
  CHECK_EQ(1, 2, base::NotFatalUntil::M155);
  NOTREACHED(base::NotFatalUntil::M160) << "later";
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_THAT(Lines()[1], HasSubstr(":ERROR:base/check_unittest.cc:" +
                                    std::to_string(op_line) +
                                    "] Check failed: 1 == 2 (1 vs. 2). \n"));
  EXPECT_THAT(Lines()[2], HasSubstr("] Check failed: false. later\n"));
  ASSERT_EQ(Dumps().size(), 3u);
  EXPECT_EQ(Dumps()[1].fatal_milestone, "155");
  // A NOTREACHED dump fills the NOTREACHED key rather than the check key, and still carries its
  // milestone.
  EXPECT_THAT(Dumps()[2].not_reached_message,
              HasSubstr(": Check failed: false. later"));
  EXPECT_EQ(Dumps()[2].fatal_milestone, "160");
}

TEST_F(CheckTest, DumpOnlyFormsLogAtErrorAndGoOn) {
  DUMP_WILL_BE_CHECK(1 > 2) << "odd";
  DUMP_WILL_BE_NOTREACHED() << "surprise";
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_THAT(Lines()[0], HasSubstr(":ERROR:base/check_unittest.cc:"));
  EXPECT_THAT(Lines()[0], HasSubstr("] Check failed: 1 > 2. odd\n"));
  EXPECT_THAT(Lines()[1], HasSubstr(":ERROR:base/check_unittest.cc:"));
  // DUMP_WILL_BE_NOTREACHED writes "NOTREACHED hit." instead of "Check failed: false.".
  EXPECT_THAT(Lines()[1], HasSubstr("] NOTREACHED hit. surprise\n"));
  ASSERT_EQ(Dumps().size(), 2u);
  EXPECT_THAT(Dumps()[0].check_message, HasSubstr("Check failed: 1 > 2. odd"));
  EXPECT_THAT(Dumps()[1].not_reached_message,
              HasSubstr("NOTREACHED hit. surprise"));
  // Neither has a milestone.
  EXPECT_EQ(Dumps()[0].fatal_milestone, "");
  EXPECT_EQ(Dumps()[1].fatal_milestone, "");
  EXPECT_EQ(
      base::debug::ReadCrashKeyValue("Logging-FATAL_MILESTONE").value_or(""),
      "");
}

// A place is a program counter: kept out of line so that every call hits
// the same one.
[[gnu::noinline]] void HitOnePlace(int i) { DUMP_WILL_BE_CHECK(i < 0) << i; }

// Dumps are throttled per call site. The injected clock starts at a default TimeTicks, and now is
// static so the captureless lambda can read it.
TEST_F(CheckTest, OneDumpPerPlaceWithinThirtyDays) {
  static base::TimeTicks now;
  base::debug::ResetDumpWithoutCrashingForTesting([] { return now; });
  constexpr base::TimeDelta kThirtyDays = base::Days(30);
  HitOnePlace(0);
  HitOnePlace(1);
  EXPECT_EQ(Lines().size(), 2u);
  // Both hits log, but only the first one dumps.
  EXPECT_EQ(Dumps().size(), 1u);
  // Another place dumps on its own.
  DUMP_WILL_BE_NOTREACHED();
  EXPECT_EQ(Dumps().size(), 2u);
  // One microsecond short of thirty days the place is still throttled; at exactly thirty days it
  // dumps again.
  now += kThirtyDays - base::Microseconds(1);
  HitOnePlace(2);
  EXPECT_EQ(Dumps().size(), 2u);
  now += base::Microseconds(1);
  HitOnePlace(3);
  EXPECT_EQ(Dumps().size(), 3u);
  // Every hit logged, five in all, whatever the throttling did.
  EXPECT_EQ(Lines().size(), 5u);
  base::debug::ResetDumpWithoutCrashingForTesting(nullptr);
}

// ---- Pieces

TEST_F(CheckTest, OperandTexts) {
  enum class Color { kRed = 2 };
  struct Case {
    // Each text is a heap string from new[], freed with delete[] in the loop below.
    char* text;
    const char* expected;
  } cases[] = {
      {internal::CheckOpValueStrOf(-5), "-5"},
      {internal::CheckOpValueStrOf(4000000000u), "4000000000"},
      {internal::CheckOpValueStrOf(uint64_t{18446744073709551615u}),
       "18446744073709551615"},
      {internal::CheckOpValueStrOf(size_t{7}), "7"},
      {internal::CheckOpValueStrOf(int64_t{-9000000000}), "-9000000000"},
      {internal::CheckOpValueStrOf(true), "1"},
      {internal::CheckOpValueStrOf(u'"'), "34"},
      {internal::CheckOpValueStrOf(Color::kRed), "2"},
      {internal::CheckOpValueStrOf(0.1), "0.1"},
      {internal::CheckOpValueStrOf(nullptr), "nullptr"},
      {internal::CheckOpValueStrOf(std::string("text")), "text"},
      {internal::CheckOpValueStrOf(std::string_view()), ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.text, c.expected);
    delete[] c.text;
  }
  // Plain ints select the int overload directly; the joined call frees both operand strings
  // itself, so only joined is deleted here.
  char* joined = CreateCheckOpLogMessageString("a == b", CheckOpValueStr(3),
                                               CheckOpValueStr(4));
  EXPECT_STREQ(joined, "a == b (3 vs. 4)");
  delete[] joined;
}

// ResetAndCrash writes the pending line at its own severity, ERROR for DUMP_WILL_BE_CHECK, before
// trapping.
TEST_F(CheckDeathTest, ResetAndCrashWritesTheLineFirst) {
  SetLogMessageHandler(nullptr);
  EXPECT_EXIT(
      {
        CheckError error = CheckError::DumpWillBeCheck("x");
        error.stream() << "replaced";
        error.ResetAndCrash();
      },
      testing::KilledBySignal(SIGTRAP), "ERROR:.*Check failed: x. replaced\n");
  // A null operand text traps at once with no line; the empty pattern matches any output.
  EXPECT_EXIT(CreateCheckOpLogMessageString("e", nullptr, CheckOpValueStr(1)),
              testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace logging
