// Checks of conditions that must hold.
//
//   CHECK(condition);              // a breakpoint trap, no message at all
//   CHECK(condition, base::NotFatalUntil::M154) << "text";
//                                  // fatal from that milestone on; before
//                                  // it an ERROR line and a dump
//   CHECK_EQ(a, b) << "text";      // "Check failed: a == b (3 vs. 4). text"
//   CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE likewise; each also
//                                  // takes a milestone as its third argument
//   PCHECK(condition);             // appends the thread's last Win32 error
//   NOTREACHED();                  // "Check failed: false. ", fatal
//   NOTREACHED(base::NotFatalUntil::M154);
//
// The dump-only forms log at ERROR, leave a crash dump (at most one per place
// in 30 days) and go on:
//   DUMP_WILL_BE_CHECK(condition) << "text";
//   DUMP_WILL_BE_NOTREACHED() << "text";  // "NOTREACHED hit. text"
//
// DCHECK(condition) and DCHECK_EQ(a, b) ... are checks with a message in
// debug builds and compile to nothing else.
#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <ostream>

#include "base/immediate_crash.h"
#include "base/location.h"

namespace base {

// The milestone from which a check becomes fatal. Builds before it log the
// failure at ERROR and dump without crashing instead.
enum class NotFatalUntil : int {
  NoSpecifiedMilestoneInternal = -1,
  M150 = 150,
  M151 = 151,
  M152 = 152,
  M153 = 153,
  M154 = 154,
  M155 = 155,
  M156 = 156,
  M157 = 157,
  M158 = 158,
  M159 = 159,
  M160 = 160,
};

}  // namespace base

namespace logging {

// The milestone of this build: checks whose fatal milestone is at most this
// are fatal.
inline constexpr int kCurrentMilestone = 153;

class LogMessage;

// One failed check: holds the line being written and decides, when it goes
// away, between crashing and going on.
class CheckError {
 public:
  // "Check failed: <condition>. "; FATAL unless |fatal_milestone| lies
  // after this build's milestone.
  static CheckError Check(
      const char* condition, base::NotFatalUntil fatal_milestone,
      const base::Location& location = base::Location::Current());
  // "Check failed: <text>. " for a comparison; takes and frees |text|, made
  // by CreateCheckOpLogMessageString.
  static CheckError CheckOp(
      char* text, base::NotFatalUntil fatal_milestone,
      const base::Location& location = base::Location::Current());
  // ERROR "Check failed: <condition>. " with a dump.
  static CheckError DumpWillBeCheck(
      const char* condition,
      const base::Location& location = base::Location::Current());
  // "Check failed: false. "; FATAL unless |fatal_milestone| lies after this
  // build's milestone.
  static CheckError NotReachedWithMilestone(
      base::NotFatalUntil fatal_milestone,
      const base::Location& location = base::Location::Current());
  // ERROR "NOTREACHED hit. " with a dump.
  static CheckError NotReached(
      const base::Location& location = base::Location::Current());
  // FATAL "Check failed: . " followed by the thread's last Win32 error.
  static CheckError PCheck(
      const base::Location& location = base::Location::Current());

  CheckError(const CheckError&) = delete;
  CheckError& operator=(const CheckError&) = delete;
  // Writes the line; crashes when it was FATAL.
  ~CheckError();

  std::ostream& stream();

  // Writes the line and crashes, whatever its severity.
  [[noreturn]] void ResetAndCrash();
  // Replaces the held line (taking ownership); the old one is written.
  void ResetCheckLogMessage(LogMessage* log_message);

 protected:
  explicit CheckError(LogMessage* log_message);

  LogMessage* log_message_;  // owned
};

// The fatal forms without a milestone; the compiler knows they end the
// process.
class CheckNoreturnError : public CheckError {
 public:
  static CheckNoreturnError Check(
      const char* condition,
      const base::Location& location = base::Location::Current());
  static CheckNoreturnError CheckOp(
      char* text, const base::Location& location = base::Location::Current());
  static CheckNoreturnError PCheck(
      const base::Location& location = base::Location::Current());
  static CheckNoreturnError NotReached(
      const base::Location& location = base::Location::Current());

  [[noreturn]] ~CheckNoreturnError();

 private:
  using CheckError::CheckError;
};

// Appends a zero-terminated string to a check's stream.
void LogStreamAppendCString(std::ostream& stream, const char* text);

// Sets the crash key "Logging-FATAL_MILESTONE" to |milestone| in decimal;
// nothing for NoSpecifiedMilestoneInternal.
void SetFatalMilestoneCrashKey(base::NotFatalUntil milestone);

namespace internal {

// Swallows the stream expression of a check that holds.
struct CheckVoidify {
  void operator&(std::ostream&) {}
};

// Never written to: the text of a plain check is compiled but dropped.
extern std::ostream* const g_swallow_stream;

}  // namespace internal

}  // namespace logging

// Compiles the stream expression that follows without ever evaluating it.
#define LOGGING_EAT_CHECK_STREAM_PARAMS()      \
  true ? (void)0                               \
       : ::logging::internal::CheckVoidify() & \
             (*::logging::internal::g_swallow_stream)

#define LOGGING_CHECK_FUNCTION_IMPL(check_stream, condition) \
  switch (0)                                                 \
  case 0:                                                    \
  default:                                                   \
    if ((condition))                                         \
      [[likely]];                                            \
    else                                                     \
      (check_stream)

#define LOGGING_CHECK(condition)                               \
  __builtin_expect(!(condition), 0) ? ::base::ImmediateCrash() \
                                    : LOGGING_EAT_CHECK_STREAM_PARAMS()
#define LOGGING_CHECK_WITH_MILESTONE(condition, milestone) \
  LOGGING_CHECK_FUNCTION_IMPL(                             \
      ::logging::CheckError::Check(#condition, milestone).stream(), condition)

#define CHECK(condition, ...)                                         \
  LOGGING_CHECK##__VA_OPT__(_WITH_MILESTONE)(condition __VA_OPT__(, ) \
                                                 __VA_ARGS__)

#define PCHECK(condition)      \
  LOGGING_CHECK_FUNCTION_IMPL( \
      ::logging::CheckNoreturnError::PCheck().stream(), condition)

#define LOGGING_NOTREACHED() \
  ::logging::CheckNoreturnError::NotReached().stream()
#define LOGGING_NOTREACHED_WITH_MILESTONE(milestone) \
  ::logging::CheckError::NotReachedWithMilestone(milestone).stream()
#define NOTREACHED(...) \
  LOGGING_NOTREACHED##__VA_OPT__(_WITH_MILESTONE)(__VA_ARGS__)

#define DUMP_WILL_BE_CHECK(condition) \
  LOGGING_CHECK_FUNCTION_IMPL(        \
      ::logging::CheckError::DumpWillBeCheck(#condition).stream(), condition)
#define DUMP_WILL_BE_NOTREACHED() ::logging::CheckError::NotReached().stream()

#if defined(NDEBUG)
#define DCHECK_IS_ON() 0
#define DCHECK(condition)                                             \
  LOGGING_CHECK_FUNCTION_IMPL(*::logging::internal::g_swallow_stream, \
                              true || (condition))
#else
#define DCHECK_IS_ON() 1
#define DCHECK(condition)      \
  LOGGING_CHECK_FUNCTION_IMPL( \
      ::logging::CheckNoreturnError::Check(#condition).stream(), condition)
#endif

#include "base/check_op.h"

#endif  // BASE_CHECK_H_
