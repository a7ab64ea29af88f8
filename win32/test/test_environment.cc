// Linked into every unit-test binary: before the tests start, the whole run
// gets a machine of its own, so no test ever sees the user's machine;
// fixtures may narrow it further to one machine per test. Child processes of
// a test inherit their parent's machine.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "win32/machine.h"
#include "win32/test/scoped_machine.h"

namespace win32::test {
namespace {

std::string* g_owned_root = nullptr;
pid_t g_owner = 0;

void RemoveOwnedRoot() {
  if (g_owned_root && getpid() == g_owner) {
    std::error_code ignored;
    std::filesystem::remove_all(*g_owned_root, ignored);
  }
}

struct TestEnvironment {
  TestEnvironment() {
    // Death tests fork and re-run the binary, which is safe with threads.
    // Set through the environment, which gtest reads when it builds its
    // flags: those may not exist yet when this object is built.
    setenv("GTEST_DEATH_TEST_STYLE", "threadsafe", /*overwrite=*/0);
    if (getenv(machine::kRootVariable)) return;
    g_owned_root = new std::string(MakeHostTempDir("win32-run"));
    g_owner = getpid();
    setenv(machine::kRootVariable, g_owned_root->c_str(), 1);
    atexit(&RemoveOwnedRoot);
  }
};

TestEnvironment g_environment;

}  // namespace
}  // namespace win32::test
