// The main function of every unit-test binary. The whole run gets a machine of
// its own, so no test ever sees the user's machine; fixtures may narrow it
// further to one machine per test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "win32/machine.h"
#include "win32/test/scoped_machine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string owned_root;
  // Child processes of a test inherit their parent's machine.
  if (!getenv(win32::machine::kRootVariable)) {
    owned_root = win32::test::MakeHostTempDir("win32-run");
    setenv(win32::machine::kRootVariable, owned_root.c_str(), 1);
  }
  const pid_t owner = getpid();
  int result = RUN_ALL_TESTS();
  if (!owned_root.empty() && getpid() == owner) {
    std::error_code ignored;
    std::filesystem::remove_all(owned_root, ignored);
  }
  return result;
}
