/*
 * A registry value to write or remove is turned into work items or compared with the live
 * registry. Each entry holds a key path, a value name (empty for the default value) and either
 * string or DWORD data; the root is supplied only by the caller of AddToWorkItemList or TestState.
 * ExistsInRegistry layers a user-then-machine lookup on top of TestState.
 */
#include "installer/util/registry_entry.h"

#include "base/strings/string_util.h"
#include "base/win/registry.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

// An empty name stands for the key's default value.
RegistryEntry::RegistryEntry(const std::u16string& key_path,
                             const std::u16string& value)
    : RegistryEntry(key_path, std::u16string(), value) {}

RegistryEntry::RegistryEntry(const std::u16string& key_path,
                             const std::u16string& name,
                             const std::u16string& value)
    : key_path_(key_path), name_(name), is_string_(true), string_value_(value),
      number_value_(0) {}

// string_value_ stays empty for DWORD entries.
RegistryEntry::RegistryEntry(const std::u16string& key_path,
                             const std::u16string& name, win32::DWORD value)
    : key_path_(key_path), name_(name), is_string_(false),
      number_value_(value) {}

void RegistryEntry::AddToWorkItemList(win32::HKEY root,
                                      WorkItemList* items) const {
  // Both delete kinds add a single deletion item, and the stored data is ignored.
  switch (removal_kind_) {
  case kDeleteKey:
    items->AddDeleteRegKeyWorkItem(root, key_path_, 0);
    return;
  case kDeleteValue:
    items->AddDeleteRegValueWorkItem(root, key_path_, 0, name_);
    return;
  case kWrite:
    break;
  }
  // The key is created first so the value item has a parent to write into.
  items->AddCreateRegKeyWorkItem(root, key_path_, 0);
  if (is_string_) {
    items->AddSetRegStringValueWorkItem(root, key_path_, 0, name_,
                                        string_value_, true);
  } else {
    items->AddSetRegDwordValueWorkItem(root, key_path_, 0, name_, number_value_,
                                       true);
  }
}

RegistryEntry::State RegistryEntry::TestState(win32::HKEY root) const {
  base::win::RegistryKey key;
  // The open result is not checked: when the open fails, the read below fails too, giving
  // kDoesNotExist.
  key.Open(root, key_path_.c_str(), win32::KEY_QUERY_VALUE);
  if (is_string_) {
    std::u16string read;
    if (key.ReadValue(name_.c_str(), &read) != win32::ERROR_SUCCESS) {
      return kDoesNotExist;
    }
    // Letter case never makes two values differ.
    return read.size() == string_value_.size() &&
                   base::EqualsCaseInsensitiveASCII(read, string_value_)
               ? kSameValue
               : kDifferentValue;
  }
  win32::DWORD read = 0;
  if (key.ReadValueDW(name_.c_str(), &read) != win32::ERROR_SUCCESS) {
    return kDoesNotExist;
  }
  return read == number_value_ ? kSameValue : kDifferentValue;
}

bool RegistryEntry::ExistsInRegistry(uint32_t look_for) const {
  if (look_for & LOOK_IN_HKCU) {
    const State state = TestState(win32::HKEY_CURRENT_USER);
    // Example: with LOOK_IN_HKCU_THEN_HKLM and a different value under HKCU, the result is false
    // without HKLM being read.
    if (state != kDoesNotExist) return state == kSameValue;
  }
  if (look_for & LOOK_IN_HKLM) {
    return TestState(win32::HKEY_LOCAL_MACHINE) == kSameValue;
  }
  return false;
}

}  // namespace installer
