/*
 * Moves, copies and deletes files and directory trees while keeping an undo journal, so each
 * change can be reversed in the opposite order. Work goes through MoveCore, CopyAndDeleteCore or
 * CopyCore. Each first tries a whole-path system call, then falls back to ProcessDirectory, which
 * recreates the directory and recurses into its children. Every step that changes the disk appends
 * one record. DeleteEntry moves into a new backup directory and lists what it moved in
 * paths_to_delete_, which the destructor removes deepest first. Undo replays the journal backwards
 * and notes in leftovers_ what it could not restore; UndoLeftoversRemain rechecks those against
 * the disk.
 */
#include "installer/util/file_conductor.h"

#include <algorithm>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/file_util_temporary.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"

// A verbose line that ends with the thread's last Win32 error.
#define VPLOG(verbose_level)                                                   \
  LOGGING_LAZY_STREAM(                                                         \
      ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, -(verbose_level),    \
                                      ::logging::GetLastSystemErrorCode())     \
          .stream(),                                                           \
      VLOG_IS_ON(verbose_level))

namespace installer {

namespace {

// At most three tries, 100 ms apart, so a retry helper waits at most 200 ms before giving up.
constexpr int kAttempts = 3;
constexpr base::TimeDelta kRetryDelay = base::Milliseconds(100);

enum class DeleteResult { kDeleted, kNotFound, kFailed };

bool IsNotFound(win32::DWORD error) {
  return error == win32::ERROR_FILE_NOT_FOUND ||
         error == win32::ERROR_PATH_NOT_FOUND;
}

void SleepBeforeRetry() { base::PlatformThread::Sleep(kRetryDelay); }

// MOVEFILE_COPY_ALLOWED lets a file reach another volume by copy and delete. Any failure other
// than a missing source is retried, and on return the last error is that of the final try.
bool MoveWithRetries(const base::FilePath& from, const base::FilePath& to) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) SleepBeforeRetry();
    if (win32::MoveFileExW(from.value().c_str(), to.value().c_str(),
                           win32::MOVEFILE_COPY_ALLOWED)) {
      return true;
    }
    // A missing source will not appear by waiting.
    if (IsNotFound(win32::GetLastError())) return false;
  }
  return false;
}

bool CopyFileWithRetries(const base::FilePath& from, const base::FilePath& to) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) SleepBeforeRetry();
    if (win32::CopyFileW(from.value().c_str(), to.value().c_str(),
                         /*fail_if_exists=*/1)) {
      return true;
    }
    // A missing source will not appear by waiting.
    if (IsNotFound(win32::GetLastError())) return false;
  }
  return false;
}

// Unlike the move and copy helpers, this retries on every error, including a directory that is not
// empty.
bool RemoveDirectoryWithRetries(const base::FilePath& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) SleepBeforeRetry();
    if (win32::RemoveDirectoryW(path.value().c_str())) return true;
  }
  return false;
}

// Returns kNotFound for a missing file or path, which callers treat differently from a failure.
DeleteResult DeleteFileOnce(const base::FilePath& path) {
  const char16_t* name = path.value().c_str();
  if (win32::DeleteFileW(name)) return DeleteResult::kDeleted;
  const win32::DWORD error = win32::GetLastError();
  if (IsNotFound(error)) return DeleteResult::kNotFound;
  if (error != win32::ERROR_ACCESS_DENIED) return DeleteResult::kFailed;
  // A read-only file refuses deletion; drop the attribute and try again.
  const win32::DWORD attributes = win32::GetFileAttributesW(name);
  if (attributes != win32::INVALID_FILE_ATTRIBUTES &&
      (attributes & win32::FILE_ATTRIBUTE_READONLY)) {
    if (win32::SetFileAttributesW(name, attributes &
                                            ~win32::FILE_ATTRIBUTE_READONLY)) {
      return win32::DeleteFileW(name) ? DeleteResult::kDeleted
                                      : DeleteResult::kFailed;
    }
    return DeleteResult::kFailed;
  }
  // GetFileAttributesW may have changed the last error. It is reset here so callers that log with
  // PLOG report the refusal.
  win32::SetLastError(win32::ERROR_ACCESS_DENIED);
  return DeleteResult::kFailed;
}

