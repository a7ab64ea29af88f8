/*
 * Creates an absolute directory and any missing ancestors: it recurses upward until a create
 * succeeds, then creates back down, and remembers the top-most directory it made. Rollback walks
 * from the leaf up to that top, removing directories that are now empty. It keeps those it could
 * not remove so that the leftover check can test whether they still exist.
 */
#include "installer/util/create_dir_work_item.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"

namespace installer {

CreateDirWorkItem::CreateDirWorkItem(const base::FilePath& path)
    : path_(path) {}

CreateDirWorkItem::~CreateDirWorkItem() = default;

bool CreateDirWorkItem::DoImpl() {
  if (!path_.IsAbsolute()) return false;
  // Zero means the path was created here; otherwise check what already stands at the path.
  if (CreateDirectoryRecursive(path_, path_) == 0) return true;

  const win32::DWORD attributes =
      win32::GetFileAttributesW(path_.value().c_str());
  if (attributes == win32::INVALID_FILE_ATTRIBUTES) {
    const win32::DWORD error = win32::GetLastError();
    if (error == win32::ERROR_FILE_NOT_FOUND ||
        error == win32::ERROR_PATH_NOT_FOUND) {
      return false;
    }
    PLOG(ERROR) << "Presuming that " << path_
                << " is a directory since its attributes cannot be read";
    return true;
  }
  if (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) return true;
  LOG(ERROR) << path_
             << " exists but is not a directory (attributes = " << attributes
             << ")";
  return false;
}

win32::DWORD CreateDirWorkItem::CreateDirectoryRecursive(
    const base::FilePath& path_for_messages, const base::FilePath& path) {
  const base::FilePath parent = path.DirName();
  // DirName of a root returns the root itself, so no ancestor could be made; this sentinel stops
  // the recursion.
  if (parent == path) {
    LOG(ERROR) << "Failed to create any ancestor of directory "
               << path_for_messages;
    return win32::ERROR_NO_MORE_FILES;
  }
  if (win32::CreateDirectoryW(path.value().c_str(), nullptr)) {
    VLOG(1) << "Created directory " << path;
    // Only the first create to succeed sets the top, because the descendants are made by the retry
    // below. For example, with C:\a present, creating C:\a\b\c sets the top to C:\a\b.
    top_path_ = path;
    return 0;
  }
  const win32::DWORD error = win32::GetLastError();
  if (error == win32::ERROR_ALREADY_EXISTS) {
    VLOG(1) << "File or directory " << path << " already exists.";
    return error;
  }

  const win32::DWORD parent_result =
      CreateDirectoryRecursive(path_for_messages, parent);
  // The root was reached, so the caller gets this level's own error rather than the sentinel.
  if (parent_result == win32::ERROR_NO_MORE_FILES) return error;
  if (parent_result == win32::ERROR_ALREADY_EXISTS) {
    // The parent exists, so the failure was real.
    win32::SetLastError(error);
    PLOG(ERROR) << "Failed to create directory " << path.BaseName()
                << " in existing parent " << parent;
    return error;
  }
  if (parent_result != 0) return parent_result;

  // The parent now exists, so this level is tried once more.
  if (!win32::CreateDirectoryW(path.value().c_str(), nullptr)) {
    const win32::DWORD retry_error = win32::GetLastError();
    PLOG(ERROR) << "Failed to create directory " << path;
    return retry_error;
  }
  VLOG(1) << "Created directory " << path;
  return 0;
}

void CreateDirWorkItem::RollbackImpl() {
  // Empty when Do created nothing, so directories that existed before Do are never removed.
  if (top_path_.empty()) return;
  // Directories that are not empty stay.
  base::FilePath path = path_;
  for (;;) {
    if (!win32::RemoveDirectoryW(path.value().c_str())) {
      const win32::DWORD error = win32::GetLastError();
      // One that someone else filled stays on purpose; a parent of one that
      // could not go is not empty either, so it is reported once.
      if (error != win32::ERROR_DIR_NOT_EMPTY &&
          error != win32::ERROR_FILE_NOT_FOUND &&
          error != win32::ERROR_PATH_NOT_FOUND) {
        LOG(ERROR) << "Rollback could not remove " << path.AsUTF8Unsafe()
                   << ", error: " << error;
        not_removed_.push_back(path);
        set_rollback_incomplete();
      }
    }
    // Stopping at the top keeps any ancestors that were there before Do.
    if (path == top_path_) break;
    const base::FilePath parent = path.DirName();
    if (parent == path) break;
    path = parent;
  }
}

bool CreateDirWorkItem::RollbackLeftoversRemain() const {
  for (const base::FilePath& path : not_removed_) {
    // A path counts only while it is still present, so a later undo that removed it clears the
    // leftover.
    if (base::PathExists(path)) return true;
  }
  return false;
}

}  // namespace installer
