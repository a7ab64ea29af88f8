/*
 * Builds the messages behind failed checks and decides their fate. Each factory creates a
 * LogMessage whose severity comes from the check's fatal milestone, streams a "Check failed"
 * prefix into it and hands ownership to a CheckError. The caller streams further text. When the
 * CheckError is destroyed it deletes the message, which first leaves a dump or sets the milestone
 * crash key and then writes the line. A FATAL line then ends the process, and a CheckNoreturnError
 * ends it whatever the severity.
 */
#include "base/check.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/time/time.h"

namespace logging {

namespace {

// Allocated once, on first use, and shared by every check; it holds only a decimal milestone.
base::debug::CrashKey* FatalMilestoneCrashKey() {
  static base::debug::CrashKey* const key = base::debug::AllocateCrashKey(
      "Logging-FATAL_MILESTONE", base::debug::CrashKeySize::Size32);
  return key;
}

bool IsFatal(base::NotFatalUntil fatal_milestone) {
  // M153 gives 153 <= 153, so it is fatal; M154 gives 154 > 153, so it is not.
  // NoSpecifiedMilestoneInternal is -1, so a check without a milestone is always fatal here.
  return static_cast<int>(fatal_milestone) <= kCurrentMilestone;
}

LogSeverity SeverityFor(base::NotFatalUntil fatal_milestone) {
  return IsFatal(fatal_milestone) ? LOGGING_FATAL : LOGGING_ERROR;
}

// A fatal line only marks its milestone: the crash that follows carries the
// line itself. Any other line is dumped with its text in |message_key|.
void DumpCheckMessageWithoutCrashing(base::debug::CrashKey* message_key,
                                     const LogMessage& message,
                                     const base::Location& location,
                                     base::NotFatalUntil fatal_milestone) {
  if (message.severity() == LOGGING_FATAL) {
    SetFatalMilestoneCrashKey(fatal_milestone);
    return;
  }
  const std::string crash_string = message.BuildCrashString();
  // The key holds the text only while scoped_message lives, so it is set while the dump is taken
  // and cleared on return.
  base::debug::ScopedCrashKey scoped_message(message_key, crash_string);
  SetFatalMilestoneCrashKey(fatal_milestone);
  // Kept on the stack so that the text shows in the dump.
  char text_copy[1024];
  std::snprintf(text_copy, sizeof(text_copy), "%s", crash_string.c_str());
  // The empty asm reads text_copy, which keeps the compiler from dropping the copy as unused.
  __asm__ volatile("" : : "r"(text_copy) : "memory");
  // One dump per place in 30 days.
  base::debug::DumpWithoutCrashing(location, base::Days(30));
  // Cleared afterward so that a later, unrelated crash does not carry this check's milestone.
  base::debug::ClearCrashKeyValue(FatalMilestoneCrashKey());
}

base::debug::CrashKey* CheckMessageCrashKey() {
  static base::debug::CrashKey* const key =
      base::debug::AllocateCrashKey("Logging-DUMP_WILL_BE_CHECK_MESSAGE",
                                    base::debug::CrashKeySize::Size1024);
  return key;
}

base::debug::CrashKey* NotReachedMessageCrashKey() {
  static base::debug::CrashKey* const key = base::debug::AllocateCrashKey(
      "Logging-NOTREACHED_MESSAGE", base::debug::CrashKeySize::Size1024);
  return key;
}

// A check's line with its place and milestone. Before the line is written
// (by ~LogMessage) it is dumped under the key of its class.
class LocatedCheckLogMessage : public LogMessage {
 protected:
  // |message_key| is a function rather than a key, so each kind's key is allocated only when a
  // message of that kind is first destroyed.
  LocatedCheckLogMessage(const base::Location& location, LogSeverity severity,
                         base::NotFatalUntil fatal_milestone,
                         base::debug::CrashKey* (*message_key)())
      : LogMessage(location.file_name(), location.line_number(), severity),
        location_(location),
        fatal_milestone_(fatal_milestone),
        message_key_(message_key) {}

  ~LocatedCheckLogMessage() override {
    DumpCheckMessageWithoutCrashing(message_key_(), *this, location_,
                                    fatal_milestone_);
  }

