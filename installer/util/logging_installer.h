// The set-up program's log: one appending file ("valdrine_installer.log" in
// the temporary directory unless the preferences name another), errors only
// unless verbose logging is asked for, cut down when it has grown past
// 1 MiB, and its lines offered to event tracing under the installer's
// provider GUID.
#ifndef INSTALLER_UTIL_LOGGING_INSTALLER_H_
#define INSTALLER_UTIL_LOGGING_INSTALLER_H_

#include <cstdint>

#include "win32/types.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class InitialPreferences;

// The installer's event-tracing provider.
inline constexpr win32::GUID kSetupTraceProvider = {
    0x93bce0bf,
    0x3faf,
    0x43b1,
    {0x9e, 0x28, 0xbe, 0xb6, 0xfa, 0xb5, 0xec, 0xe7}};

inline constexpr char16_t kInstallerLogFileName[] = u"valdrine_installer.log";
// A log above this size is cut to its last kTruncatedInstallerLogFileSize
// bytes before new lines are appended.
inline constexpr int64_t kMaxInstallerLogFileSize = 1024 * 1024;
inline constexpr int64_t kTruncatedInstallerLogFileSize =
    kMaxInstallerLogFileSize / 2;

enum TruncateResult {
  LOGFILE_UNTOUCHED = 0,
  LOGFILE_TRUNCATED = 1,
  LOGFILE_DELETED = 2,
};

// Sets up logging from |preferences|, once per process: later calls do
// nothing. With "disable_logging" the process keeps its default logging.
void InitLogging(const InitialPreferences& preferences);

// The "log_file" preference when it is set, else the default file in the
// temporary directory (the system's for an administrator, the user's
// otherwise); the bare file name when that directory is unknown.
base::FilePath GetLogFilePath(const InitialPreferences& preferences);

// Cuts a log above the limit to its newest part. The tail is written to a
// file beside the log that then replaces it, so a failure at any step
// leaves the old log whole (LOGFILE_UNTOUCHED).
TruncateResult TruncateLogFileIfNeeded(const base::FilePath& log_file);

// Lets a test set up logging again.
void ResetInstallerLoggingForTesting();

}  // namespace installer

#endif  // INSTALLER_UTIL_LOGGING_INSTALLER_H_
