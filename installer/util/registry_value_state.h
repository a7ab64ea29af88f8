// What a registry value holds now, for an undo that must tell whether the
// value is back as it was before its item ran, whatever the undo's own calls
// answered.
#ifndef INSTALLER_UTIL_REGISTRY_VALUE_STATE_H_
#define INSTALLER_UTIL_REGISTRY_VALUE_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace installer {

struct RegistryValueData {
  win32::DWORD type = 0;
  std::vector<uint8_t> bytes;
};

// Whether |name| under |key_path| holds exactly |expected| (type and bytes)
// or, for nullopt, is missing (a missing key counts as a missing value).
// False when the key or the value cannot be read.
bool RegistryValueIs(win32::HKEY root, const std::u16string& key_path,
                     win32::DWORD wow64_access, const std::u16string& name,
                     const std::optional<RegistryValueData>& expected);

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_VALUE_STATE_H_
