// UTF-8 and UTF-16 conversion for the platform layer's own use (host file
// names, environment). Ill-formed input becomes U+FFFD.
#ifndef WIN32_MACHINE_TEXT_H_
#define WIN32_MACHINE_TEXT_H_

#include <string>
#include <string_view>

namespace win32 {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace win32

#endif  // WIN32_MACHINE_TEXT_H_
