// Module images: the headers and the debug directory of an arbitrary image
// are read without touching a byte outside it.
//
// Input: the image's bytes, in a buffer of exactly that size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/win/pe_image.h"
#include "fuzz/fuzz_check.h"
#include "win32/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image(data, data + size);
  const uint8_t* begin = image.data();
  const uint8_t* end = begin + image.size();
  const base::win::PEImage pe(begin, image.size());

  if (const uint8_t* nt = pe.GetNTHeaders()) {
    FUZZ_CHECK(nt >= begin && nt + 4 <= end);
  }
  pe.GetSizeOfImage();

  // Any relative address maps inside the image or to nothing; try the
  // edges and a few taken from the image itself.
  uint32_t rvas[] = {0, 1, static_cast<uint32_t>(size - 1),
                     static_cast<uint32_t>(size), 0xFFFFFFFF, 0, 0};
  if (size >= 8) std::memcpy(&rvas[5], begin + size - 8, 8);
  for (uint32_t rva : rvas) {
    if (const uint8_t* address = pe.RVAToAddr(rva)) {
      FUZZ_CHECK(address >= begin && address < end);
    }
  }

  win32::GUID guid;
  uint32_t age = 0;
  const char* name = nullptr;
  size_t name_length = 0;
  if (pe.GetDebugId(&guid, &age, &name, &name_length)) {
    const auto* name_begin = reinterpret_cast<const uint8_t*>(name);
    FUZZ_CHECK(name_begin >= begin && name_begin + name_length <= end);
    // The name ends at its first NUL.
    FUZZ_CHECK(std::memchr(name, 0, name_length) == nullptr);
  }
  // Each out parameter may be left out.
  pe.GetDebugId(nullptr, nullptr, nullptr, nullptr);
  return 0;
}
