#include "base/hash/crc32.h"

#include <zlib.h>

#include <climits>

namespace base {

uint32_t Crc32(uint32_t start, std::span<const uint8_t> data) {
  if (data.empty()) return start;
  // The call without data lets zlib set up its tables before use.
  crc32(0, nullptr, 0);
  // zlib inverts the register on entry and exit; undo both.
  uLong crc = ~start & 0xFFFFFFFFu;
  const uint8_t* bytes = data.data();
  size_t remaining = data.size();
  while (remaining > 0) {
    const uInt chunk =
        remaining > UINT_MAX ? UINT_MAX : static_cast<uInt>(remaining);
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    remaining -= chunk;
  }
  return ~static_cast<uint32_t>(crc);
}

}  // namespace base
