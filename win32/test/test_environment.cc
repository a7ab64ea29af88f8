// Linked into every unit-test binary: before the tests start, the whole run
// gets a machine of its own, so no test ever sees the user's machine (even
// when the caller's shell names one in $WIN32_MACHINE_ROOT: tests that run
// in parallel would collide on it); fixtures may narrow it further to one
// machine per test. Child processes of a test inherit their parent's
// machine.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "win32/machine/machine.h"
#include "win32/test/scoped_machine.h"

namespace win32::test {
namespace {

// Set beside the machine root by a test process that made its own machine:
// a test binary started with it is a child of a test (a helper, a death
// test re-running the binary) and keeps the machine it inherits. The
// platform passes its WIN32_ settings to every child.
constexpr char kTestRunRootVariable[] = "WIN32_TEST_RUN_ROOT";

std::string* g_owned_root = nullptr;
pid_t g_owner = 0;

void RemoveOwnedRoot() {
  if (g_owned_root && getpid() == g_owner) {
    std::error_code ignored;
    std::filesystem::remove_all(*g_owned_root, ignored);
  }
}

// Settings of the test framework itself. They are made when the tests are
// about to run: the framework's flags do not exist yet while static
// initialisers run, and the command line has been read by then.
class FrameworkSettings : public ::testing::Environment {
 public:
  void SetUp() override {
    // Death tests fork and re-run the binary, which is safe with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

struct TestEnvironment {
  TestEnvironment() {
    // The framework owns the environment from here on.
    ::testing::AddGlobalTestEnvironment(new FrameworkSettings);
    if (getenv(kTestRunRootVariable) && getenv(machine::kRootVariable)) return;
    g_owned_root = new std::string(MakeHostTempDir("win32-run"));
    g_owner = getpid();
    setenv(machine::kRootVariable, g_owned_root->c_str(), 1);
    setenv(kTestRunRootVariable, g_owned_root->c_str(), 1);
    atexit(&RemoveOwnedRoot);
  }
};

TestEnvironment g_environment;

}  // namespace
}  // namespace win32::test