// Tries until the file is deleted or found missing, at most three times.
DeleteResult DeleteFileWithRetries(const base::FilePath& path) {
  // If all three tries fail, kFailed is returned, and the last error belongs to the final try.
  DeleteResult result = DeleteResult::kFailed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) SleepBeforeRetry();
    result = DeleteFileOnce(path);
    if (result != DeleteResult::kFailed) break;
  }
  return result;
}

}  // namespace

FileConductor::FileConductor(const base::FilePath& temp_path)
    : temp_path_(temp_path) {}

FileConductor::~FileConductor() {
  // Deeper paths were added after their parents, so they go first.
  while (!paths_to_delete_.empty()) {
    // Example: DeleteEntry on C:\app\data pushes the backup directory B, then B\data and, when the
    // tree is moved by hand, each child under it. Popping from the back therefore removes the
    // children, then B\data, then B.
    const base::FilePath path = paths_to_delete_.back();
    // A failed deletion is only logged; the path is dropped from the list either way.
    if (!base::DeletePathRecursively(path)) {
      PLOG(WARNING) << "Failed to fully delete " << path << " on cleanup.";
    }
    paths_to_delete_.pop_back();
  }
}

bool FileConductor::DeleteEntry(const base::FilePath& path, bool expendable) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  // A relative path is refused before any backup directory is made, so nothing is journaled.
  if (!path.IsAbsolute()) return false;
  // Each call gets its own backup directory, so two entries with the same base name cannot
  // collide.
  const base::FilePath backup = CreateBackupDirectory();
  if (backup.empty()) return false;
  // kNotFound counts as success, leaving only the empty backup directory to be removed later.
  return MoveCore(path, backup.Append(path.BaseName()),
                  {.lenient = false, .expendable = expendable},
                  /*track=*/true) != MoveResult::kFailed;
}

bool FileConductor::MoveEntry(const base::FilePath& source,
                              const base::FilePath& destination,
                              bool lenient_deletion, bool expendable) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  if (!source.IsAbsolute() || !destination.IsAbsolute()) return false;
  // Unlike DeleteEntry, a missing source fails here, and nothing is marked for deletion.
  return MoveCore(source, destination,
                  {.lenient = lenient_deletion, .expendable = expendable},
                  /*track=*/false) == MoveResult::kMoved;
}

bool FileConductor::CopyEntry(const base::FilePath& source,
                              const base::FilePath& destination) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  if (!source.IsAbsolute() || !destination.IsAbsolute()) return false;
  // Copies are journaled but never tracked, so the destructor leaves them in place.
  return CopyCore(source, destination);
}

bool FileConductor::Undo() {
  // Each record that cannot be undone notes what it left.
  while (!undo_journal_.empty()) {
    // Records are undone newest first, so a directory made to hold moved children is removed only
    // after they are moved out. A record that fails does not stop the others.
    UndoOne(undo_journal_.back());
    undo_journal_.pop_back();
  }
  // The replay moved back or removed everything these named; what it could
  // not put back stays where it is, for nobody may delete it now.
  paths_to_delete_.clear();
  // Except an emptied backup directory that would not go: it holds nothing
  // and goes with the conductor.
  std::erase_if(leftovers_, [this](const Leftover& leftover) {
    // Only backup directories qualify. An extra directory made at a caller's destination, or an
    // extra file, stays a leftover.
    if (leftover.kind != Leftover::kExtra ||
        std::find(backups_.begin(), backups_.end(), leftover.path) ==
            backups_.end() ||
        !base::IsDirectoryEmpty(leftover.path)) {
      return false;
    }
    paths_to_delete_.push_back(leftover.path);
    return true;
  });
  // True only if every record was undone, or its only leftover was an empty backup directory.
  return leftovers_.empty();
}

bool FileConductor::UndoLeftoversRemain() const {
  // Checked against the disk at call time. A kExtra that has since vanished, or a
  // kMissingDirectory that has since been made, no longer counts; a kKept always does.
  for (const Leftover& leftover : leftovers_) {
    switch (leftover.kind) {
    case Leftover::kKept:
      return true;
    case Leftover::kExtra:
      if (base::PathExists(leftover.path)) return true;
      break;
    case Leftover::kMissingDirectory:
      if (!base::DirectoryExists(leftover.path)) return true;
      break;
    }
  }
  return false;
}

