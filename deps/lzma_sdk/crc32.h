// CRC-32 (the reflected polynomial 0xEDB88320) as the 7z format stores it.
#ifndef DEPS_LZMA_SDK_CRC32_H_
#define DEPS_LZMA_SDK_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace lzma_sdk {

// Builds the lookup tables; safe to call more than once and from several
// threads. Crc32 calls it itself.
void CrcGenerateTable();

// The CRC-32 of |size| bytes at |data|, continuing from |crc| (the CRC of
// the bytes before them, 0 at the start).
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);
inline uint32_t Crc32(const void* data, size_t size) {
  return Crc32Update(0, data, size);
}

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_CRC32_H_
