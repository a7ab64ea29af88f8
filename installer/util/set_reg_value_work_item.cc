/*
 * Sets one registry value under an existing key and undoes it on rollback. Each constructor fixes
 * the value type and, except the callback form, the data bytes. DoImpl reads what is already
 * there, keeps a copy when rollback or the callback needs one, writes the new bytes and records in
 * status_ whether it created, overwrote or left the value. RollbackImpl uses that status to write
 * the saved bytes back or delete the value. RollbackLeftoversRemain then checks the registry
 * against what the rollback meant to restore.
 */
#include "installer/util/set_reg_value_work_item.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/registry_value_bytes.h"
#include "installer/util/registry_value_state.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

// The UTF-16 text with its terminating NUL, as registry string data.
std::vector<uint8_t> StringBytes(const std::u16string& text) {
  // Example: u"ab" gives 6 bytes, four for the text and two zero bytes from the vector's zero fill
  // forming the terminator.
  std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
  return bytes;
}

template <typename Number>
std::vector<uint8_t> NumberBytes(Number number) {
  // Copies the number's bytes in the machine's order: 4 for a DWORD, 8 for a 64-bit value.
  std::vector<uint8_t> bytes(sizeof(number));
  std::memcpy(bytes.data(), &number, sizeof(number));
  return bytes;
}

// String data without one trailing NUL.
std::u16string BytesToString(const std::vector<uint8_t>& bytes) {
  // An odd byte count loses its last byte to the division. Example: the 6 bytes of "ab" plus a NUL
  // give 3 units, and the pop leaves "ab"; an embedded or second NUL stays.
  std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

}  // namespace