// Each record is reversed by the opposite action. A move is moved back, a created directory
// removed, a removed directory recreated, a copy deleted, and a copy-and-move copied back and then
// deleted.
bool FileConductor::UndoOne(const UndoRecord& record) {
  if (const auto* move = std::get_if<MoveRecord>(&record)) {
    if (!MoveWithRetries(move->to, move->from)) {
      if (move->expendable) {
        PLOG(WARNING) << "MoveFileEx failed while reversing movement of "
                      << move->from << " to " << move->to;
        // For an expendable entry, deleting the moved copy is accepted in place of moving it back.
        return DiscardExpendable(move->to, move->from);
      }
      PLOG(ERROR) << "MoveFileEx failed while reversing movement of "
                  << move->from << " to " << move->to;
      // The moved entry is the only copy left, so it is listed as kKept, and Undo drops it from
      // paths_to_delete_.
      KeepBackup(move->to, move->from);
      leftovers_.push_back({Leftover::kKept, move->to});
      return false;
    }
  } else if (const auto* created =
                 std::get_if<CreatedDirectoryRecord>(&record)) {
    // RemoveDirectory fails on a non-empty directory, so anything not moved out of it leaves the
    // directory as a kExtra leftover.
    if (!RemoveDirectoryWithRetries(created->path)) {
      PLOG(ERROR) << "RemoveDirectory failed while reversing creation of "
                  << created->path;
      leftovers_.push_back({Leftover::kExtra, created->path});
      return false;
    }
  } else if (const auto* removed =
                 std::get_if<RemovedDirectoryRecord>(&record)) {
    if (!win32::CreateDirectoryW(removed->path.value().c_str(), nullptr)) {
      if (removed->expendable) {
        // What it held is discarded where it cannot come back.
        VPLOG(1) << "CreateDirectory failed while reversing removal of "
                 << removed->path;
        // Counts as undone, with no leftover.
        return true;
      }
      PLOG(ERROR) << "CreateDirectory failed while reversing removal of "
                  << removed->path;
      leftovers_.push_back({Leftover::kMissingDirectory, removed->path});
      return false;
    }
  } else if (const auto* copy = std::get_if<CopyRecord>(&record)) {
    // A copy that is already gone also lands here, since kNotFound is not kDeleted.
    // UndoLeftoversRemain later finds it absent.
    if (DeleteFileWithRetries(copy->to) != DeleteResult::kDeleted) {
      PLOG(ERROR) << "DeleteFile failed while reversing copy to " << copy->to;
      leftovers_.push_back({Leftover::kExtra, copy->to});
      return false;
    }
  } else if (const auto* copy_and_move =
                 std::get_if<CopyAndMoveRecord>(&record)) {
    // Since CopyFileW is called with fail_if_exists, a file that has reappeared at the original
    // path blocks the copy back.
    if (!CopyFileWithRetries(copy_and_move->to, copy_and_move->from)) {
      if (copy_and_move->expendable) {
        PLOG(WARNING) << "CopyFile failed while reversing copy-and-move of "
                      << copy_and_move->from << " to " << copy_and_move->to;
        return DiscardExpendable(copy_and_move->to, copy_and_move->from);
      }
      PLOG(ERROR) << "CopyFile failed while reversing copy-and-move of "
                  << copy_and_move->from << " to " << copy_and_move->to;
      KeepBackup(copy_and_move->to, copy_and_move->from);
      leftovers_.push_back({Leftover::kKept, copy_and_move->to});
      return false;
    }
    // The original is back, so only the extra copy remains; if it will not go, it becomes a kExtra
    // leftover.
    if (DeleteFileWithRetries(copy_and_move->to) != DeleteResult::kDeleted) {
      PLOG(ERROR) << "DeleteFile failed while reversing copy-and-move of "
                  << copy_and_move->from << " to " << copy_and_move->to;
      leftovers_.push_back({Leftover::kExtra, copy_and_move->to});
      return false;
    }
  }
  return true;
}

