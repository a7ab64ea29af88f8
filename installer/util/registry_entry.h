// One registry value that shell registration wants in place (or gone),
// under a root chosen only when it is written or tested.
#ifndef INSTALLER_UTIL_REGISTRY_ENTRY_H_
#define INSTALLER_UTIL_REGISTRY_ENTRY_H_

#include <cstdint>
#include <string>

#include "win32/types.h"

namespace installer {

class WorkItemList;

class RegistryEntry {
 public:
  enum RemovalKind : int32_t {
    kWrite = 0,
    kDeleteValue = 1,
    kDeleteKey = 2,
  };
  // Look-in flags of ExistsInRegistry.
  enum LookInRegistry : uint32_t {
    LOOK_IN_HKCU = 1,
    LOOK_IN_HKLM = 2,
    LOOK_IN_HKCU_THEN_HKLM = LOOK_IN_HKCU | LOOK_IN_HKLM,
  };
  enum State : int32_t {
    kDoesNotExist = 0,
    kDifferentValue = 1,
    kSameValue = 2,
  };

  // The key's default value.
  RegistryEntry(const std::u16string& key_path, const std::u16string& value);
  RegistryEntry(const std::u16string& key_path, const std::u16string& name,
                const std::u16string& value);
  RegistryEntry(const std::u16string& key_path, const std::u16string& name,
                win32::DWORD value);

  // Appends the items that bring the registry under |root| to this entry.
  void AddToWorkItemList(win32::HKEY root, WorkItemList* items) const;
  State TestState(win32::HKEY root) const;
  // True when the value is present with this entry's data where |look_for|
  // says; a value present under HKEY_CURRENT_USER decides alone.
  bool ExistsInRegistry(uint32_t look_for) const;

  const std::u16string& key_path() const { return key_path_; }
  const std::u16string& name() const { return name_; }
  bool is_string() const { return is_string_; }
  const std::u16string& string_value() const { return string_value_; }
  win32::DWORD number_value() const { return number_value_; }
  RemovalKind removal_kind() const { return removal_kind_; }
  void set_removal_kind(RemovalKind kind) { removal_kind_ = kind; }

 private:
  std::u16string key_path_;
  std::u16string name_;
  bool is_string_;
  std::u16string string_value_;
  win32::DWORD number_value_;
  RemovalKind removal_kind_ = kWrite;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_ENTRY_H_
