// CityHash64 in the form of the hash's 1.0 series. Later series give other
// values for the same bytes; this one is kept because its values are part of
// names that other processes of the product compute independently (the
// set-up singleton's kernel objects), so it must never change.
#ifndef BASE_HASH_CITY_V10_H_
#define BASE_HASH_CITY_V10_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace base::cityhash_v10 {

uint64_t CityHash64(const char* data, size_t length);

inline uint64_t CityHash64(std::span<const uint8_t> data) {
  return CityHash64(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace base::cityhash_v10

#endif  // BASE_HASH_CITY_V10_H_
