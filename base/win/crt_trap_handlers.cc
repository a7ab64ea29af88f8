#include "base/win/crt_trap_handlers.h"

#include <cstdint>

#include "base/immediate_crash.h"
#include "win32/ucrt/crt_handlers.h"

namespace base::win {

namespace {

// Neither handler logs: the state that led here may not allow it.
void TrapOnInvalidParameter(const char16_t*, const char16_t*, const char16_t*,
                            unsigned int, uintptr_t) {
  ImmediateCrash();
}

void TrapOnPureCall() { ImmediateCrash(); }

}  // namespace

void InstallCrtTrapHandlers() {
  win32::_set_invalid_parameter_handler(&TrapOnInvalidParameter);
  win32::_set_purecall_handler(&TrapOnPureCall);
}

}  // namespace base::win
