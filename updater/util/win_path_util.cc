/*
 * Builds the updater's data folder for a scope from a platform base folder, then derives the log
 * and history file paths from it; both file helpers call GetUpdaterDataDirectory each time and
 * pass on its failure as an empty optional.
 */
#include "updater/util/win_path_util.h"

#include "base/base_paths.h"
#include "base/logging.h"
#include "base/path_service.h"

namespace updater {

std::optional<base::FilePath> GetUpdaterDataDirectory(UpdaterScope scope) {
  // Only kSystem maps to the program files (x86) folder; every other scope, kUser included, uses
  // local app data.
  const int key = scope == UpdaterScope::kSystem ? base::PROGRAM_FILES_X86_DIR
                                                 : base::LOCAL_APP_DATA_DIR;
  base::FilePath app_data;
  // The test matches this exact error text.
  if (!base::PathService::Get(key, &app_data)) {
    LOG(ERROR) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return app_data.Append(u"Valdrine").Append(u"ValdrineUpdater");
}

std::optional<base::FilePath> GetUpdaterLogFilePath(UpdaterScope scope) {
  std::optional<base::FilePath> dir = GetUpdaterDataDirectory(scope);
  if (!dir) return std::nullopt;
  return dir->Append(u"updater.log");
}

std::optional<base::FilePath> GetUpdaterHistoryFilePath(UpdaterScope scope) {
  std::optional<base::FilePath> dir = GetUpdaterDataDirectory(scope);
  if (!dir) return std::nullopt;
  return dir->Append(u"updater_history.jsonl");
}

}  // namespace updater
