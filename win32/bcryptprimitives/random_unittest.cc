#include "win32/bcryptprimitives/random.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace win32 {
namespace {

TEST(ProcessPrngTest, FillsLargeBuffersAndAcceptsEmptyOnes) {
  // Larger than one host call may hand out, so the loop must go round.
  std::vector<BYTE> bytes(40 << 20, 0);
  EXPECT_EQ(ProcessPrng(bytes.data(), bytes.size()), TRUE);
  // A stuck tail would show as a long run of zeros at the end.
  EXPECT_TRUE(std::any_of(bytes.end() - 64, bytes.end(),
                          [](BYTE b) { return b != 0; }));
  EXPECT_EQ(ProcessPrng(nullptr, 0), TRUE);
}

}  // namespace
}  // namespace win32