bool FileConductor::DiscardExpendable(const base::FilePath& moved,
                                      const base::FilePath& original) {
  LOG(WARNING) << "Deleting " << moved << " instead of putting it back at "
               << original << ", where it can be made again";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) SleepBeforeRetry();
    // Returns true once the moved entry is gone, so no leftover is recorded for it.
    if (base::DeletePathRecursively(moved)) return true;
  }
  PLOG(ERROR) << "Keeping " << moved << ": it could neither be put back at "
              << original << " nor deleted";
  leftovers_.push_back({Leftover::kExtra, moved});
  return false;
}

// static
void FileConductor::KeepBackup(const base::FilePath& backup,
                               const base::FilePath& original) {
  // Only logs; the caller records the kept entry in leftovers_.
  LOG(ERROR) << "Keeping " << backup << ", the only copy of " << original
             << ", which could not be put back";
}

bool FileConductor::CreateDirectoryWithRetry(const base::FilePath& path,
                                             bool track) {
  bool created = false;
  for (int attempt = 0; attempt < kAttempts && !created; ++attempt) {
    if (attempt) SleepBeforeRetry();
    created = win32::CreateDirectoryW(path.value().c_str(), nullptr);
  }
  if (!created) {
    PLOG(ERROR) << "Failed to create directory " << path;
    return false;
  }
  // Journaled only after creation succeeds, so a failed creation needs no undo. With track, the
  // destructor also removes it.
  undo_journal_.push_back(CreatedDirectoryRecord{path});
  if (track) paths_to_delete_.push_back(path);
  return true;
}

base::FilePath FileConductor::CreateBackupDirectory() {
  base::FilePath backup;
  // The name is chosen by CreateTemporaryDirInDir, so each call gets a directory of its own.
  if (!base::CreateTemporaryDirInDir(temp_path_, u"", &backup)) {
    PLOG(ERROR) << "Failed to create backup directory in " << temp_path_;
    return base::FilePath();
  }
  undo_journal_.push_back(CreatedDirectoryRecord{backup});
  paths_to_delete_.push_back(backup);
  // backups_ lets Undo tell emptied backup directories from other extra directories.
  backups_.push_back(backup);
  return backup;
}

// Returns kMoved, kNotFound when the source is missing, or kFailed. A partial move keeps its
// records so Undo can reverse the part that was done.
FileConductor::MoveResult
FileConductor::MoveCore(const base::FilePath& source,
                        const base::FilePath& destination, MoveMode mode,
                        bool track) {
  if (MoveWithRetries(source, destination)) {
    // A move across volumes may have copied a file without removing it.
    if (mode.lenient) {
      // In lenient mode a source that survived is accepted. The destination is then only a copy,
      // so undo just deletes it.
      if (base::PathExists(source)) {
        VLOG(1) << "Copied " << source << " to " << destination
                << " instead of moving; proceeding due to lenient deletion";
        undo_journal_.push_back(CopyRecord{destination});
      } else {
        VLOG(1) << "Moved " << source << " to " << destination;
        undo_journal_.push_back(
            MoveRecord{source, destination, mode.expendable});
      }
    } else if (DeleteFileWithRetries(source) == DeleteResult::kDeleted) {
      VLOG(1) << "Copied " << source << " to " << destination
              << " and deleted the source";
      undo_journal_.push_back(
          CopyAndMoveRecord{source, destination, mode.expendable});
    } else {
      // Saved because PathExists may overwrite the last error before PLOG reads it.
      const win32::DWORD delete_error = win32::GetLastError();
      if (base::PathExists(source)) {
        win32::SetLastError(delete_error);
        PLOG(ERROR) << "Failed to delete " << source
                    << " after copying it to " << destination;
        undo_journal_.push_back(CopyRecord{destination});
        // Tracked even on failure, so the destructor removes the copy unless Undo deletes it
        // first.
        if (track) paths_to_delete_.push_back(destination);
        return MoveResult::kFailed;
      }
      // Whatever the delete said, the source is gone: this was a true move
      // and |destination| is the only copy, which undo must move back
      // rather than delete.
      VLOG(1) << "Moved " << source << " to " << destination;
      undo_journal_.push_back(MoveRecord{source, destination, mode.expendable});
    }
    if (track) paths_to_delete_.push_back(destination);
    return MoveResult::kMoved;
  }

  const win32::DWORD error = win32::GetLastError();
  if (IsNotFound(error)) {
    VLOG(1) << "Could not move " << source << ", as it does not exist";
    return MoveResult::kNotFound;
  }
  // An existing destination is not retried as a directory, so nothing is merged into it.
  if (error == win32::ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "Failed to move " << source << " to " << destination;
    return MoveResult::kFailed;
  }

  VLOG(1) << "Attempting manual move of directory " << source << " to "
          << destination;
  // Otherwise the source is taken as a directory whose children move one by one through MoveCore.
  // A child that vanished (kNotFound) does not stop the rest.
  const Step step = [this, mode](const base::FilePath& child,
                                 const base::FilePath& destination_child,
                                 bool child_track) {
    return MoveCore(child, destination_child, mode, child_track) !=
           MoveResult::kFailed;
  };
  switch (ProcessDirectory(source, destination, track, step)) {
  case DirectoryResult::kFailed:
    return MoveResult::kFailed;
  case DirectoryResult::kNotADirectory:
    // The source could not be listed as a directory, so it is copied as a file and the source
    // deleted.
    return CopyAndDeleteCore(source, destination, mode, track)
               ? MoveResult::kMoved
               : MoveResult::kFailed;
  case DirectoryResult::kDone:
    break;
  }
  // All children are out, so the now-empty source directory is removed.
  return RemoveEmptiedDirectory(source, mode);
}

