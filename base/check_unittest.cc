#include "base/check.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CheckDeathTest, FailedChecksTrapAfterWritingTheirText) {
  int a = 3, b = 4;
  EXPECT_DEATH(CHECK(a == b) << "extra", "Check failed: a == b. extra");
  EXPECT_DEATH(CHECK_EQ(a, b), "Check failed: a == b \\(3 vs. 4\\). ");
  EXPECT_DEATH(NOTREACHED(), "Check failed: false. ");
}

TEST(CheckTest, PassingChecksDoNothing) {
  int evaluated = 0;
  CHECK(++evaluated == 1) << "not printed";
  CHECK_LT(1, 2);
  DCHECK_GE(2, 2);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace base
