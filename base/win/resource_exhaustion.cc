#include "base/win/resource_exhaustion.h"

#include <atomic>

#include "base/logging.h"

namespace base::win {

namespace {

// The line that crash reports of a resource-exhaustion stop name.
constexpr int kExhaustedLine = 28;

std::atomic<OnResourceExhaustedFunction> g_handler{nullptr};

}  // namespace

void SetOnResourceExhaustedFunction(OnResourceExhaustedFunction handler) {
  g_handler.store(handler);
}

void OnResourceExhausted() {
  if (OnResourceExhaustedFunction handler = g_handler.load()) {
    handler();
    return;
  }
  logging::FatalLogMessage(__FILE__, kExhaustedLine).stream()
      << "System resource exhausted.";
}

}  // namespace base::win
