/*
 * Builds a fast-pass HSTRING whose header lives in this object and whose characters stay in the
 * caller's buffer.
 */
#include "base/win/hstring_reference.h"

#include <cstdint>
#include <string_view>

#include "base/check.h"

namespace base::win {

HStringReference::HStringReference(const char16_t* text) {
  // A null text is treated as length 0. The CHECK stops a length too large for the API's 32-bit
  // count.
  const size_t length = text ? std::u16string_view(text).size() : 0;
  CHECK(length <= UINT32_MAX);
  win32::WindowsCreateStringReference(text, static_cast<win32::UINT32>(length),
                                      &header_, &hstring_);
}

}  // namespace base::win
