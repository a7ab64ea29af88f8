#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/copy_bytes.h"

namespace zavik {
namespace {

// Sizes around the piece, and a parcel of a megabyte with its header: every
// byte arrives in its place and nothing past the end is written.
TEST(CopyBytesTest, CopiesEveryByteAroundThePieceSize) {
  constexpr size_t kPiece = 256 * 1024;
  for (size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1,
                      3 * kPiece, (size_t{1} << 20) + 600}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> from(size);
    for (size_t i = 0; i < size; ++i)
      from[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> to(size + 16, 0xEE);
    CopyBytes(to.data() + 8, from.data(), size);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(to[i], 0xEE);
      EXPECT_EQ(to[size + 8 + i], 0xEE);
    }
    EXPECT_TRUE(std::equal(from.begin(), from.end(), to.begin() + 8));
  }
}

}  // namespace
}  // namespace zavik
