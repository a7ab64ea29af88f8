/*
 * Tests environment access on a test machine: a UTF-8 value round-trips through SetVar and GetVar,
 * names match regardless of ASCII case, and empty or overlong values read back as absent.
 */
#include "base/environment.h"

#include <string>

#include <gtest/gtest.h>

#include "win32/test/scoped_machine.h"

namespace base {
namespace {

class EnvironmentTest : public win32::test::MachineTest {};

TEST_F(EnvironmentTest, SetGetAndUnset) {
  auto env = Environment::Create();
  ASSERT_TRUE(env->SetVar("QuiskTest", "caf\xc3\xa9"));
  EXPECT_EQ(env->GetVar("QuiskTest"), "caf\xc3\xa9");
  EXPECT_TRUE(env->HasVar("QUISKTEST"));
  ASSERT_TRUE(env->UnSetVar("quisktest"));
  EXPECT_FALSE(env->HasVar("QuiskTest"));
  EXPECT_EQ(env->GetVar("SystemRoot"), "C:\\Windows");
}

// The writes are not checked; only the reads matter: the test expects a 32767-character value to
// be absent, while a 32766-character value comes back at full size.
TEST_F(EnvironmentTest, EmptyAndOverlongValuesAreAbsent) {
  auto env = Environment::Create();
  env->SetVar("EMPTYVAR", "");
  EXPECT_FALSE(env->GetVar("EMPTYVAR").has_value());
  env->SetVar("LONGVAR", std::string(32767, 'x'));
  EXPECT_FALSE(env->GetVar("LONGVAR").has_value());
  env->SetVar("LONGVAR", std::string(32766, 'x'));
  EXPECT_EQ(env->GetVar("LONGVAR")->size(), 32766u);
}

}  // namespace
}  // namespace base