FileConductor::MoveResult
FileConductor::RemoveEmptiedDirectory(const base::FilePath& source,
                                      MoveMode mode) {
  if (RemoveDirectoryWithRetries(source)) {
    // As the newest record, it is undone first, recreating the directory before its children are
    // moved back into it.
    undo_journal_.push_back(RemovedDirectoryRecord{source, mode.expendable});
    return MoveResult::kMoved;
  }
  // Lenient mode accepts a source directory that would not go, with nothing journaled for it.
  if (mode.lenient) {
    VPLOG(1) << "Failed to delete empty directory " << source
             << "; proceeding due to lenient deletion";
    return MoveResult::kMoved;
  }
  PLOG(ERROR) << "Failed to delete empty directory " << source;
  return MoveResult::kFailed;
}

FileConductor::DirectoryResult
FileConductor::ProcessDirectory(const base::FilePath& source,
                                const base::FilePath& destination, bool track,
                                const Step& step) {
  base::FileEnumerator enumerator(
      source, /*recursive=*/false,
      base::FileEnumerator::TYPE_FILES | base::FileEnumerator::TYPE_DIRECTORIES,
      std::u16string(), base::FileEnumerator::SEARCH_MATCH_ONLY,
      base::FileEnumerator::ERRORS_STOP);
  base::FilePath entry = enumerator.Next();
  // The first entry decides the case. No entry plus an error means the source could not be listed
  // as a directory. No entry without an error means an empty directory, which is still recreated
  // at the destination.
  if (entry.empty()) {
    if (enumerator.GetError() != base::File::FILE_OK) {
      // ERROR_DIRECTORY is not logged; the caller handles kNotADirectory on its own.
      if (win32::GetLastError() != win32::ERROR_DIRECTORY) {
        PLOG(ERROR) << "Failed to enumerate contents of directory " << source;
      }
      return DirectoryResult::kNotADirectory;
    }
    return CreateDirectoryWithRetry(destination, track)
               ? DirectoryResult::kDone
               : DirectoryResult::kFailed;
  }
  // The destination exists before any child is placed in it, and its record comes before theirs.
  if (!CreateDirectoryWithRetry(destination, track)) {
    return DirectoryResult::kFailed;
  }
  for (; !entry.empty(); entry = enumerator.Next()) {
    // One failing child stops the walk; the children already handled stay journaled for Undo.
    if (!step(entry, destination.Append(entry.BaseName()), track)) {
      return DirectoryResult::kFailed;
    }
  }
  if (enumerator.GetError() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed while enumerating contents of directory " << source;
    return DirectoryResult::kFailed;
  }
  return DirectoryResult::kDone;
}

