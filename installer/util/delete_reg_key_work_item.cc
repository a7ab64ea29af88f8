/*
 * Implements the work item that deletes a registry key tree. DoImpl refuses an empty path. Only
 * while rollback is enabled does it back up the key before deleting it. RollbackImpl acts only
 * when that backup was taken: it deletes whatever is at the path, writes the backup back, and
 * marks the rollback incomplete if either step fails. RollbackLeftoversRemain compares the key
 * with the backup.
 */
#include "installer/util/delete_reg_key_work_item.h"

#include "base/logging.h"
#include "installer/util/registry_util.h"

namespace installer {

DeleteRegKeyWorkItem::DeleteRegKeyWorkItem(win32::HKEY predefined_root,
                                           const std::u16string& path,
                                           win32::DWORD wow64_access)
    : predefined_root_(predefined_root), path_(path),
      wow64_access_(wow64_access) {}

DeleteRegKeyWorkItem::~DeleteRegKeyWorkItem() = default;

bool DeleteRegKeyWorkItem::DoImpl() {
  if (path_.empty()) return false;
  if (rollback_enabled()) {
    if (!backup_.Initialize(predefined_root_, path_.c_str(), wow64_access_)) {
      LOG(ERROR) << "Failed to backup destination for registry key copy.";
      return false;
    }
    // Without rollback no backup is taken, and this flag then keeps RollbackImpl from doing
    // anything.
    backup_initialized_ = true;
  }
  return DeleteRegistryKey(predefined_root_, path_, wow64_access_);
}

void DeleteRegKeyWorkItem::RollbackImpl() {
  if (!backup_initialized_) return;
  // Whatever was created there since goes first; what stays of it leaves
  // the key unlike its backup.
  if (!DeleteRegistryKey(predefined_root_, path_, wow64_access_))
    set_rollback_incomplete();
  if (!backup_.WriteTo(predefined_root_, path_.c_str(), wow64_access_)) {
    LOG(ERROR) << "Failed to restore key in rollback.";
    set_rollback_incomplete();
  }
}

bool DeleteRegKeyWorkItem::RollbackLeftoversRemain() const {
  return !backup_.Matches(predefined_root_, path_.c_str(), wow64_access_);
}

}  // namespace installer
