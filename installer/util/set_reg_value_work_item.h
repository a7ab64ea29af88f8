// A work item that sets a registry value (a string, a 32-bit or 64-bit
// number, or a string computed from the value already there), saving the
// value it replaces so that the rollback can put it back. The key must
// exist: this kind never creates keys.
#ifndef INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
#define INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "installer/util/work_item.h"
#include "win32/types.h"

namespace installer {

class SetRegValueWorkItem : public WorkItem {
 public:
  enum SettingStatus : int32_t {
    kSetPending = 0,
    kValueCreated = 1,
    kValueOverwritten = 2,
    kValueUnchanged = 3,
    kValueRolledBack = 4,
  };

  // REG_SZ.
  SetRegValueWorkItem(win32::HKEY predefined_root,
                      const std::u16string& key_path, win32::DWORD wow64_access,
                      const std::u16string& value_name,
                      const std::u16string& value_data, bool overwrite);
  // REG_DWORD.
  SetRegValueWorkItem(win32::HKEY predefined_root,
                      const std::u16string& key_path, win32::DWORD wow64_access,
                      const std::u16string& value_name, win32::DWORD value_data,
                      bool overwrite);
  // REG_QWORD.
  SetRegValueWorkItem(win32::HKEY predefined_root,
                      const std::u16string& key_path, win32::DWORD wow64_access,
                      const std::u16string& value_name, uint64_t value_data,
                      bool overwrite);
  // REG_SZ computed from the existing value (the empty string when it is
  // missing or not a string); always overwrites.
  SetRegValueWorkItem(win32::HKEY predefined_root,
                      const std::u16string& key_path, win32::DWORD wow64_access,
                      const std::u16string& value_name,
                      GetValueFromExistingCallback get_value_callback);
  ~SetRegValueWorkItem() override;

  SettingStatus status() const { return status_; }

 protected:
  bool DoImpl() override;
  void RollbackImpl() override;
  // Whether the value is not as before the item ran: the old data, or no
  // value where the item created it.
  bool RollbackLeftoversRemain() const override;

 private:
  const win32::HKEY predefined_root_;
  const std::u16string key_path_;
  const std::u16string value_name_;
  const win32::DWORD wow64_access_;
  GetValueFromExistingCallback get_value_callback_;
  const bool overwrite_;
  const win32::DWORD type_;
  std::vector<uint8_t> value_;
  // Set only when the old value was saved in full, whatever its type (a
  // REG_NONE value has type 0 and still exists).
  bool previous_value_saved_ = false;
  win32::DWORD previous_type_ = 0;
  std::vector<uint8_t> previous_value_;
  SettingStatus status_ = kSetPending;
  // What the last rollback put back: the old value, or no value.
  bool rollback_restored_previous_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
