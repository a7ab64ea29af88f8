/*
 * Points the machine root variable at a fresh host folder for one scope, then restores the
 * variable and deletes the folder.
 */
#include "win32/test/scoped_machine.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "win32/machine/machine.h"

namespace win32::test {

std::string MakeHostTempDir(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" +
                        prefix + ".XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure the test is marked failed and the unfilled
  // pattern is still returned.
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  return pattern;
}

ScopedMachine::ScopedMachine() {
  // The earlier value is kept so the destructor can put it back, or unset the variable when there
  // was none.
  if (const char* previous = getenv(machine::kRootVariable)) {
    previous_ = previous;
    had_previous_ = true;
  }
  root_ = MakeHostTempDir("win32-machine");
  setenv(machine::kRootVariable, root_.c_str(), 1);
  machine::ResetForTesting();
  machine::Root();  // Creates and seeds it now.
}

ScopedMachine::~ScopedMachine() {
  if (had_previous_) {
    setenv(machine::kRootVariable, previous_.c_str(), 1);
  } else {
    unsetenv(machine::kRootVariable);
  }
  machine::ResetForTesting();
  std::error_code ignored;
  // Errors are ignored, so a folder that is already gone does not throw.
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace win32::test
