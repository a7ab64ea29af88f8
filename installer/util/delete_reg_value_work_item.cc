/*
 * Deletes one registry value after saving its type and data, so that a rollback can write the same
 * bytes back. DoImpl reads the value's size and type, then its bytes, and only then deletes it.
 * status_ records which path was taken, and RollbackImpl uses it to decide whether anything must
 * be restored. RollbackLeftoversRemain compares what the registry holds now with the saved type
 * and bytes.
 */
#include "installer/util/delete_reg_value_work_item.h"

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/registry_value_bytes.h"
#include "installer/util/registry_value_state.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

DeleteRegValueWorkItem::DeleteRegValueWorkItem(win32::HKEY predefined_root,
                                               const std::u16string& key_path,
                                               win32::DWORD wow64_access,
                                               const std::u16string& value_name)
    : predefined_root_(predefined_root), key_path_(key_path),
      value_name_(value_name), wow64_access_(wow64_access) {}

DeleteRegValueWorkItem::~DeleteRegValueWorkItem() = default;

bool DeleteRegValueWorkItem::DoImpl() {
  // Stays kValueUnchanged on every failure path, so a rollback after a failed run writes nothing.
  status_ = kValueUnchanged;
  base::win::RegistryKey key;
  win32::DWORD size = 0;
  win32::LONG result =
      key.Open(predefined_root_, key_path_.c_str(),
               win32::KEY_READ | win32::KEY_WRITE | wow64_access_);
  if (result == win32::ERROR_SUCCESS) {
    // A null buffer asks only for the data's size and type; size stays 0 for a value with no data.
    result =
        key.ReadValue(value_name_.c_str(), nullptr, &size, &previous_type_);
  }
  // A missing key (from Open) and a missing value (from ReadValue) both mean there is nothing to
  // delete, so the run succeeds.
  if (result == win32::ERROR_FILE_NOT_FOUND) {
    VLOG(1) << "(delete value) Key: " << base::UTF16ToUTF8(key_path_)
            << " or Value: " << base::UTF16ToUTF8(value_name_)
            << " does not exist.";
    status_ = kValueNotFound;
    return true;
  }

  if (result == win32::ERROR_SUCCESS) {
    // With size 0, previous_value_ stays empty, and a rollback writes an empty value of
    // previous_type_.
    if (size != 0) {
      result = ReadValueBytes(key, value_name_.c_str(), size, &previous_value_,
                              &previous_type_);
      if (result != win32::ERROR_SUCCESS) {
        VLOG(1) << "Failed to save original value. Error: " << result;
      }
    }
  } else if (key.Valid()) {
    VLOG(1) << "Failed to save original value. Error: " << result;
  }
  // A value whose data could not be saved would come back empty on
  // rollback: leave it in place instead.
  if (result != win32::ERROR_SUCCESS && key.Valid() && rollback_enabled()) {
    LOG(ERROR) << "Not deleting " << base::UTF16ToUTF8(value_name_)
               << " whose data could not be saved, error: " << result;
    return false;
  }

  // If the key never opened, result still holds the Open error and no deletion is tried. With
  // rollback disabled, a failed read does not stop the deletion.
  if (key.Valid()) result = key.DeleteValue(value_name_.c_str());
  if (result != win32::ERROR_SUCCESS) {
    VLOG(1) << "Failed to delete value " << base::UTF16ToUTF8(value_name_)
            << " error: " << result;
    return false;
  }
  status_ = kValueDeleted;
  return true;
}

void DeleteRegValueWorkItem::RollbackImpl() {
  // kValueUnchanged also covers a run that failed before deleting, so there is nothing to restore.
  if (status_ == kValueNotFound || status_ == kValueUnchanged) {
    status_ = kValueRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  base::win::RegistryKey key;
  win32::LONG result =
      key.Open(predefined_root_, key_path_.c_str(),
               win32::KEY_READ | win32::KEY_WRITE | wow64_access_);
  if (result == win32::ERROR_SUCCESS) {
    result = WriteValueBytes(key, value_name_.c_str(), previous_value_,
                             previous_type_);
  } else {
    VLOG(1) << "can not open " << base::UTF16ToUTF8(key_path_)
            << " error: " << result;
  }
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Rollback could not put back "
               << base::UTF16ToUTF8(value_name_) << " in "
               << base::UTF16ToUTF8(key_path_) << ", error: " << result;
    set_rollback_incomplete();
  }
}

bool DeleteRegValueWorkItem::RollbackLeftoversRemain() const {
  // True when the value is missing, or its type or bytes differ from those DoImpl saved.
  return !RegistryValueIs(predefined_root_, key_path_, wow64_access_,
                          value_name_,
                          RegistryValueData{previous_type_, previous_value_});
}

}  // namespace installer
