#include "win32/machine/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

#include "win32/test/scoped_machine.h"

namespace win32::machine {
namespace {

using MachineSeedTest = test::MachineTest;

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof(target));
  return length < 0 ? std::string() : std::string(target, length);
}

// Seeding gives every machine this build's system programs, puts back a link
// that is missing or names another build's program, and leaves a program
// that is not a link alone.
TEST_F(MachineSeedTest, SystemProgramsComeWithTheMachine) {
  const std::string program =
      Root() + "/drive_c/Windows/System32/rundll32.exe";
  const std::string built =
      std::string(SystemProgramsDirectory()) + "/rundll32.exe";
  EXPECT_EQ(LinkTarget(program), built);
  struct stat st;
  EXPECT_EQ(stat(program.c_str(), &st), 0);

  const auto seed_again = [] {
    ResetForTesting();
    Root();
  };
  ASSERT_EQ(unlink(program.c_str()), 0);
  seed_again();
  EXPECT_EQ(LinkTarget(program), built);

  ASSERT_EQ(unlink(program.c_str()), 0);
  ASSERT_EQ(symlink("/another/build/rundll32.exe", program.c_str()), 0);
  seed_again();
  EXPECT_EQ(LinkTarget(program), built);

  ASSERT_EQ(unlink(program.c_str()), 0);
  std::ofstream(program) << "the machine's own";
  seed_again();
  EXPECT_EQ(LinkTarget(program), "");
  std::string contents;
  std::getline(std::ifstream(program), contents);
  EXPECT_EQ(contents, "the machine's own");
}

}  // namespace
}  // namespace win32::machine
