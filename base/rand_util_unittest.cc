/*
 * Checks RandInt, RandDouble and the byte functions by range and spread, not by exact values,
 * since their values come from the platform source. Only xorshift128+ is checked against fixed
 * outputs. It is built from given seeds through the fixture, a friend that can reach the private
 * two-word constructor.
 */
#include "base/rand_util.h"

#include <algorithm>
#include <climits>
#include <set>

#include <gtest/gtest.h>

namespace base {

class InsecureRandomGeneratorTest : public testing::Test {
 protected:
  static InsecureRandomGenerator Seeded(uint64_t word0, uint64_t word1) {
    return InsecureRandomGenerator(word0, word1);
  }
};

namespace {

TEST(RandUtilTest, RandIntStaysInItsRangeAndReachesEveryValue) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandInt(5, 5), 5);

  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    const int value = RandInt(-1, 2);
    ASSERT_GE(value, -1);
    ASSERT_LE(value, 2);
    seen.insert(value);
  }
  // With 1000 draws over four values, the chance of missing one is about 4·(3/4)^1000, so this
  // check does not flake.
  EXPECT_EQ(seen.size(), 4u);

  // The full range has 2^32 values; drawing must still end at once.
  bool negative = false, positive = false;
  for (int i = 0; i < 200; ++i) {
    const int value = RandInt(INT_MIN, INT_MAX);
    negative |= value < 0;
    positive |= value > 0;
  }
  // After 200 draws, the chance of seeing no negative value, or no positive one, is about 2^-199.
  EXPECT_TRUE(negative && positive);
}

TEST(RandUtilDeathTest, RandIntWithAnEmptyRangeStops) {
  EXPECT_DEATH(RandInt(3, 2), "min <= max");
  EXPECT_DEATH(RandInt(INT_MAX, INT_MIN), "min <= max");
}

TEST(RandUtilTest, RandDoubleAndBytes) {
  for (int i = 0; i < 1000; ++i) {
    const double value = RandDouble();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
  const std::vector<uint8_t> bytes = RandBytesAsVector(64);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(),
                          [](uint8_t b) { return b != 0; }));
  EXPECT_TRUE(RandBytesAsVector(0).empty());
  EXPECT_NE(RandUint64(), RandUint64());
}

TEST_F(InsecureRandomGeneratorTest, FollowsXorshift128Plus) {
  InsecureRandomGenerator generator = Seeded(1, 2);
  // From seeds 1 and 2, s1 goes from 1 to 0x800001 after the left shift, to 0x800041 after the
  // right shift, and to 0x800043 after mixing in 2. Adding s0, which is 2, returns 0x800045.
  EXPECT_EQ(generator.RandUint64(), 0x800045u);
  EXPECT_EQ(generator.RandUint64(), 0x2000104u);
  EXPECT_EQ(generator.RandUint64(), 0x4000020010c3u);
}

TEST_F(InsecureRandomGeneratorTest, ShouldSampleHonoursItsProbability) {
  InsecureRandomGenerator generator;
  int sampled = 0;
  for (int i = 0; i < 10000; ++i) {
    EXPECT_FALSE(generator.ShouldSample(0.0));
    EXPECT_TRUE(generator.ShouldSample(1.0));
    sampled += generator.ShouldSample(0.5);
  }
  // For 10000 fair draws the standard deviation is 50, so 4000..6000 is twenty deviations on
  // either side.
  EXPECT_GT(sampled, 4000);
  EXPECT_LT(sampled, 6000);
  // These use the calling thread's generator, and probabilities 0 and 1 give fixed answers
  // whatever its seed.
  EXPECT_FALSE(ShouldRecordSubsampledMetric(0.0));
  EXPECT_TRUE(ShouldRecordSubsampledMetric(1.0));
}

}  // namespace
}  // namespace base
