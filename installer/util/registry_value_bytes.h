// Reading and writing raw registry data held as bytes.
#ifndef INSTALLER_UTIL_REGISTRY_VALUE_BYTES_H_
#define INSTALLER_UTIL_REGISTRY_VALUE_BYTES_H_

#include <cstdint>
#include <vector>

#include "win32/types.h"

namespace base::win {
class RegistryKey;
}  // namespace base::win

namespace installer {

// Reads the data and type of |name| into |data| and |type|, given the size
// that an earlier query reported. A value that grew meanwhile is read again
// once at its new size. On failure |data| is empty.
win32::LONG ReadValueBytes(const base::win::RegistryKey& key,
                           const char16_t* name, win32::DWORD size,
                           std::vector<uint8_t>* data, win32::DWORD* type);

// RegistryKey::WriteValue of |data| (no data when empty) with |type|. The
// platform may read a unit or two past the given size of string data to see
// whether a terminator follows, so the bytes are written from a buffer with
// zeroed room after them instead of from one that ends at the data.
win32::LONG WriteValueBytes(base::win::RegistryKey& key, const char16_t* name,
                            const std::vector<uint8_t>& data,
                            win32::DWORD type);

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_VALUE_BYTES_H_
