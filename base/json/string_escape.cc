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
  dest->reserve(dest->size() + str.size() + 2);
  if (put_in_quotes) dest->push_back('"');
  bool did_replacement = false;
  // Text that needs no escape is copied in runs; |run_start| is where the
  // current run began.
  const char* const data = str.data();
  size_t run_start = 0;
  size_t i = 0;
  while (i < str.size()) {
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    if (byte >= 0x80) {
      size_t last = i;
      uint32_t code_point;
      const bool valid = ReadUnicodeCharacter(str, &last, &code_point);
      // Well-formed UTF-8 stays as it is, so it joins the run.
      if (valid && code_point != 0x2028 && code_point != 0x2029) {
        i = last + 1;
        continue;
      }
      dest->append(data + run_start, i - run_start);
      if (valid) {
        AppendEscape(code_point, dest);
      } else {
        WriteUnicodeCharacter(kReplacementCharacter, dest);
        did_replacement = true;
      }
      i = last + 1;
      run_start = i;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<') {
      ++i;
      continue;
    }
    dest->append(data + run_start, i - run_start);
    AppendEscape(byte, dest);
    run_start = ++i;
  }
  dest->append(data + run_start, str.size() - run_start);
  if (put_in_quotes) dest->push_back('"');
  return !did_replacement;
}

}  // namespace base
