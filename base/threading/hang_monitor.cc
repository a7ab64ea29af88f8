#include "base/threading/hang_monitor.h"

#include "base/threading/scoped_blocking_call.h"

namespace base {

// static
OnceClosure HangMonitor::RegisterThread(ThreadKind /*kind*/) {
  return OnceClosure();
}

// static
bool HangMonitor::IsEnabled() { return false; }

// static
void HangMonitor::SetThreadState(ThreadGroupWorkerDelegate* observer) {
  SetBlockingObserverForCurrentThread(observer);
}

// static
void HangMonitor::IgnoreCurrentHang() {}

// No thread ever has a watch state to arm.
ScopedHangDeadline::ScopedHangDeadline(TimeDelta /*timeout*/) {}

ScopedHangDeadline::~ScopedHangDeadline() = default;

}  // namespace base
