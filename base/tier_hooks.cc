// The calls that the lower tiers of base make into higher ones (see
// cmake/layers.txt). A lower tier offers a hook with a safe default; this
// file, in the highest tier, installs the real function into each hook
// while the program starts, before main. Every program that links base
// links this file: base/CMakeLists.txt names its anchor to the linker.
#include "base/tier_hooks.h"

#include <string>

#include "base/command_line.h"
#include "base/histogram_sink.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/synchronization/lock_impl.h"
#include "base/synchronization/lock_metrics_recorder.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/time/time.h"

namespace base {
namespace {

// ---- The command line, for the clocks and for logging

HighResTicksSwitch QueryHighResTicksSwitch() {
  if (!CommandLine::InitializedForCurrentProcess()) {
    return HighResTicksSwitch::kNoCommandLine;
  }
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  if (!command_line->HasSwitch(kForceHighResTimeTicksSwitch)) {
    return HighResTicksSwitch::kAbsent;
  }
  return command_line->GetSwitchValueASCII(kForceHighResTimeTicksSwitch) ==
                 "enabled"
             ? HighResTicksSwitch::kEnabled
             : HighResTicksSwitch::kOtherValue;
}

bool ReadVlogSwitches(std::string* v_switch, std::string* vmodule_switch) {
  if (!CommandLine::InitializedForCurrentProcess()) return false;
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  if (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule"))
    return false;
  *v_switch = command_line->GetSwitchValueASCII("v");
  *vmodule_switch = command_line->GetSwitchValueASCII("vmodule");
  return true;
}

}  // namespace

void InstallTierHooks() {
  SetHighResTicksSwitchQuery(&QueryHighResTicksSwitch);
  logging::SetVlogSwitchReader(&ReadVlogSwitches);
  // Metrics, for checks, features and file replacement.
  histogram_sink::SetFunctions(
      static_cast<histogram_sink::ExactLinearFunction>(
          &RecordExactLinearHistogram),
      static_cast<histogram_sink::SparseFunction>(&RecordSparseHistogram));
  internal::LockImpl::SetContendedAcquireFunction(
      &LockMetricsRecorder::AcquireContendedLock);
  SetJankWindowTaskPoster(&ThreadPool::PostDelayedTask);
}

}  // namespace base

// The anchor: referencing it pulls this file out of the library, and
// initialising it installs the hooks.
extern "C" const bool quisk_base_tier_hooks = (base::InstallTierHooks(), true);
