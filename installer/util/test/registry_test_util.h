// Small helpers for tests that set up and read registry values as raw bytes.
#ifndef INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_
#define INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_

#include <string>

#include "win32/types.h"

namespace installer::test {

// Creates the key when needed and writes |data| as the value's bytes.
bool WriteRawValue(win32::HKEY root, const std::u16string& key_path,
                   const std::u16string& name, win32::DWORD type,
                   const std::string& data);

// "<type>:<bytes>" of the value, "missing" when it or its key is absent.
std::string ReadRawValue(win32::HKEY root, const std::u16string& key_path,
                         const std::u16string& name);

bool KeyExists(win32::HKEY root, const std::u16string& key_path);

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_
