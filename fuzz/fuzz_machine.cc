/*
 * Keeps one lazily made ScopedMachine in a function-local static, so repeated UseTemporaryMachine
 * calls reuse it and MachineRoot gives its root, or an empty string before one exists.
 */
#include "fuzz/fuzz_machine.h"

#include <memory>

#include "win32/test/scoped_machine.h"

namespace fuzz {

namespace {

// Destroyed at exit, which removes the folder.
std::unique_ptr<win32::test::ScopedMachine>& Machine() {
  static std::unique_ptr<win32::test::ScopedMachine> machine;
  return machine;
}

}  // namespace

void UseTemporaryMachine() {
  if (!Machine()) Machine() = std::make_unique<win32::test::ScopedMachine>();
}

const std::string& MachineRoot() {
  static const std::string kNone;
  return Machine() ? Machine()->root() : kNone;
}

}  // namespace fuzz
