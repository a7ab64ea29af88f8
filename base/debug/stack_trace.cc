#include "base/debug/stack_trace.h"

#include <atomic>
#include <cstdio>
#include <sstream>

#include "win32/kernel32/stack_capture.h"

namespace base::debug {

namespace {

std::atomic<bool> g_capture_enabled{true};

}  // namespace

StackTrace::StackTrace() {
  if (!g_capture_enabled.load(std::memory_order_relaxed)) return;
  // The addresses live in the object: capture allocates nothing.
  count_ = win32::RtlCaptureStackBackTrace(
      0, static_cast<win32::DWORD>(kMaxTraces), const_cast<void**>(trace_),
      nullptr);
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
