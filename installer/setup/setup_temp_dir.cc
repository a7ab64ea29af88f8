#include "installer/setup/setup_temp_dir.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/file_util_temporary.h"
#include "base/logging.h"
#include "installer/util/delete_after_reboot_helper.h"

namespace installer {

namespace {

// The unpacked archive of a run is made under this prefix; nothing a
// rollback keeps is ever moved into one (an undo moves only the new
// version's own files back there), so one an earlier run could not remove
// is of no use to anyone.
constexpr std::u16string_view kUnpackPrefix = u"source";

bool IsUnpackFolder(const base::FilePath& entry) {
  const std::u16string name = entry.BaseName().value();
  return name.size() >= kUnpackPrefix.size() &&
         base::FilePath::CompareIgnoreCase(
             std::u16string_view(name).substr(0, kUnpackPrefix.size()),
             kUnpackPrefix) == 0 &&
         base::DirectoryExists(entry);
}

// Whether |entry| is a file or a directory with a file somewhere below it.
bool HoldsAFile(const base::FilePath& entry) {
  if (!base::DirectoryExists(entry)) return base::PathExists(entry);
  base::FileEnumerator files(entry, /*recursive=*/true,
                             base::FileEnumerator::TYPE_FILES);
  return !files.Next().empty();
}

std::vector<base::FilePath> Entries(const base::FilePath& dir) {
  std::vector<base::FilePath> entries;
  base::FileEnumerator enumerator(dir, /*recursive=*/false,
                                  base::FileEnumerator::TYPE_FILES |
                                      base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    entries.push_back(entry);
  }
  return entries;
}

bool Contains(const std::vector<base::FilePath>& paths,
              const base::FilePath& path) {
  return std::any_of(paths.begin(), paths.end(), [&](const base::FilePath& p) {
    return base::FilePath::CompareIgnoreCase(p.value(), path.value()) == 0;
  });
}

// Says what becomes of |entry|, which could not be deleted now.
void LogUndeleted(const base::FilePath& entry, bool scheduled) {
  if (scheduled) {
    LOG(WARNING) << "Failed to delete " << entry.AsUTF8Unsafe()
                 << "; it is scheduled for deletion at the next restart.";
  } else {
    LOG(ERROR) << "Failed to delete " << entry.AsUTF8Unsafe()
               << " and to schedule it for deletion at the next restart;"
                  " it stays for now.";
  }
}

// Schedules |entry|, which could not be deleted now, for the next restart.
void ScheduleForRestart(const base::FilePath& entry) {
  const bool scheduled = base::DirectoryExists(entry)
                             ? ScheduleDirectoryForDeletion(entry)
                             : ScheduleEntryForDeletion(entry);
  LogUndeleted(entry, scheduled);
}

}  // namespace

SetupTempDir::SetupTempDir() = default;

SetupTempDir::~SetupTempDir() {
  if (!finished_ && !path().empty()) Finish(Outcome::kFailed);
}

bool SetupTempDir::Initialize(const base::FilePath& parent_dir) {
  if (!temp_dir_.Initialize(parent_dir, u"Temp")) return false;
  for (const base::FilePath& entry : Entries(path())) {
    // An earlier run's unpacked archive goes with this run's own.
    if (IsUnpackFolder(entry)) {
      own_.push_back(entry);
    } else {
      found_.push_back(entry);
    }
  }
  // An entry holding no file (an emptied backup that would not go) holds
  // nothing put back or not, and Finish deletes it.
  if (std::any_of(found_.begin(), found_.end(), HoldsAFile)) {
    LOG(WARNING) << "Temporary directory " << path().AsUTF8Unsafe()
                 << " holds what an earlier run could not put back; it stays"
                    " until a browser is installed again.";
  }
  return true;
}

base::FilePath SetupTempDir::CreateUnpackFolder() {
  base::FilePath folder;
  if (!base::CreateTemporaryDirInDir(path(), std::u16string(kUnpackPrefix),
                                     &folder)) {
    return base::FilePath();
  }
  AddOwnEntry(folder);
  return folder;
}

void SetupTempDir::AddOwnEntry(const base::FilePath& entry) {
  own_.push_back(entry);
}

bool SetupTempDir::WasFound(const base::FilePath& entry) const {
  return Contains(found_, entry);
}

bool SetupTempDir::IsOwn(const base::FilePath& entry) const {
  return Contains(own_, entry);
}

std::vector<base::FilePath> SetupTempDir::Finish(Outcome outcome) {
  std::vector<base::FilePath> kept;
  if (finished_ || path().empty()) return kept;
  finished_ = true;
  if (outcome == Outcome::kBrowserInstalled) {
    // Deletes everything, scheduling for the next restart what cannot go.
    if (!temp_dir_.Delete()) temp_dir_.Release();
    return kept;
  }

  // What this run no longer needs but cannot delete now.
  std::vector<base::FilePath> undeleted;
  auto remove = [&](const base::FilePath& entry) {
    if (!base::DeletePathRecursively(entry)) undeleted.push_back(entry);
  };
  for (const base::FilePath& entry : own_) remove(entry);

  bool keep_any = false;
  for (const base::FilePath& entry : Entries(path())) {
    if (IsOwn(entry)) continue;
    if (!HoldsAFile(entry)) {
      // Holds nothing to keep (an emptied backup that would not go).
      remove(entry);
    } else if (WasFound(entry)) {
      LOG(WARNING) << "Keeping " << entry.AsUTF8Unsafe()
                   << ": it holds what an earlier run's rollback could not"
                      " put back.";
      keep_any = true;
    } else if (outcome == Outcome::kFailed) {
      // This run's backups are emptied and removed by a rollback that puts
      // everything back, and deleted with their work items after a run
      // that went through; one holding a file after a failed run holds
      // what the rollback could not put back.
      LOG(ERROR) << "Keeping " << entry.AsUTF8Unsafe()
                 << ": it holds files that a rollback could not put back.";
      kept.push_back(entry);
      keep_any = true;
    } else {
      remove(entry);
    }
  }

  if (keep_any) {
    for (const base::FilePath& entry : undeleted) ScheduleForRestart(entry);
    temp_dir_.Release();
    return kept;
  }
  // Nothing to keep: the directory goes as a whole, the parents made for it
  // too, and what cannot go now at the next restart.
  const bool gone_or_scheduled = temp_dir_.Delete();
  for (const base::FilePath& entry : undeleted) {
    if (!base::PathExists(entry)) continue;
    LogUndeleted(entry, gone_or_scheduled);
  }
  // Tried once; the directory stays for a later run.
  if (!gone_or_scheduled) temp_dir_.Release();
  return kept;
}

void LogIncompleteRollback(const std::vector<base::FilePath>& kept) {
  std::string where;
  for (const base::FilePath& entry : kept) {
    where += (where.empty() ? " kept in " : ", ") + entry.AsUTF8Unsafe();
  }
  LOG(ERROR) << "Rollback incomplete: some changes could not be undone;"
             << " what could not be put back is kept where the records"
             << " above say" << (where.empty() ? "" : ",") << where;
}

}  // namespace installer
