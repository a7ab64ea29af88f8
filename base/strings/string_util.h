// Small text operations on 8-bit and wide strings: the ASCII test, ASCII case
// mapping, prefix and suffix tests, trimming, whitespace collapsing, bounded
// C-style copies and a writable buffer for calls that fill a string.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// ASCII whitespace: tab, line feed, vertical tab, form feed, carriage return
// and space.
inline constexpr char kWhitespaceASCII[] = "\t\n\v\f\r ";

// The Unicode whitespace units that the wide trimming and collapsing treat
// as whitespace, zero-terminated.
inline constexpr char16_t kWhitespaceUTF16[] = {
    0x0009, 0x000B, 0x000C, 0x0020, 0x000A, 0x000D, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0,
};

constexpr bool IsAsciiWhitespace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsUnicodeWhitespace(char16_t c);

// True when every unit is below 0x80; an empty string is ASCII.
bool IsStringASCII(std::string_view str);
bool IsStringASCII(std::u16string_view str);

// ASCII case mapping: only 'A'-'Z' (or 'a'-'z') change.
constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char16_t ToLowerASCII(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A'))
                                  : c;
}
constexpr char ToUpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}
constexpr char16_t ToUpperASCII(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A'))
                                  : c;
}
std::string ToLowerASCII(std::string_view str);
std::u16string ToLowerASCII(std::u16string_view str);
std::string ToUpperASCII(std::string_view str);
std::u16string ToUpperASCII(std::u16string_view str);

// Equality with ASCII letters compared regardless of case. Wide units other
// than ASCII letters must match exactly.
bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b);
bool EqualsCaseInsensitiveASCII(std::u16string_view a, std::u16string_view b);

enum class CompareCase {
  kSensitive = 0,
  // Only ASCII letters fold; every other unit compares exactly.
  kInsensitiveASCII = 1,
};

bool StartsWith(std::string_view str, std::string_view prefix,
                CompareCase compare_case = CompareCase::kSensitive);
bool StartsWith(std::u16string_view str, std::u16string_view prefix,
                CompareCase compare_case = CompareCase::kSensitive);
bool EndsWith(std::string_view str, std::string_view suffix,
              CompareCase compare_case = CompareCase::kSensitive);
bool EndsWith(std::u16string_view str, std::u16string_view suffix,
              CompareCase compare_case = CompareCase::kSensitive);

// Which ends to trim, and which ends a trim actually changed; the values
// combine as bits.
enum TrimPositions {
  kTrimNone = 0,
  kTrimLeading = 1 << 0,
  kTrimTrailing = 1 << 1,
  kTrimAll = kTrimLeading | kTrimTrailing,
};

// The input without whitespace at the given ends; a view into |input|, empty
// when everything is whitespace.
std::string_view TrimWhitespaceASCII(std::string_view input,
                                     TrimPositions positions);
std::u16string_view TrimWhitespace(std::u16string_view input,
                                   TrimPositions positions);

// Writes |input| without the units of |trim_chars| at the given ends to
// |*output| and returns the ends where units were removed. When every unit
// would go, |*output| is cleared and the requested positions are returned (0
// for an empty input).
TrimPositions TrimString(std::u16string_view input,
                         std::u16string_view trim_chars,
                         TrimPositions positions, std::u16string* output);
TrimPositions TrimWhitespace(std::u16string_view input,
                             TrimPositions positions, std::u16string* output);

// Drops leading and trailing whitespace and turns every inner whitespace run
// into one space. With |trim_sequences_with_line_breaks|, runs that contain
// a carriage return or line feed vanish altogether.
std::u16string CollapseWhitespace(std::u16string_view text,
                                  bool trim_sequences_with_line_breaks);

// Copies at most |dest_size| - 1 units of the NUL-terminated |src| to |dest|
// and always terminates it (nothing is written for size 0). Returns the full
// length of |src|: a result of |dest_size| or more means the copy was cut.
size_t CopyTruncated(char* dest, const char* src, size_t dest_size);
size_t WideCopyTruncated(char16_t* dest, const char16_t* src,
                         size_t dest_size);

// Sizes |*str| to |length_with_null| - 1 units (new units are zero) and
// returns its buffer, so that a system call may write up to
// |length_with_null| units including the terminating NUL. The caller then
// cuts the string to the length really written.
char16_t* WriteInto(std::u16string* str, size_t length_with_null);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
