// Base32 encoding with the standard upper-case alphabet. Encoding only.
#ifndef COMPONENTS_BASE32_BASE32_H_
#define COMPONENTS_BASE32_BASE32_H_

#include <cstdint>
#include <span>
#include <string>

namespace base32 {

enum class Base32Padding {
  // Pads the output with "=" to a multiple of 8 characters.
  kInclude = 0,
  kOmit = 1,
};

// The base32 text of the bytes. Inputs of 2^61 bytes or more stop the
// process.
std::string Base32Encode(std::span<const uint8_t> input,
                         Base32Padding padding = Base32Padding::kInclude);

}  // namespace base32

#endif  // COMPONENTS_BASE32_BASE32_H_
