// A work item that deletes a registry key tree; while rollback is enabled it
// first backs the key up so that the rollback can restore it.
#ifndef INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_

#include <string>

#include "installer/util/registry_key_backup.h"
#include "installer/util/work_item.h"
#include "win32/types.h"

namespace installer {

class DeleteRegKeyWorkItem : public WorkItem {
 public:
  DeleteRegKeyWorkItem(win32::HKEY predefined_root, const std::u16string& path,
                       win32::DWORD wow64_access);
  ~DeleteRegKeyWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  // Whether the key tree is not exactly as it was backed up.
  bool RollbackLeftoversRemain() const override;

  const win32::HKEY predefined_root_;
  const std::u16string path_;
  const win32::DWORD wow64_access_;
  RegistryKeyBackup backup_;
  bool backup_initialized_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