 private:
  const base::Location location_;
  const base::NotFatalUntil fatal_milestone_;
  base::debug::CrashKey* (*const message_key_)();
};

class CheckLogMessage : public LocatedCheckLogMessage {
 public:
  CheckLogMessage(const base::Location& location, LogSeverity severity,
                  base::NotFatalUntil fatal_milestone)
      : LocatedCheckLogMessage(location, severity, fatal_milestone,
                               &CheckMessageCrashKey) {}
};

class NotReachedLogMessage : public LocatedCheckLogMessage {
 public:
  NotReachedLogMessage(const base::Location& location, LogSeverity severity,
                       base::NotFatalUntil fatal_milestone)
      : LocatedCheckLogMessage(location, severity, fatal_milestone,
                               &NotReachedMessageCrashKey) {}
};

// Its value is -1; SetFatalMilestoneCrashKey ignores it, and IsFatal counts it as fatal.
constexpr base::NotFatalUntil kNoMilestone =
    base::NotFatalUntil::NoSpecifiedMilestoneInternal;

LogMessage* NewCheckMessage(const char* condition,
                            base::NotFatalUntil fatal_milestone,
                            LogSeverity severity,
                            const base::Location& location) {
  auto* message = new CheckLogMessage(location, severity, fatal_milestone);
  // The condition comes first, so that any text the caller streams follows "Check failed:
  // <condition>. ".
  message->stream() << "Check failed: " << condition << ". ";
  return message;
}

LogMessage* NewCheckOpMessage(char* text, base::NotFatalUntil fatal_milestone,
                              const base::Location& location) {
  LogMessage* message = NewCheckMessage(text, fatal_milestone,
                                        SeverityFor(fatal_milestone), location);
  // |text| is freed only after NewCheckMessage has streamed it.
  delete[] text;
  return message;
}

LogMessage* NewNotReachedMessage(base::NotFatalUntil fatal_milestone,
                                 const base::Location& location) {
  auto* message = new NotReachedLogMessage(
      location, SeverityFor(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: false. ";
  return message;
}

LogMessage* NewPCheckMessage(const base::Location& location) {
  // The error code is read before anything else, so the value saved is the one the failed call
  // left.
  const SystemErrorCode last_error = GetLastSystemErrorCode();
  auto* message = new Win32ErrorLogMessage(
      location.file_name(), location.line_number(), LOGGING_FATAL, last_error);
  message->stream() << "Check failed: "
                    << ""
                    << ". ";
  return message;
}

}  // namespace

namespace internal {
// Stays null; the macros dereference it only in branches that never run.
std::ostream* const g_swallow_stream = nullptr;
}  // namespace internal

CheckError::CheckError(LogMessage* log_message) : log_message_(log_message) {}

CheckError CheckError::Check(const char* condition,
                             base::NotFatalUntil fatal_milestone,
                             const base::Location& location) {
  return CheckError(NewCheckMessage(condition, fatal_milestone,
                                    SeverityFor(fatal_milestone), location));
}

CheckError CheckError::CheckOp(char* text, base::NotFatalUntil fatal_milestone,
                               const base::Location& location) {
  return CheckError(NewCheckOpMessage(text, fatal_milestone, location));
}

CheckError CheckError::DumpWillBeCheck(const char* condition,
                                       const base::Location& location) {
  // ERROR with no milestone, so this form never crashes and never sets the milestone key.
  return CheckError(
      NewCheckMessage(condition, kNoMilestone, LOGGING_ERROR, location));
}

CheckError CheckError::NotReachedWithMilestone(
    base::NotFatalUntil fatal_milestone, const base::Location& location) {
  return CheckError(NewNotReachedMessage(fatal_milestone, location));
}

CheckError CheckError::NotReached(const base::Location& location) {
  // The same as DumpWillBeCheck: ERROR, no milestone, a dump under the NOTREACHED key, and no
  // crash.
  auto* message =
      new NotReachedLogMessage(location, LOGGING_ERROR, kNoMilestone);
  message->stream() << "NOTREACHED hit. ";
  return CheckError(message);
}

CheckError CheckError::PCheck(const base::Location& location) {
  return CheckError(NewPCheckMessage(location));
}

CheckError::~CheckError() {
  if (log_message_ == nullptr) return;
  // The severity is read first because the message is gone after delete; the deletion runs the
  // dump, if any, and writes the line.
  const LogSeverity severity = log_message_->severity();
  delete log_message_;
  log_message_ = nullptr;
  if (severity == LOGGING_FATAL) base::ImmediateCrash();
}

std::ostream& CheckError::stream() { return log_message_->stream(); }

void CheckError::ResetAndCrash() {
  delete log_message_;
  log_message_ = nullptr;
  base::ImmediateCrash();
}

void CheckError::ResetCheckLogMessage(LogMessage* log_message) {
  // Deleting the old message writes it before the new one takes its place.
  delete log_message_;
  log_message_ = log_message;
}

CheckNoreturnError CheckNoreturnError::Check(const char* condition,
                                             const base::Location& location) {
  return CheckNoreturnError(
      NewCheckMessage(condition, kNoMilestone, LOGGING_FATAL, location));
}

CheckNoreturnError CheckNoreturnError::CheckOp(char* text,
                                               const base::Location& location) {
  return CheckNoreturnError(NewCheckOpMessage(text, kNoMilestone, location));
}

CheckNoreturnError CheckNoreturnError::PCheck(const base::Location& location) {
  return CheckNoreturnError(NewPCheckMessage(location));
}

CheckNoreturnError CheckNoreturnError::NotReached(
    const base::Location& location) {
  return CheckNoreturnError(NewNotReachedMessage(kNoMilestone, location));
}

CheckNoreturnError::~CheckNoreturnError() {
  // Unlike ~CheckError, there is no severity test: every CheckNoreturnError ends the process here.
  delete log_message_;
  log_message_ = nullptr;
  base::ImmediateCrash();
}

void LogStreamAppendCString(std::ostream& stream, const char* text) {
  stream << text;
}

void SetFatalMilestoneCrashKey(base::NotFatalUntil milestone) {
  // Otherwise the milestone is written in decimal; for example, M154 becomes "154".
  if (milestone == kNoMilestone) return;
  base::debug::SetCrashKeyValue(FatalMilestoneCrashKey(),
                                std::to_string(static_cast<int>(milestone)));
}

}  // namespace logging
