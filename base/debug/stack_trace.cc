#include "base/debug/stack_trace.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <sstream>

namespace base::debug {

namespace {

std::atomic<bool> g_capture_enabled{true};

}  // namespace

StackTrace::StackTrace() {
  if (!g_capture_enabled.load(std::memory_order_relaxed)) return;
  // The addresses live in the object: capture allocates nothing.
  const int captured =
      backtrace(const_cast<void**>(trace_), static_cast<int>(kMaxTraces));
  count_ = captured > 0 ? static_cast<size_t>(captured) : 0;
}

// static
void StackTrace::SetCaptureEnabledForProcess(bool enabled) {
  g_capture_enabled.store(enabled, std::memory_order_relaxed);
}

void StackTrace::Print(std::ostream& out) const {
  if (count_ == 0) return;
  WriteSymbolizedTrace(trace_, count_, out, "");
}

std::string StackTrace::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

void WriteSymbolizedTrace(const void* const* trace, size_t count,
                          std::ostream& out, const char* prefix) {
  out << "Symbols not available. Dumping unresolved backtrace:\n";
  for (size_t i = 0; i < count && out.good(); ++i) {
    char address[32];
    std::snprintf(address, sizeof(address), "[%p]", trace[i]);
    out << prefix << "\t(No symbol) " << address << "\n";
  }
}

}  // namespace base::debug
