#include <signal.h>

#include <gtest/gtest.h>

#include "base/win/crt_trap_handlers.h"
#include "win32/ucrt/crt_handlers.h"

namespace base::win {
namespace {

// Calls its pure virtual function while it is being built, when the
// object is not yet of the derived type.
class Half {
 public:
  Half() { CallPure(); }
  virtual ~Half() = default;
  void CallPure() {
    // Through a pointer that the optimiser cannot follow: it drops a call
    // that it can tell reaches only a pure function or an empty override.
    void (Half::*volatile pure)() = &Half::Pure;
    (this->*pure)();
  }
  virtual void Pure() = 0;
};

class Whole : public Half {
 public:
  void Pure() override {}
};

TEST(CrtTrapHandlersDeathTest, ErrorsTrapOnlyOnceInstalled) {
  // The library's own ends abort.
  EXPECT_EXIT(win32::_invalid_parameter_noinfo(),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(Whole(), testing::KilledBySignal(SIGABRT),
              "pure virtual method called");

  EXPECT_EXIT(
      {
        InstallCrtTrapHandlers();
        win32::_invalid_parameter_noinfo();
      },
      testing::KilledBySignal(SIGTRAP), "");
  EXPECT_EXIT(
      {
        InstallCrtTrapHandlers();
        Whole();
      },
      testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace base::win