SetRegValueWorkItem::SetRegValueWorkItem(win32::HKEY predefined_root,
                                         const std::u16string& key_path,
                                         win32::DWORD wow64_access,
                                         const std::u16string& value_name,
                                         const std::u16string& value_data,
                                         bool overwrite)
    : predefined_root_(predefined_root), key_path_(key_path),
      value_name_(value_name), wow64_access_(wow64_access),
      overwrite_(overwrite), type_(win32::REG_SZ),
      value_(StringBytes(value_data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(win32::HKEY predefined_root,
                                         const std::u16string& key_path,
                                         win32::DWORD wow64_access,
                                         const std::u16string& value_name,
                                         win32::DWORD value_data,
                                         bool overwrite)
    : predefined_root_(predefined_root), key_path_(key_path),
      value_name_(value_name), wow64_access_(wow64_access),
      overwrite_(overwrite), type_(win32::REG_DWORD),
      value_(NumberBytes(value_data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(win32::HKEY predefined_root,
                                         const std::u16string& key_path,
                                         win32::DWORD wow64_access,
                                         const std::u16string& value_name,
                                         uint64_t value_data, bool overwrite)
    : predefined_root_(predefined_root), key_path_(key_path),
      value_name_(value_name), wow64_access_(wow64_access),
      overwrite_(overwrite), type_(win32::REG_QWORD),
      value_(NumberBytes(value_data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    GetValueFromExistingCallback get_value_callback)
    : predefined_root_(predefined_root), key_path_(key_path),
      value_name_(value_name), wow64_access_(wow64_access),
      get_value_callback_(std::move(get_value_callback)), overwrite_(true),
      type_(win32::REG_SZ) {
  // The callback form has no fixed data, since it is computed only in DoImpl, so a null callback
  // is stopped here.
  CHECK(!get_value_callback_.is_null());
}

SetRegValueWorkItem::~SetRegValueWorkItem() = default;

bool SetRegValueWorkItem::DoImpl() {
  // Set first, so every failing return leaves a status that RollbackImpl treats as nothing to
  // undo.
  status_ = kValueUnchanged;
  base::win::RegistryKey key;
  win32::LONG result =
      key.Open(predefined_root_, key_path_.c_str(),
               win32::KEY_READ | win32::KEY_SET_VALUE | wow64_access_);
  if (result != win32::ERROR_SUCCESS) {
    VLOG(1) << "can not open " << base::UTF16ToUTF8(key_path_)
            << " error: " << result;
    return false;
  }

  win32::DWORD size = 0;
  win32::DWORD type = 0;
  // A null buffer asks only for the type and size. ERROR_FILE_NOT_FOUND means there is no value;
  // any other result is treated as a value being present.
  result = key.ReadValue(value_name_.c_str(), nullptr, &size, &type);
  if (result != win32::ERROR_FILE_NOT_FOUND) {
    // Without overwrite, an existing value is left alone and the item succeeds with status
    // kValueUnchanged.
    if (!overwrite_) return true;
    // The callback needs the old text even when rollback is off.
    const bool save = rollback_enabled() || !get_value_callback_.is_null();
    if (result == win32::ERROR_SUCCESS && save) {
      previous_type_ = type;
      // A zero-length value has no bytes to read; previous_value_ stays empty but still counts as
      // saved, along with its type.
      if (size != 0) {
        result = ReadValueBytes(key, value_name_.c_str(), size,
                                &previous_value_, &previous_type_);
        if (result != win32::ERROR_SUCCESS) {
          VLOG(1) << "Failed to save original value. Error: " << result;
        }
      }
      previous_value_saved_ = result == win32::ERROR_SUCCESS;
    }
    // An old value that could not be saved would be lost on rollback (it
    // would come back empty, or be deleted): leave it in place instead.
    if (result != win32::ERROR_SUCCESS && rollback_enabled()) {
      LOG(ERROR) << "Not overwriting " << base::UTF16ToUTF8(value_name_)
                 << " in " << base::UTF16ToUTF8(key_path_)
                 << " whose old value could not be saved, error: " << result;
      return false;
    }
  }

  if (!get_value_callback_.is_null()) {
    // Only a saved REG_SZ value is passed on. previous_type_ starts at 0, so a missing value gives
    // the callback an empty string. Running the callback consumes it.
    const std::u16string previous_text = previous_type_ == win32::REG_SZ
                                             ? BytesToString(previous_value_)
                                             : std::u16string();
    value_ = StringBytes(std::move(get_value_callback_).Run(previous_text));
  }

  result = WriteValueBytes(key, value_name_.c_str(), value_, type_);
  if (result != win32::ERROR_SUCCESS) {
    VLOG(1) << "Failed to write value " << base::UTF16ToUTF8(key_path_)
            << " error: " << result;
    return false;
  }
  if (type_ == win32::REG_SZ) {
    VLOG(1) << "Successfully wrote value "
            << base::UTF16ToUTF8(BytesToString(value_)) << " into "
            << base::UTF16ToUTF8(key_path_);
  } else {
    VLOG(1) << "Successfully wrote into " << base::UTF16ToUTF8(key_path_);
  }
  // kValueOverwritten needs the old value saved in full; otherwise the item counts as having
  // created the value, and the rollback deletes it.
  status_ = previous_value_saved_ ? kValueOverwritten : kValueCreated;
  return true;
}

void SetRegValueWorkItem::RollbackImpl() {
  if (status_ == kValueUnchanged) {
    status_ = kValueRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  // Kept for RollbackLeftoversRemain: an overwritten value should read back as the saved data, and
  // a created one should be absent.
  rollback_restored_previous_ = status_ == kValueOverwritten;
  base::win::RegistryKey key;
  win32::LONG result = key.Open(predefined_root_, key_path_.c_str(),
                                win32::KEY_SET_VALUE | wow64_access_);
  if (result != win32::ERROR_SUCCESS) {
    VLOG(1) << "rollback: can not open " << base::UTF16ToUTF8(key_path_)
            << " error: " << result;
    // A value this item created is gone with its key; one it overwrote
    // cannot be put back.
    if (status_ == kValueOverwritten || result != win32::ERROR_FILE_NOT_FOUND)
      set_rollback_incomplete();
    return;
  }
  if (status_ == kValueOverwritten) {
    result = WriteValueBytes(key, value_name_.c_str(), previous_value_,
                             previous_type_);
    VLOG(1) << "rollback: restoring " << base::UTF16ToUTF8(value_name_)
            << " error: " << result;
  } else {
    CHECK(status_ == kValueCreated);
    result = key.DeleteValue(value_name_.c_str());
    VLOG(1) << "rollback: deleting " << base::UTF16ToUTF8(value_name_)
            << " error: " << result;
    // A created value that is already gone is exactly what the undo wanted.
    if (result == win32::ERROR_FILE_NOT_FOUND) result = win32::ERROR_SUCCESS;
  }
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Rollback could not put back "
               << base::UTF16ToUTF8(value_name_) << " in "
               << base::UTF16ToUTF8(key_path_) << ", error: " << result;
    set_rollback_incomplete();
  }
  // Set even when the undo failed; that failure is kept separately by set_rollback_incomplete.
  status_ = kValueRolledBack;
}

bool SetRegValueWorkItem::RollbackLeftoversRemain() const {
  // An undo whose write failed may still find the old data in place: the
  // run wrote the same data, or an earlier item's undo put it back.
  std::optional<RegistryValueData> before;
  // Without a restored value, before stays empty, which asks for the value to be absent.
  if (rollback_restored_previous_)
    before = RegistryValueData{previous_type_, previous_value_};
  return !RegistryValueIs(predefined_root_, key_path_, wow64_access_,
                          value_name_, before);
}

}  // namespace installer
