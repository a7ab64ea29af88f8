/*
 * Copies a registry value's raw data into a byte vector at a size the caller has already queried,
 * and writes byte vectors back from a zero-padded buffer.
 */
#include "installer/util/registry_value_bytes.h"

#include <algorithm>

#include "base/win/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

// Enough for the double terminator of a multi-string.
constexpr size_t kSlack = 4;

}  // namespace

win32::LONG ReadValueBytes(const base::win::RegistryKey& key,
                           const char16_t* name, win32::DWORD size,
                           std::vector<uint8_t>* data, win32::DWORD* type) {
  win32::LONG result = win32::ERROR_SUCCESS;
  // On ERROR_MORE_DATA the read puts the size now needed into |size|, so the second pass resizes
  // to it; any other error, or a value still growing, leaves |data| empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    data->resize(size);
    result = key.ReadValue(name, data->data(), &size, type);
    if (result == win32::ERROR_SUCCESS) {
      data->resize(size);
      return result;
    }
    if (result != win32::ERROR_MORE_DATA) break;
  }
  data->clear();
  return result;
}

win32::LONG WriteValueBytes(base::win::RegistryKey& key, const char16_t* name,
                            const std::vector<uint8_t>& data,
                            win32::DWORD type) {
  if (data.empty()) return key.WriteValue(name, nullptr, 0, type);
  std::vector<uint8_t> buffer(data.size() + kSlack, 0);
  std::copy(data.begin(), data.end(), buffer.begin());
  return key.WriteValue(name, buffer.data(),
                        static_cast<win32::DWORD>(data.size()), type);
}

}  // namespace installer
