// The platform's upper-case mapping of 16-bit text (the user-interface
// library's CharUpperW family), used for case-insensitive file names.
#ifndef WIN32_USER32_CHAR_CASE_H_
#define WIN32_USER32_CHAR_CASE_H_

#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// The upper-case form of one UTF-16 unit; units without one map to
// themselves.
char16_t UpperCaseUnit(char16_t unit);

// Upper-cases |length| units of |buffer| in place; returns |length|.
DWORD CharUpperBuffW(LPWSTR buffer, DWORD length);

// Upper-cases a null-terminated string in place and returns it.
LPWSTR CharUpperW(LPWSTR text);

// |text| under the upper-case mapping.
std::u16string ToUpperCase(std::u16string_view text);

// Whether the two texts are equal under the upper-case mapping.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace win32

#endif  // WIN32_USER32_CHAR_CASE_H_
