// Replacing one file by another, with a backup name so that a replace that
// fails halfway can be finished or undone.
#include "base/files/file_util.h"
#include "base/metrics/histogram_functions.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"

namespace base {

namespace {

// Outcomes of ReplaceFileW, as recorded. The odd value after a failure
// kind means that the fallback move succeeded.
enum ReplaceResult {
  kReplaced = 0,
  kUnableToMoveReplacement = 2,     // 1176
  kInUseMovesFailed = 4,            // 1177 with a backup, not restored
  kInUseMovesFailedRestored = 5,    // 1177 with a backup, restored
  kFileNotFound = 6,                // 2
  kOtherError = 8,                  // anything else
  kInUseWithoutBackup = 10,         // 1177 without a backup
  kInUseRetriedMoveSucceeded = 12,  // 1177 with a backup
  kReplaceResultMax = 13,
};

void RecordReplaceResult(int result) {
  RecordExactLinearHistogram("Windows.ReplaceFileResult", result,
                             kReplaceResultMax);
}

// Tries |from| -> |to| up to three times, 50 ms apart.
bool MoveWithRetries(const FilePath& from, const FilePath& to) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) PlatformThread::Sleep(Milliseconds(50));
    if (win32::MoveFileW(from.value().c_str(), to.value().c_str())) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReplaceFileW(const FilePath& from_path, const FilePath& to_path,
                  File::Error* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);

  // Reserve a free name beside the target for the platform's backup of it:
  // create a temporary file and let it go again when it closes.
  FilePath backup;
  {
    File reserved = CreateAndOpenTemporaryFileInDirWithFlags(
        to_path.DirName(), &backup, kDefaultTemporaryFileFlags, u"");
    if (reserved.IsValid()) {
      reserved.DeleteOnClose(true);
    } else {
      backup.clear();
    }
  }
  const bool has_backup = !backup.empty();

  if (win32::ReplaceFileW(to_path.value().c_str(), from_path.value().c_str(),
                          has_backup ? backup.value().c_str() : nullptr,
                          win32::REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr)) {
    if (has_backup) DoDeleteFile(backup, false);
    RecordReplaceResult(kReplaced);
    return true;
  }
  const win32::DWORD replace_error = win32::GetLastError();

  if (replace_error == win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
      has_backup) {
    // The target already went to the backup name: put the new file in its
    // place, or else the old one back.
    if (MoveWithRetries(from_path, to_path)) {
      DoDeleteFile(backup, false);
      RecordReplaceResult(kInUseRetriedMoveSucceeded);
      return true;
    }
    const bool restored = MoveWithRetries(backup, to_path);
    RecordReplaceResult(restored ? kInUseMovesFailedRestored
                                 : kInUseMovesFailed);
    if (error) *error = File::FILE_ERROR_IN_USE;
    win32::SetLastError(replace_error);
    return false;
  }

  const bool moved =
      win32::MoveFileW(from_path.value().c_str(), to_path.value().c_str());
  const win32::DWORD move_error = win32::GetLastError();
  int result = kOtherError;
  if (replace_error == win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    result = kUnableToMoveReplacement;
  } else if (replace_error == win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    result = kInUseWithoutBackup;
  } else if (replace_error == win32::ERROR_FILE_NOT_FOUND) {
    result = kFileNotFound;
  }
  RecordReplaceResult(result + (moved ? 1 : 0));
  if (moved) {
    if (has_backup) DoDeleteFile(backup, false);
    return true;
  }
  if (error) {
    *error = File::OSErrorToFileError(replace_error);
    // A missing target: the move's failure is the one that matters.
    if (*error == File::FILE_ERROR_NOT_FOUND) {
      *error = File::OSErrorToFileError(move_error);
    }
  }
  win32::SetLastError(move_error);
  return false;
}

}  // namespace base
