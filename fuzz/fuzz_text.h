// Wide text out of fuzzer bytes.
#ifndef FUZZ_FUZZ_TEXT_H_
#define FUZZ_FUZZ_TEXT_H_

#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace fuzz {

// UTF-16LE units from |bytes| (an odd last byte is dropped).
inline std::u16string ToUtf16(const std::vector<uint8_t>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

// A piece of wide text of random length, and the rest of the text.
inline std::u16string ConsumeUtf16(FuzzedDataProvider* provider) {
  const size_t units = provider->ConsumeIntegralInRange<size_t>(0, 64);
  return ToUtf16(provider->ConsumeBytes<uint8_t>(units * 2));
}
inline std::u16string ConsumeRemainingUtf16(FuzzedDataProvider* provider) {
  return ToUtf16(provider->ConsumeRemainingBytes<uint8_t>());
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_TEXT_H_
