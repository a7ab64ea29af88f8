// What the test environment promises every test binary.
#include <gtest/gtest.h>

namespace win32::test {
namespace {

TEST(TestEnvironmentTest, DeathTestsRunInAFreshProcess) {
  // The "threadsafe" style re-runs the binary for a death test instead of
  // forking a process that may hold other threads' locks.
  EXPECT_EQ(GTEST_FLAG_GET(death_test_style), "threadsafe");
}

}  // namespace
}  // namespace win32::test
