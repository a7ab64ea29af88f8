// What every unit-test binary gets from the shared test environment.
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "win32/machine/machine.h"
#include "win32/test/scoped_machine.h"

extern char** environ;

namespace win32::test {
namespace {

constexpr char kReportVariable[] = "TEST_ENVIRONMENT_REPORT_ROOT";

TEST(TestEnvironmentTest, DeathTestsRunThreadsafeOnAMachineOfTheirOwn) {
  // The fast style forks a process that may hold other threads' locks.
  EXPECT_EQ(std::string(GTEST_FLAG_GET(death_test_style)), "threadsafe");
  EXPECT_NE(std::getenv(machine::kRootVariable), nullptr);
}

// Run as a child by the test below: writes the machine root it was given
// to the file that the setting names.
TEST(TestEnvironmentTest, ReportRootForParent) {
  const char* report = std::getenv(kReportVariable);
  if (!report) GTEST_SKIP() << "run by the tests below only";
  std::ofstream(report) << std::getenv(machine::kRootVariable);
}

// Runs this binary's reporting test with |environment| (name=value
// entries); the machine root it reported.
std::string ReportedRoot(const std::string& report,
                         std::vector<std::string> environment) {
  std::string program = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=TestEnvironmentTest.ReportRootForParent";
  char* argv[] = {program.data(), filter.data(), nullptr};
  environment.push_back(std::string(kReportVariable) + "=" + report);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) !=
      0) {
    return "spawn failed";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  std::ifstream file(report);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A machine root in the caller's shell (as a user of the run script may
// have) is not the tests' machine: parallel test processes would share it.
// A child of a test process, which carries the run's marker, keeps the
// machine it inherits.
TEST(TestEnvironmentTest, OnlyATestsChildrenInheritTheMachineRoot) {
  const std::string scratch = MakeHostTempDir("test-environment");
  const std::string callers_root = scratch + "/callers-machine";
  const std::string report = scratch + "/reported";

  const std::string from_shell =
      ReportedRoot(report, {"WIN32_MACHINE_ROOT=" + callers_root});
  EXPECT_NE(from_shell, callers_root);
  EXPECT_FALSE(from_shell.empty());
  EXPECT_FALSE(std::filesystem::exists(callers_root));

  std::vector<std::string> inherited;
  for (char** entry = environ; *entry; ++entry) inherited.push_back(*entry);
  EXPECT_EQ(ReportedRoot(report, inherited),
            std::getenv(machine::kRootVariable));

  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace win32::test
