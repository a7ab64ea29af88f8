#include "installer/util/create_reg_key_work_item.h"

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

CreateRegKeyWorkItem::CreateRegKeyWorkItem(win32::HKEY predefined_root,
                                           const std::u16string& path,
                                           win32::DWORD wow64_access)
    : predefined_root_(predefined_root), path_(path),
      wow64_access_(wow64_access) {}

CreateRegKeyWorkItem::~CreateRegKeyWorkItem() = default;

bool CreateRegKeyWorkItem::InitKeyList() {
  if (path_.empty()) return false;
  // Key paths split like file paths: a slash separates as a backslash does.
  base::FilePath path(path_);
  for (;;) {
    key_list_.push_back(path.value());
    const base::FilePath parent = path.DirName();
    if (parent == path || parent.value() == u".") break;
    path = parent;
  }
  return true;
}

bool CreateRegKeyWorkItem::DoImpl() {
  if (!InitKeyList()) {
    VLOG(1) << "no key to create";
    return true;
  }
  // From the top-most ancestor down to the leaf.
  for (size_t i = key_list_.size(); i > 0; --i) {
    const std::u16string key_path = key_list_[i - 1];
    base::win::RegistryKey key;
    win32::DWORD disposition = 0;
    if (key.CreateWithDisposition(
            predefined_root_, key_path.c_str(), &disposition,
            win32::KEY_READ | wow64_access_) != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to create " << base::UTF16ToUTF8(key_path);
      return false;
    }
    if (disposition == win32::REG_OPENED_EXISTING_KEY) {
      if (key_created_) {
        // A key below one this walk created cannot exist already.
        LOG(ERROR) << base::UTF16ToUTF8(key_path)
                   << " exists, this is not expected.";
        return false;
      }
      // Not ours to remove on rollback.
      key_list_.pop_back();
    } else if (disposition == win32::REG_CREATED_NEW_KEY) {
      VLOG(1) << "created " << base::UTF16ToUTF8(key_path);
      key_created_ = true;
    } else {
      LOG(ERROR) << "unkown disposition";
      return false;
    }
  }
  return true;
}

bool CreateRegKeyWorkItem::DeleteKeyIfUnused(const std::u16string& key_path) {
  base::win::RegistryKey key;
  const win32::LONG opened = key.Open(predefined_root_, key_path.c_str(),
                                      win32::KEY_QUERY_VALUE | wow64_access_);
  if (opened == win32::ERROR_FILE_NOT_FOUND) return true;
  if (opened != win32::ERROR_SUCCESS) return false;
  const base::win::RegistryKey::ValueCount count = key.GetValueCount();
  if (!count.ok()) return false;
  if (count.count == 0) {
    const win32::LONG deleted = key.DeleteKey(u"", /*recursive=*/false);
    if (deleted == win32::ERROR_SUCCESS ||
        deleted == win32::ERROR_FILE_NOT_FOUND) {
      VLOG(1) << "rollback: delete " << base::UTF16ToUTF8(key_path);
      return true;
    }
    // Only sub-keys that someone else made keep an empty key.
    if (!base::win::RegistryKeyIterator(predefined_root_, key_path.c_str(),
                                        wow64_access_)
             .Valid()) {
      return false;
    }
  }
  VLOG(1) << "rollback: can not delete " << base::UTF16ToUTF8(key_path);
  return true;
}

bool CreateRegKeyWorkItem::KeyLeftUnused(
    const std::u16string& key_path) const {
  base::win::RegistryKey key;
  const win32::LONG opened = key.Open(predefined_root_, key_path.c_str(),
                                      win32::KEY_QUERY_VALUE | wow64_access_);
  if (opened == win32::ERROR_FILE_NOT_FOUND) return false;
  if (opened != win32::ERROR_SUCCESS) return true;
  const base::win::RegistryKey::ValueCount count = key.GetValueCount();
  if (!count.ok()) return true;
  // Filled by someone else, it is theirs to keep, as the rollback judged.
  if (count.count != 0) return false;
  return !base::win::RegistryKeyIterator(predefined_root_, key_path.c_str(),
                                         wow64_access_)
              .Valid();
}

void CreateRegKeyWorkItem::RollbackImpl() {
  keys_not_deleted_.clear();
  if (!key_created_) return;
  // Leaf first; a key that someone else filled stays.
  for (const std::u16string& key_path : key_list_) {
    if (DeleteKeyIfUnused(key_path)) continue;
    // Neither gone nor filled by someone else: the key this item made
    // stays where it should not.
    LOG(ERROR) << "Rollback could not delete " << base::UTF16ToUTF8(key_path);
    keys_not_deleted_.push_back(key_path);
    set_rollback_incomplete();
  }
  key_created_ = false;
  key_list_.clear();
}

bool CreateRegKeyWorkItem::RollbackLeftoversRemain() const {
  // A later undo may have taken the key away (deleting a tree above it).
  for (const std::u16string& key_path : keys_not_deleted_) {
    if (KeyLeftUnused(key_path)) return true;
  }
  return false;
}

}  // namespace installer
