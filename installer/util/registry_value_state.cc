/*
 * Reads one value's type and bytes and compares them with an expected state, where nullopt stands
 * for a missing value or a missing key.
 */
#include "installer/util/registry_value_state.h"

#include "base/win/registry.h"
#include "installer/util/registry_value_bytes.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

bool RegistryValueIs(win32::HKEY root, const std::u16string& key_path,
                     win32::DWORD wow64_access, const std::u16string& name,
                     const std::optional<RegistryValueData>& expected) {
  base::win::RegistryKey key;
  win32::LONG result = key.Open(root, key_path.c_str(),
                                win32::KEY_QUERY_VALUE | wow64_access);
  if (result == win32::ERROR_FILE_NOT_FOUND) return !expected;
  if (result != win32::ERROR_SUCCESS) return false;
  win32::DWORD size = 0;
  win32::DWORD type = 0;
  // A query without a buffer yields only the size and type; at size 0 the data read is skipped and
  // |bytes| stays empty, so an empty value matches empty expected bytes.
  result = key.ReadValue(name.c_str(), nullptr, &size, &type);
  if (result == win32::ERROR_FILE_NOT_FOUND) return !expected;
  if (result != win32::ERROR_SUCCESS || !expected) return false;
  std::vector<uint8_t> bytes;
  if (size != 0 && ReadValueBytes(key, name.c_str(), size, &bytes, &type) !=
                       win32::ERROR_SUCCESS) {
    return false;
  }
  return type == expected->type && bytes == expected->bytes;
}

}  // namespace installer
