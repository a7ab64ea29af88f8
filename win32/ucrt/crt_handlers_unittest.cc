#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "win32/ucrt/crt_handlers.h"

namespace win32 {
namespace {

int g_invalid_parameters = 0;
void CountInvalidParameter(const char16_t*, const char16_t*, const char16_t*,
                           unsigned int, uintptr_t) {
  ++g_invalid_parameters;
}

[[noreturn]] void ExitOnPureCall() { _exit(42); }

// Calls its pure virtual function while it is being built, when the object
// is not yet of the derived type.
class Abstract {
 public:
  Abstract() { Call(); }
  virtual ~Abstract() = default;
  void Call() {
    // Through a pointer that the optimiser cannot follow: it drops a call
    // that it can tell reaches only a pure function or an empty override.
    void (Abstract::*volatile pure)() = &Abstract::Pure;
    (this->*pure)();
  }
  virtual void Pure() = 0;
};

class Concrete : public Abstract {
 public:
  void Pure() override {}
};

TEST(CrtHandlersTest, InvalidParameterHandlerMayReturn) {
  EXPECT_EQ(_set_invalid_parameter_handler(&CountInvalidParameter), nullptr);
  EXPECT_EQ(_get_invalid_parameter_handler(), &CountInvalidParameter);
  g_invalid_parameters = 0;
  _invalid_parameter_noinfo();
  EXPECT_EQ(g_invalid_parameters, 1);
  EXPECT_EQ(_set_invalid_parameter_handler(nullptr), &CountInvalidParameter);
}

TEST(CrtHandlersDeathTest, WithoutHandlersTheLibraryAborts) {
  EXPECT_EXIT(_invalid_parameter_noinfo(), testing::KilledBySignal(SIGABRT),
              "Invalid parameter");
  EXPECT_EXIT(Concrete(), testing::KilledBySignal(SIGABRT),
              "pure virtual method called");
}

TEST(CrtHandlersDeathTest, APureCallReachesItsHandler) {
  EXPECT_EXIT(
      {
        _set_purecall_handler(&ExitOnPureCall);
        Concrete();
      },
      testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace win32
