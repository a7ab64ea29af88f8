// UTF conversions of outside text: valid UTF-8 survives UTF-8 -> UTF-16 ->
// UTF-8 unchanged; anything else converts without failing, into text that
// then converts cleanly. The same holds the other way round.
//
// Input: the bytes, read once as UTF-8 and once as UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings/utf_string_conversions.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view utf8(reinterpret_cast<const char*>(data), size);
  std::u16string wide;
  const bool valid_utf8 = base::UTF8ToWide(utf8.data(), utf8.size(), &wide);
  FUZZ_CHECK(wide == base::UTF8ToWide(utf8));
  // Each replaced subpart is at least one byte and gives one unit; each
  // code point gives at most as many units as it has bytes.
  FUZZ_CHECK(wide.size() <= utf8.size());
  std::string back;
  FUZZ_CHECK(base::WideToUTF8(wide.data(), wide.size(), &back));
  if (valid_utf8) {
    FUZZ_CHECK(back == utf8);
  } else {
    FUZZ_CHECK(wide.find(u'\xFFFD') != std::u16string::npos);
    // The replaced text is valid and stays as it is.
    std::u16string wide_again;
    FUZZ_CHECK(base::UTF8ToWide(back.data(), back.size(), &wide_again));
    FUZZ_CHECK(wide_again == wide);
  }

  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  std::string narrowed;
  const bool valid_utf16 =
      base::WideToUTF8(units.data(), units.size(), &narrowed);
  FUZZ_CHECK(narrowed == base::WideToUTF8(units));
  std::u16string widened;
  FUZZ_CHECK(base::UTF8ToWide(narrowed.data(), narrowed.size(), &widened));
  if (valid_utf16) {
    FUZZ_CHECK(widened == units);
  } else {
    FUZZ_CHECK(widened.size() == units.size());
  }

  // The ASCII forms never fail, and keep ASCII text.
  const std::u16string ascii_wide = base::ASCIIToWide(utf8);
  FUZZ_CHECK(ascii_wide.size() == utf8.size());
  const std::string ascii = base::WideToASCII(units);
  FUZZ_CHECK(ascii.size() == units.size());
  return 0;
}
