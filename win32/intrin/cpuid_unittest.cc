#include <stdlib.h>

#include <gtest/gtest.h>

#include "win32/intrin/cpuid.h"

namespace win32 {
namespace {

// The setting hides SSE3 alone: the rest of leaf 1 and the other leaves
// still describe the real processor.
TEST(CpuidTest, Sse3SettingClearsOnlyThatBit) {
  int real[4];
  Cpuid(real, 1);
  int real_leaf0[4];
  Cpuid(real_leaf0, 0);

  setenv(kSse3Variable, "0", 1);
  int hidden[4];
  Cpuid(hidden, 1);
  int leaf0[4];
  Cpuid(leaf0, 0);
  unsetenv(kSse3Variable);

  EXPECT_EQ(hidden[2] & 1, 0);
  EXPECT_EQ(hidden[2] | (real[2] & 1), real[2]);
  EXPECT_EQ(hidden[0], real[0]);
  EXPECT_EQ(hidden[3], real[3]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(leaf0[i], real_leaf0[i]);

  int again[4];
  Cpuid(again, 1);
  EXPECT_EQ(again[2], real[2]);
}

}  // namespace
}  // namespace win32
