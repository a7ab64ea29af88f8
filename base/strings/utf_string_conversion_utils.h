// Single code points: validity, reading one from UTF-8 and writing one as
// UTF-8, and the two bulk conversion cores that the string conversions build
// on.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Stored for a sequence that does not decode to a code point.
inline constexpr uint32_t kInvalidCodepoint = 0xFFFFFFFF;

// The replacement character that stands for ill-formed input.
inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// True below U+D800 and from U+E000 to U+10FFFF. Noncharacters such as U+FFFE
// are valid; surrogate values are not.
constexpr bool IsValidCodepoint(uint32_t code_point) {
  return code_point < 0xD800u ||
         (code_point >= 0xE000u && code_point <= 0x10FFFFu);
}

// Decodes the code point that starts at |*char_index| of |src|. On return the
// index is on the last byte consumed, so that a loop's own increment reaches
// the next character; an ill-formed sequence consumes its maximal subpart and
// stores kInvalidCodepoint. An index at or past the end changes nothing.
// Returns whether the stored code point is valid.
bool ReadUnicodeCharacter(std::string_view src, size_t* char_index,
                          uint32_t* code_point);

// Appends the UTF-8 form of |code_point| (which the caller has validated) and
// returns the number of bytes appended, 1 to 4.
size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output);

// Decodes |src_len| bytes of UTF-8 into |dest|, starting at |dest[*dest_len]|
// and advancing |*dest_len|. |dest| must have room for one unit per byte.
// Each maximal ill-formed subpart becomes one U+FFFD. Returns false when
// anything was replaced.
bool DecodeUTF8ToUTF16(const char* src, size_t src_len, char16_t* dest,
                       size_t* dest_len);

// Encodes |src_len| UTF-16 units as UTF-8 into |dest|, starting at
// |dest[*dest_len]| and advancing |*dest_len|. |dest| must have room for three
// bytes per unit. Each unpaired surrogate becomes one U+FFFD. Returns false
// when anything was replaced.
bool EncodeUTF16ToUTF8(const char16_t* src, size_t src_len, char* dest,
                       size_t* dest_len);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
