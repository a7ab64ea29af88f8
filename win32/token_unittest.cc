/*
 * Checks that the token reads the environment once, rereads it only after a reload, and that
 * setting elevation changes both the cache and the environment. TearDown clears both variables and
 * reloads, so later tests start unelevated as the interactive user.
 */
#include "win32/token.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace win32 {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kTokenElevatedVariable);
    unsetenv(kTokenUserSidVariable);
    ReloadTokenForTesting();
  }
};

TEST_F(TokenTest, ConfiguredFromTheEnvironment) {
  unsetenv(kTokenElevatedVariable);
  unsetenv(kTokenUserSidVariable);
  // Starts from a known state, since the run's environment may have set either variable.
  ReloadTokenForTesting();
  EXPECT_FALSE(IsCurrentProcessElevated());
  EXPECT_EQ(InteractiveUserSid(), CurrentUserSid());
  EXPECT_EQ(std::u16string(kMachineDomainSid) + u"-1001", InteractiveUserSid());

  setenv(kTokenElevatedVariable, "1", 1);
  setenv(kTokenUserSidVariable, "S-1-5-21-1-2-3-1005", 1);
  // Read once: a change of the environment alone changes nothing.
  EXPECT_FALSE(IsCurrentProcessElevated());
  // The reload is what makes the values set above take effect.
  ReloadTokenForTesting();
  EXPECT_TRUE(IsCurrentProcessElevated());
  EXPECT_EQ(u"S-1-5-21-1-2-3-1005", CurrentUserSid());

  SetCurrentProcessElevatedForTesting(false);
  EXPECT_FALSE(IsCurrentProcessElevated());
  // Dropping elevation unsets the variable rather than writing "0".
  EXPECT_EQ(nullptr, getenv(kTokenElevatedVariable));
}

}  // namespace
}  // namespace win32
