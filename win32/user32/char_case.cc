/*
 * Upper-cases UTF-16 text one unit at a time through UpperCaseUnit, a fixed set of range rules
 * over ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and fullwidth Latin. The buffer, string
 * and comparison functions all apply it unit by unit, so the length never changes. Surrogate units
 * fall in no range and map to themselves.
 */
#include "win32/user32/char_case.h"

namespace win32 {

char16_t UpperCaseUnit(char16_t c) {
  if (c < 0x80) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  }
  // Latin-1 supplement.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: mostly alternating upper/lower pairs.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
  // The parity flips in this block: 0x13A maps to 0x139.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  // Greek.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0x460 && c <= 0x4BF) return (c & 1) ? c - 1 : c;
  // Fullwidth Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

DWORD CharUpperBuffW(LPWSTR buffer, DWORD length) {
  // Exactly |length| units are converted, nulls included, with no stop at a terminator.
  for (DWORD i = 0; i < length; ++i) buffer[i] = UpperCaseUnit(buffer[i]);
  return length;
}

LPWSTR CharUpperW(LPWSTR text) {
  for (LPWSTR p = text; *p; ++p) *p = UpperCaseUnit(*p);
  return text;
}

std::u16string ToUpperCase(std::u16string_view text) {
  std::u16string upper(text);
  for (char16_t& c : upper) c = UpperCaseUnit(c);
  return upper;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // The mapping keeps lengths, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperCaseUnit(a[i]) != UpperCaseUnit(b[i])) return false;
  }
  return true;
}

}  // namespace win32
