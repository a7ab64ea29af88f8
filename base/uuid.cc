/*
 * Produces random version-4 UUIDs and parses UUID text. A Uuid holds only its 36-character
 * lower-case form, so equality compares canonical text.
 */
#include "base/uuid.h"

#include <cstdint>
#include <cstdio>

#include "base/rand_util.h"

namespace base {

namespace {

constexpr size_t kUuidLength = 36;

// The four hyphens of the 8-4-4-4-12 layout sit at these indexes; every other index must hold a
// hex digit.
bool IsHyphenPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t number = 0;
  // bytes[0] ends up least significant: {0x01, 0, ..., 0} reads as 1.
  for (int i = 7; i >= 0; --i) number = (number << 8) | bytes[i];
  return number;
}

}  // namespace

// static
Uuid Uuid::GenerateRandomV4() {
  uint8_t bytes[16];
  RandBytes(bytes, sizeof(bytes));
  const uint64_t a = ReadLittleEndian64(bytes);
  const uint64_t b = ReadLittleEndian64(bytes + 8);
  // The version nibble is 4 and the variant bits are 10.
  char text[kUuidLength + 1];
  // The third group keeps a's low 12 bits under a leading 4. The fourth keeps b's bits 48 to 61
  // under the top bits 10, so its first digit is 8, 9, a or b. %x writes lower case.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF),
                static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0x0000FFFFFFFFFFFFull));
  return Uuid(text);
}

// static
Uuid Uuid::ParseCaseInsensitive(std::string_view text) {
  // Any length but 36 is rejected first, so the positions checked below line up with the
  // 8-4-4-4-12 layout. A failure returns the invalid UUID.
  if (text.size() != kUuidLength) return Uuid();
  std::string lowercase(text);
  for (size_t i = 0; i < lowercase.size(); ++i) {
    char& c = lowercase[i];
    if (IsHyphenPosition(i) ? c != '-' : !IsHexDigit(c)) return Uuid();
    // Upper-case hex is folded, so "89AB" is stored as "89ab" and differently cased texts compare
    // equal.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return Uuid(std::move(lowercase));
}

}  // namespace base
