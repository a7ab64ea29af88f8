#include "base/strings/utf_string_conversions.h"

#include <cstdint>
#include <ostream>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

// A length that would be negative as a signed size, or a null pointer with
// a length, is a caller's fault that must not reach the copy loops.
void CheckSource(const void* src, size_t src_len) {
  CHECK(src_len <= static_cast<size_t>(PTRDIFF_MAX));
  CHECK(src != nullptr || src_len == 0);
}

}  // namespace

bool UTF8ToWide(const char* src, size_t src_len, std::u16string* output) {
  CheckSource(src, src_len);
  if (IsStringASCII(std::string_view(src, src_len))) {
    output->assign(src, src + src_len);
    return true;
  }
  // One unit per byte is the most that decoding ever needs.
  CHECK(src_len <= output->max_size());
  output->clear();
  output->resize(src_len);
  size_t written = 0;
  const bool well_formed =
      DecodeUTF8ToUTF16(src, src_len, output->data(), &written);
  output->resize(written);
  output->shrink_to_fit();
  return well_formed;
}

std::u16string UTF8ToWide(std::string_view utf8) {
  std::u16string result;
  UTF8ToWide(utf8.data(), utf8.size(), &result);
  return result;
}

bool WideToUTF8(const char16_t* src, size_t src_len, std::string* output) {
  CheckSource(src, src_len);
  if (IsStringASCII(std::u16string_view(src, src_len))) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i)
      (*output)[i] = static_cast<char>(src[i]);
    return true;
  }
  // Three bytes per unit is the worst case: a surrogate pair's four bytes
  // come from two units.
  CHECK(src_len <= output->max_size() / 3);
  output->clear();
  output->resize(src_len * 3);
  size_t written = 0;
  const bool well_formed =
      EncodeUTF16ToUTF8(src, src_len, output->data(), &written);
  output->resize(written);
  output->shrink_to_fit();
  return well_formed;
}

std::string WideToUTF8(std::u16string_view wide) {
  std::string result;
  WideToUTF8(wide.data(), wide.size(), &result);
  return result;
}

std::u16string WideToUTF16(std::u16string_view wide) {
  return std::u16string(wide);
}

std::u16string ASCIIToWide(std::string_view ascii) {
  std::u16string result(ascii.size(), u'\0');
  for (size_t i = 0; i < ascii.size(); ++i)
    result[i] = static_cast<unsigned char>(ascii[i]);
  return result;
}

std::string WideToASCII(std::u16string_view wide) {
  std::string result(wide.size(), '\0');
  for (size_t i = 0; i < wide.size(); ++i)
    result[i] = static_cast<char>(wide[i] & 0xFF);
  return result;
}

std::ostream& WideStreamInsert(std::ostream& out, const char16_t* text) {
  if (text == nullptr) return out;
  return WideStringStreamInsert(out, std::u16string_view(text));
}

std::ostream& WideStringStreamInsert(std::ostream& out,
                                     std::u16string_view text) {
  const std::string utf8 = WideToUTF8(text);
  return out.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
}

}  // namespace base
