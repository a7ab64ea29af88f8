/*
 * Creates a named directory together with any parents it lacks, and later removes that same chain.
 * Initialize records the highest directory it had to create before it creates anything. Delete
 * then removes the working tree and walks up the parents to that directory, removing each one or
 * scheduling it for deletion at restart. The destructor calls Delete on a live object, and Release
 * drops both paths so that nothing is removed.
 */
#include "installer/util/self_cleaning_temp_dir.h"

#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"

namespace installer {

SelfCleaningTempDir::SelfCleaningTempDir() = default;

SelfCleaningTempDir::~SelfCleaningTempDir() {
  // Only an object that is initialised and not yet deleted or released tries again here; a failure
  // is only logged.
  if (!temp_dir_.empty() && !Delete()) {
    LOG(WARNING) << "Failed to clean temp dir in dtor " << temp_dir_;
  }
}

// static
base::FilePath
SelfCleaningTempDir::FindTopMissingDirectory(const base::FilePath& parent_dir) {
  base::FilePath base_dir;
  if (base::PathExists(parent_dir)) return base_dir;
  base::FilePath current = parent_dir;
  // Example: for C:\work\a\b with only C:\work present, base_dir becomes C:\work\a\b, then
  // C:\work\a, and C:\work exists, so C:\work\a is returned. At a root, DirName returns the same
  // path, which ends the loop.
  do {
    base_dir = current;
    current = current.DirName();
  } while (current != base_dir && !base::PathExists(current));
  // current is the first ancestor that exists; when it is a file, CreateDirectory in Initialize
  // fails below it.
  if (!base::DirectoryExists(current)) {
    LOG(WARNING) << "A non-directory is at the base of the path leading to a "
                    "desired temp directory location: "
                 << current;
  }
  return base_dir;
}

bool SelfCleaningTempDir::Initialize(const base::FilePath& parent_dir,
                                     const std::u16string& temp_name) {
  if (!temp_dir_.empty()) {
    LOG(ERROR) << "Attempting to re-initialize a SelfSelfCleaningTempDir.";
    return false;
  }
  const base::FilePath temp_dir = parent_dir.Append(temp_name);
  // This is computed before the directory is made, because afterwards every ancestor exists. The
  // members change only on success, so a failed call leaves the object uninitialised.
  base::FilePath base_dir = FindTopMissingDirectory(parent_dir);
  if (!base::CreateDirectory(temp_dir)) return false;
  base_dir_ = std::move(base_dir);
  temp_dir_ = temp_dir;
  return true;
}

bool SelfCleaningTempDir::Delete() {
  if (temp_dir_.empty()) {
    LOG(ERROR) << "Attempting to Delete an uninitialized SelfCleaningTempDir.";
    return false;
  }
  bool schedule = false;
  if (!base::DeletePathRecursively(temp_dir_)) {
    LOG(WARNING) << "Failed to delete temporary directory " << temp_dir_
                 << ". Scheduling for deletion at reboot.";
    schedule = true;
    // If even scheduling fails, both paths are kept and false is returned, so a later Delete or
    // the destructor tries again.
    if (!ScheduleDirectoryForDeletion(temp_dir_)) return false;
  }

  if (!base_dir_.empty()) {
    base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
    // Up to and including the base directory. A directory cannot go while a
    // child remains, so once one is scheduled, so is every one above it.
    base::FilePath directory = temp_dir_;
    do {
      directory = directory.DirName();
      if (!schedule) {
        if (win32::RemoveDirectoryW(directory.value().c_str())) continue;
        // A non-empty parent is expected when other content shares it, so only other errors are
        // logged.
        if (win32::GetLastError() != win32::ERROR_DIR_NOT_EMPTY) {
          PLOG(WARNING) << "Error removing directory " << directory;
        }
        schedule = true;
      }
      ScheduleEntryForDeletion(directory);
    } while (directory != base_dir_ && directory != directory.DirName());
  }

  // Clearing both paths lets Initialize be called again and stops the destructor from acting.
  base_dir_.clear();
  temp_dir_.clear();
  return true;
}

void SelfCleaningTempDir::Release() {
  base_dir_.clear();
  temp_dir_.clear();
}

}  // namespace installer
