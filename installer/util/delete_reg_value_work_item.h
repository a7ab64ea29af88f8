// A work item that deletes a registry value after saving its type and data,
// so that the rollback can write it back.
#ifndef INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "installer/util/work_item.h"
#include "win32/types.h"

namespace installer {

class DeleteRegValueWorkItem : public WorkItem {
 public:
  enum DeletionStatus : int32_t {
    kDeletePending = 0,
    kValueDeleted = 1,
    kValueNotFound = 2,
    kValueRolledBack = 3,
    kValueUnchanged = 4,
  };

  DeleteRegValueWorkItem(win32::HKEY predefined_root,
                         const std::u16string& key_path,
                         win32::DWORD wow64_access,
                         const std::u16string& value_name);
  ~DeleteRegValueWorkItem() override;

  DeletionStatus status() const { return status_; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  // Whether the value is not back with its old type and data.
  bool RollbackLeftoversRemain() const override;

  const win32::HKEY predefined_root_;
  const std::u16string key_path_;
  const std::u16string value_name_;
  const win32::DWORD wow64_access_;
  DeletionStatus status_ = kDeletePending;
  win32::DWORD previous_type_ = 0;
  std::vector<uint8_t> previous_value_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
