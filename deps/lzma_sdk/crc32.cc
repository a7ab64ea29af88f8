/*
 * Computes a table-driven CRC-32. BuildTable fills g_table exactly once through call_once: table 0
 * handles one byte, and table t handles a byte followed by t zero bytes. Crc32Update uses them to
 * fold eight bytes per step, then finishes byte by byte.
 */
#include "deps/lzma_sdk/crc32.h"

#include <cstring>
#include <mutex>

namespace lzma_sdk {
namespace {

// Eight tables: the bytes of a 64-bit word are folded in at once.
uint32_t g_table[8][256];
std::once_flag g_table_once;

void BuildTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit)
      r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    g_table[0][i] = r;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int t = 1; t < 8; ++t) {
      uint32_t prev = g_table[t - 1][i];
      // Each table advances the previous table's entry by one more zero byte.
      g_table[t][i] = (prev >> 8) ^ g_table[0][prev & 0xFF];
    }
  }
}

}  // namespace

void CrcGenerateTable() { std::call_once(g_table_once, BuildTable); }

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
  CrcGenerateTable();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Undoes the previous call's final inversion, so passing in an earlier result continues it; a
  // start of 0 becomes 0xFFFFFFFF.
  uint32_t c = ~crc;
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // Little-endian host: the first byte is the low one.
    uint32_t lo = static_cast<uint32_t>(word) ^ c;
    uint32_t hi = static_cast<uint32_t>(word >> 32);
    // The word's first byte has seven bytes after it, so it uses table 7, and the last byte uses
    // table 0.
    c = g_table[7][lo & 0xFF] ^ g_table[6][(lo >> 8) & 0xFF] ^
        g_table[5][(lo >> 16) & 0xFF] ^ g_table[4][lo >> 24] ^
        g_table[3][hi & 0xFF] ^ g_table[2][(hi >> 8) & 0xFF] ^
        g_table[1][(hi >> 16) & 0xFF] ^ g_table[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ g_table[0][(c ^ *p++) & 0xFF];
  return ~c;
}

}  // namespace lzma_sdk
