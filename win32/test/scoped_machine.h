// Gives a test a machine of its own: a fresh temporary machine root, set in
// $WIN32_MACHINE_ROOT (so child processes share it) and removed afterwards.
#ifndef WIN32_TEST_SCOPED_MACHINE_H_
#define WIN32_TEST_SCOPED_MACHINE_H_

#include <string>

#include <gtest/gtest.h>

namespace win32::test {

class ScopedMachine {
 public:
  ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;
  ~ScopedMachine();

  // The host path of the machine root.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string previous_;
  bool had_previous_ = false;
};

// A fixture whose every test runs on its own machine.
class MachineTest : public ::testing::Test {
 protected:
  const std::string& machine_root() const { return machine_.root(); }

 private:
  ScopedMachine machine_;
};

// Makes a fresh temporary folder on the host and returns its path.
std::string MakeHostTempDir(const char* prefix);

}  // namespace win32::test

#endif  // WIN32_TEST_SCOPED_MACHINE_H_
