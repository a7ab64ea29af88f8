/*
 * Writes, reads and checks registry values byte for byte, so tests can plant and inspect data of
 * any type.
 */
#include "installer/util/test/registry_test_util.h"

#include <vector>

#include "base/win/registry.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer::test {

bool WriteRawValue(win32::HKEY root, const std::u16string& key_path,
                   const std::u16string& name, win32::DWORD type,
                   const std::string& data) {
  base::win::RegistryKey key;
  if (key.Create(root, key_path.c_str(), win32::KEY_ALL_ACCESS) !=
      win32::ERROR_SUCCESS) {
    return false;
  }
  // Room after the data, which the platform may look at for a terminator.
  std::vector<char> buffer(data.begin(), data.end());
  // The four padding bytes are non-zero, so a read past the data finds no terminator there. Empty
  // data is passed as a null pointer with size 0.
  buffer.resize(data.size() + 4, '\x7f');
  return key.WriteValue(name.c_str(), data.empty() ? nullptr : buffer.data(),
                        static_cast<win32::DWORD>(data.size()),
                        type) == win32::ERROR_SUCCESS;
}

std::string ReadRawValue(win32::HKEY root, const std::u16string& key_path,
                         const std::u16string& name) {
  base::win::RegistryKey key;
  if (key.Open(root, key_path.c_str(), win32::KEY_QUERY_VALUE) !=
      win32::ERROR_SUCCESS) {
    return "missing";
  }
  win32::DWORD size = 0;
  win32::DWORD type = 0;
  // The first read asks only for size and type; any failure, including an absent value, gives
  // "missing".
  if (key.ReadValue(name.c_str(), nullptr, &size, &type) !=
      win32::ERROR_SUCCESS) {
    return "missing";
  }
  std::string data(size, '\0');
  // Zero-size data skips the second read and gives "<type>:". Otherwise the result keeps the bytes
  // as read, embedded zeros included.
  if (size != 0 && key.ReadValue(name.c_str(), data.data(), &size, &type) !=
                       win32::ERROR_SUCCESS) {
    return "unreadable";
  }
  return std::to_string(type) + ":" + data;
}

bool KeyExists(win32::HKEY root, const std::u16string& key_path) {
  base::win::RegistryKey key;
  return key.Open(root, key_path.c_str(), win32::KEY_QUERY_VALUE) ==
         win32::ERROR_SUCCESS;
}

}  // namespace installer::test
