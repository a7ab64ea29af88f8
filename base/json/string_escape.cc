#include "base/json/string_escape.h"

#include <cstdint>

#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendUnicodeEscape(uint32_t code_point, std::string* dest) {
  dest->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) {
    dest->push_back(kHexDigits[(code_point >> shift) & 0xF]);
  }
}

// Appends the escape for |code_point| when it needs one; returns whether it
// did.
bool AppendEscape(uint32_t code_point, std::string* dest) {
  switch (code_point) {
    case '\b':
      dest->append("\\b");
      return true;
    case '\f':
      dest->append("\\f");
      return true;
    case '\n':
      dest->append("\\n");
      return true;
    case '\r':
      dest->append("\\r");
      return true;
    case '\t':
      dest->append("\\t");
      return true;
    case '\\':
      dest->append("\\\\");
      return true;
    case '"':
      dest->append("\\\"");
      return true;
    // Keeps "</script>" and the line separators, which end a line in
    // script, out of embedded text.
    case '<':
    case 0x2028:
    case 0x2029:
      AppendUnicodeEscape(code_point, dest);
      return true;
    default:
      if (code_point < 0x20) {
        AppendUnicodeEscape(code_point, dest);
        return true;
      }
      return false;
  }
}

}  // namespace

bool EscapeJSONString(std::string_view str, bool put_in_quotes,
                      std::string* dest) {
  if (put_in_quotes) dest->push_back('"');
  bool did_replacement = false;
  for (size_t i = 0; i < str.size(); ++i) {
    uint32_t code_point;
    if (!ReadUnicodeCharacter(str, &i, &code_point)) {
      code_point = kReplacementCharacter;
      did_replacement = true;
    }
    if (!AppendEscape(code_point, dest)) {
      WriteUnicodeCharacter(code_point, dest);
    }
  }
  if (put_in_quotes) dest->push_back('"');
  return !did_replacement;
}

}  // namespace base
