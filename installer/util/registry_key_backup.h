// An in-memory copy of a registry key with all its values and sub-keys,
// which can be written back later under the same or another path. Value
// names, types and raw data and sub-key names are kept; security, classes
// and write times are not.
#ifndef INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
#define INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_

#include <memory>
#include <string>

#include "win32/types.h"

namespace installer {

class RegistryKeyBackup {
 public:
  RegistryKeyBackup();
  RegistryKeyBackup(const RegistryKeyBackup&) = delete;
  RegistryKeyBackup& operator=(const RegistryKeyBackup&) = delete;
  ~RegistryKeyBackup();

  // Copies the key; when it does not exist, holds nothing. On failure the
  // previous copy stays.
  bool Initialize(win32::HKEY root, const char16_t* key_path,
                  win32::DWORD wow64_access);
  // Writes the held copy under |key_path|; with nothing held does nothing.
  // Existing values of the same names are overwritten, others stay.
  bool WriteTo(win32::HKEY root, const char16_t* key_path,
               win32::DWORD wow64_access) const;
  // Whether the key at |key_path| holds exactly the held copy: the same
  // values (names, types and data) and sub-keys, and nothing else; with
  // nothing held, whether the key is missing. False when the key cannot be
  // read.
  bool Matches(win32::HKEY root, const char16_t* key_path,
               win32::DWORD wow64_access) const;
  void Reset();

 private:
  class KeySnapshot;

  std::unique_ptr<KeySnapshot> key_data_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