bool FileConductor::CopyAndDeleteCore(const base::FilePath& source,
                                      const base::FilePath& destination,
                                      MoveMode mode, bool track) {
  if (CopyFileWithRetries(source, destination)) {
    // The delete's outcome picks the record. A deleted source gives a copy-and-move. A source that
    // was already gone makes the copy the only one. A source that stays leaves a plain copy.
    switch (DeleteFileWithRetries(source)) {
    case DeleteResult::kDeleted:
      VLOG(1) << "Copied " << source << " to " << destination
              << " and deleted the source";
      undo_journal_.push_back(
          CopyAndMoveRecord{source, destination, mode.expendable});
      if (track) paths_to_delete_.push_back(destination);
      return true;
    case DeleteResult::kNotFound:
      // The source vanished after it was copied: the copy is now the only
      // one, so undoing must bring it back rather than delete it.
      VLOG(1) << "Copied " << source << " to " << destination
              << " and the source is gone";
      undo_journal_.push_back(MoveRecord{source, destination, mode.expendable});
      if (track) paths_to_delete_.push_back(destination);
      return true;
    case DeleteResult::kFailed:
      break;
    }
    // The source still exists, so undo only needs to delete the copy.
    undo_journal_.push_back(CopyRecord{destination});
    if (track) paths_to_delete_.push_back(destination);
    if (mode.lenient) {
      VPLOG(1) << "Copied " << source << " to " << destination
               << " but failed to delete it; proceeding due to lenient "
                  "deletion";
      return true;
    }
    PLOG(ERROR) << "Failed to delete " << source << " after copying it to "
                << destination;
    return false;
  }

  // Saved because ProcessDirectory overwrites the last error; it is restored if the source turns
  // out not to be a directory either.
  const win32::DWORD copy_error = win32::GetLastError();
  VLOG(1) << "Attempting manual copy of presumed directory " << source << " to "
          << destination;
  const Step step = [this, mode](const base::FilePath& child,
                                 const base::FilePath& destination_child,
                                 bool child_track) {
    return CopyAndDeleteCore(child, destination_child, mode, child_track);
  };
  switch (ProcessDirectory(source, destination, track, step)) {
  case DirectoryResult::kFailed:
    return false;
  case DirectoryResult::kNotADirectory:
    win32::SetLastError(copy_error);
    PLOG(ERROR) << "Failed to copy " << source << " to " << destination
                << " with the following error, then failed to enumerate "
                   "its contents to copy it recursively";
    return false;
  case DirectoryResult::kDone:
    break;
  }
  // Same removal as in MoveCore; lenient mode tolerates a source directory that stays.
  return RemoveEmptiedDirectory(source, mode) == MoveResult::kMoved;
}

bool FileConductor::CopyCore(const base::FilePath& source,
                             const base::FilePath& destination) {
  if (CopyFileWithRetries(source, destination)) {
    // fail_if_exists means the destination did not exist before, so undo may delete it.
    undo_journal_.push_back(CopyRecord{destination});
    VLOG(1) << "Copied " << source << " to " << destination;
    return true;
  }
  if (IsNotFound(win32::GetLastError())) {
    VLOG(1) << "Could not copy " << source << ", as it does not exist";
    return false;
  }
  // Any other copy error is logged before the source is tried as a directory, which CopyFileW
  // cannot copy.
  PLOG(ERROR) << "Failed to copy " << source << " to " << destination;
  VLOG(1) << "Attempting manual copy of directory " << source << " to "
          << destination;
  const Step step = [this](const base::FilePath& child,
                           const base::FilePath& destination_child,
                           bool) { return CopyCore(child, destination_child); };
  // Nothing here is tracked. The records are CopyRecord and CreatedDirectoryRecord only, so Undo
  // deletes the files before removing their directories.
  return ProcessDirectory(source, destination, /*track=*/false, step) ==
         DirectoryResult::kDone;
}

}  // namespace installer
