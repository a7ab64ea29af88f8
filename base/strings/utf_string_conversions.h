// Conversions between UTF-8 text and the wide (UTF-16) strings of paths,
// command lines and system calls. They never fail: each maximal ill-formed
// subpart of UTF-8 and each unpaired surrogate becomes one U+FFFD, and the
// pointer forms report whether anything was replaced.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace base {

// Replaces |*output| with the UTF-16 form of |src_len| bytes of UTF-8.
// Returns true when no byte needed replacing.
bool UTF8ToWide(const char* src, size_t src_len, std::u16string* output);
std::u16string UTF8ToWide(std::string_view utf8);

// Replaces |*output| with the UTF-8 form of |src_len| UTF-16 units. Returns
// true when no unit needed replacing.
bool WideToUTF8(const char16_t* src, size_t src_len, std::string* output);
std::string WideToUTF8(std::u16string_view wide);

// Wide strings already are UTF-16; this copies the units.
std::u16string WideToUTF16(std::u16string_view wide);

// Some callers name the conversions by the 16-bit type rather than the wide
// one; both kinds are the same type here.
inline bool UTF8ToUTF16(const char* src, size_t src_len,
                        std::u16string* output) {
  return UTF8ToWide(src, src_len, output);
}
inline std::u16string UTF8ToUTF16(std::string_view utf8) {
  return UTF8ToWide(utf8);
}
inline bool UTF16ToUTF8(const char16_t* src, size_t src_len,
                        std::string* output) {
  return WideToUTF8(src, src_len, output);
}
inline std::string UTF16ToUTF8(std::u16string_view utf16) {
  return WideToUTF8(utf16);
}

// Widens each byte of ASCII text. Bytes above 0x7F are widened as they are
// (read as Latin-1); callers pass ASCII.
std::u16string ASCIIToWide(std::string_view ascii);

// Keeps the low byte of each unit of ASCII text; callers pass ASCII.
std::string WideToASCII(std::u16string_view wide);

// Write the UTF-8 form of wide text to an 8-bit stream in one piece. A null
// |text| writes nothing.
std::ostream& WideStreamInsert(std::ostream& out, const char16_t* text);
std::ostream& WideStringStreamInsert(std::ostream& out,
                                     std::u16string_view text);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
