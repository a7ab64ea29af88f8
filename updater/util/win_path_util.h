// Where the updater keeps its data and logs, which the installer's crash
// reports attach.
#ifndef UPDATER_UTIL_WIN_PATH_UTIL_H_
#define UPDATER_UTIL_WIN_PATH_UTIL_H_

#include <optional>

#include "base/files/file_path.h"

namespace updater {

enum class UpdaterScope {
  kUser = 1,
  kSystem = 2,
};

// <local application data, or program files (x86) for the system scope>
// \Valdrine\ValdrineUpdater. None (with an error record) when the base
// folder is unknown.
std::optional<base::FilePath> GetUpdaterDataDirectory(UpdaterScope scope);
// The data directory + "updater.log".
std::optional<base::FilePath> GetUpdaterLogFilePath(UpdaterScope scope);
// The data directory + "updater_history.jsonl".
std::optional<base::FilePath> GetUpdaterHistoryFilePath(UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_UTIL_WIN_PATH_UTIL_H_
