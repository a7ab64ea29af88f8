#include "win32/ucrt/crt_handlers.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace win32 {

namespace {

std::atomic<_invalid_parameter_handler> g_invalid_parameter_handler{nullptr};
std::atomic<_purecall_handler> g_purecall_handler{nullptr};

[[noreturn]] void WriteAndAbort(const char* text, size_t length) {
  (void)!write(STDERR_FILENO, text, length);
  abort();
}

}  // namespace

_invalid_parameter_handler _set_invalid_parameter_handler(
    _invalid_parameter_handler handler) {
  return g_invalid_parameter_handler.exchange(handler);
}

_invalid_parameter_handler _get_invalid_parameter_handler() {
  return g_invalid_parameter_handler.load();
}

_purecall_handler _set_purecall_handler(_purecall_handler handler) {
  return g_purecall_handler.exchange(handler);
}

_purecall_handler _get_purecall_handler() { return g_purecall_handler.load(); }

void _invalid_parameter_noinfo() {
  if (_invalid_parameter_handler handler = g_invalid_parameter_handler.load()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  static constexpr char kText[] =
      "Invalid parameter passed to a C runtime function.\n";
  WriteAndAbort(kText, sizeof(kText) - 1);
}

}  // namespace win32

// The compiler's vtables send a call of a pure virtual function here; taking
// it over from the C++ library routes it through the run-time library's
// handler. It must not return.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  if (win32::_purecall_handler handler = win32::g_purecall_handler.load())
    handler();
  static constexpr char kText[] = "pure virtual method called\n";
  win32::WriteAndAbort(kText, sizeof(kText) - 1);
}
