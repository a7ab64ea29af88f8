// What every unit-test binary gets from the shared test environment.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "win32/machine/machine.h"

namespace win32::test {
namespace {

TEST(TestEnvironmentTest, DeathTestsRunThreadsafeOnAMachineOfTheirOwn) {
  // The fast style forks a process that may hold other threads' locks.
  EXPECT_EQ(std::string(GTEST_FLAG_GET(death_test_style)), "threadsafe");
  EXPECT_NE(std::getenv(machine::kRootVariable), nullptr);
}

}  // namespace
}  // namespace win32::test
