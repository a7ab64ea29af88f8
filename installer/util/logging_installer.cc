/*
 * Sets up the installer's file logging once per process from the initial preferences. It picks the
 * log path, cuts an oversized log down to its newest half before the file is opened for appending,
 * sets the minimum level and registers the event-tracing provider. The process-wide flag is set on
 * the first call whatever happens next, so later calls return at once, including calls made after
 * logging was disabled.
 */
#include "installer/util/logging_installer.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/log_event_provider.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/initial_preferences.h"
#include "win32/advapi32/access_token.h"

namespace installer {

namespace {

std::atomic<bool> g_logging_initialized{false};

// Reads exactly |size| bytes at |offset|; false on a short read.
bool ReadFully(base::File& file, int64_t offset, char* data, int size) {
  // File::Read may return fewer bytes than asked, so reading repeats from where the last read
  // stopped. A zero or negative count means end of file or an error.
  int done = 0;
  while (done < size) {
    const int read = file.Read(offset + done, data + done, size - done);
    if (read <= 0) return false;
    done += read;
  }
  return true;
}

}  // namespace

void InitLogging(const InitialPreferences& preferences) {
  // exchange sets the flag and returns its old value in one atomic step, so among concurrent
  // callers exactly one goes on.
  if (g_logging_initialized.exchange(true)) return;

  bool value = false;
  if (preferences.GetBool(initial_preferences::kDisableLogging, &value) &&
      value) {
    return;
  }

  const base::FilePath log_file = GetLogFilePath(preferences);
  // This must come before InitLoggingWithSettings, which opens the file for appending, so new
  // lines land after the kept tail.
  TruncateLogFileIfNeeded(log_file);

  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = log_file.value();
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  logging::InitLoggingWithSettings(settings);

  value = false;
  if (preferences.GetBool(initial_preferences::kVerboseLogging, &value) &&
      value) {
    logging::SetMinLogLevel(logging::LOGGING_VERBOSE);
  } else {
    logging::SetMinLogLevel(logging::LOGGING_ERROR);
  }

  logging::LogEventProvider::Initialize(kSetupTraceProvider);
}

base::FilePath GetLogFilePath(const InitialPreferences& preferences) {
  std::string path;
  if (preferences.GetString(initial_preferences::kLogFile, &path) &&
      !path.empty()) {
    return base::FilePath(base::UTF8ToUTF16(path));
  }
  // An administrator's log goes to the system temporary directory, and anyone else's to the
  // user's.
  const int key = win32::IsUserAnAdmin()
                      ? static_cast<int>(base::SYSTEM_TEMP_DIR)
                      : static_cast<int>(base::TEMP_DIR);
  base::FilePath temp;
  if (!base::PathService::Get(key, &temp)) {
    return base::FilePath(kInstallerLogFileName);
  }
  return temp.Append(kInstallerLogFileName);
}

TruncateResult TruncateLogFileIfNeeded(const base::FilePath& log_file) {
  const std::optional<int64_t> size = base::GetFileSize(log_file);
  if (!size || *size <= kMaxInstallerLogFileSize) return LOGFILE_UNTOUCHED;

  // The newest part goes to a file beside the log, which then takes the
  // log's place: until the replacement, the old log stays whole.
  std::vector<char> tail(kTruncatedInstallerLogFileSize);
  {
    base::File file(log_file, base::File::FLAG_OPEN_EXISTING |
                                  base::File::FLAG_READ |
                                  base::File::FLAG_SHARE_DELETE);
    // The read starts kTruncatedInstallerLogFileSize bytes before the end, so a 3 MiB + 17 byte
    // log is read from offset 3 MiB + 17 - 512 KiB. The handle closes at the end of this block,
    // before the move replaces the file.
    if (!file.IsValid() ||
        !ReadFully(file, *size - kTruncatedInstallerLogFileSize, tail.data(),
                   static_cast<int>(tail.size()))) {
      return LOGFILE_UNTOUCHED;
    }
  }
  const base::FilePath temp_file(log_file.value() + u".tmp");
  // A partly written tail is removed so that no .tmp file is left beside the log.
  if (!base::WriteFile(temp_file, std::string_view(tail.data(), tail.size()))) {
    base::DeleteFile(temp_file);
    return LOGFILE_UNTOUCHED;
  }
  if (!base::Move(temp_file, log_file)) {
    base::DeleteFile(temp_file);
    return LOGFILE_UNTOUCHED;
  }
  return LOGFILE_TRUNCATED;
}

void ResetInstallerLoggingForTesting() { g_logging_initialized = false; }

}  // namespace installer
