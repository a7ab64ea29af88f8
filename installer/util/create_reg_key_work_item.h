// A work item that creates a registry key path; its rollback deletes the keys
// it created, leaf first, while they hold no values and no sub-keys.
#ifndef INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
#define INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_

#include <string>
#include <vector>

#include "installer/util/work_item.h"
#include "win32/types.h"

namespace installer {

class CreateRegKeyWorkItem : public WorkItem {
 public:
  CreateRegKeyWorkItem(win32::HKEY predefined_root, const std::u16string& path,
                       win32::DWORD wow64_access);
  ~CreateRegKeyWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  // Whether a key the rollback could not delete is still there, unused.
  bool RollbackLeftoversRemain() const override;

  // Fills |key_list_| with the path and its ancestors, leaf first; false for
  // an empty path.
  bool InitKeyList();

  // Deletes |key_path| when it is empty. True also when it is gone already
  // or someone else filled it (values, or sub-keys that Do did not make),
  // which keeps it on purpose; false when it could not be told or deleted.
  bool DeleteKeyIfUnused(const std::u16string& key_path);

  // Whether |key_path| exists and holds nothing, or cannot be read.
  bool KeyLeftUnused(const std::u16string& key_path) const;

  const win32::HKEY predefined_root_;
  const std::u16string path_;
  const win32::DWORD wow64_access_;
  // After Do, exactly the keys Do created, leaf first.
  std::vector<std::u16string> key_list_;
  bool key_created_ = false;
  // The keys that the last rollback could not delete.
  std::vector<std::u16string> keys_not_deleted_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
