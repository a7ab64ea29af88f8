/*
 * Implements the run-phase tracker that each thread controller owns. It keeps a stack of run
 * levels, one per running run loop with nested loops above the outermost, and each level moves
 * among idle, in between work items and running a work item. Each move into or out of idle times
 * that level's idle and active intervals and records them in "Scheduling.ThreadController."
 * histograms, split by interval length and suffixed by the thread name. When a phase histogram is
 * given, time on the outermost level is also split into phases, summed per phase and flushed in
 * whole milliseconds.
 */
#include "base/task/sequence_manager/thread_controller.h"

#include <algorithm>

#include "base/check.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_functions.h"
#include "base/rand_util.h"
#include "base/task/lazy_now.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

namespace {

// Interval classes: under 1 ms is Short, under 100 ms is Medium, and longer intervals go only to
// the Any histogram.
constexpr TimeDelta kShortInterval = Microseconds(1000);
constexpr TimeDelta kMediumInterval = Microseconds(100000);
// Longer phases are taken for a suspend and resume, not work.
constexpr TimeDelta kMaxPhaseDuration = Seconds(30);
// A phase's time builds up until it reaches 100 ms, and then only the whole milliseconds are
// flushed. For example, 100.7 ms adds a count of 100 and keeps 0.7 ms for later.
constexpr TimeDelta kPhaseFlushThreshold = Milliseconds(100);

// Trace names for Phase values 1 to 7. RecordPhase remaps kWorkItemSuspendedOnNested before it
// gets here, and any other value gets an empty name.
const char* PhaseName(int32_t phase) {
  switch (phase) {
  case 1:
    return "Scheduled";
  case 2:
    return "PumpOverhead";
  case 3:
    return "NativeTask";
  case 4:
    return "SelectingApplicationTask";
  case 5:
    return "ApplicationTask";
  case 6:
    return "IdleWork";
  case 7:
    return "Nested";
  default:
    return "";
  }
}

// The function-local static runs the check only once, on the first call.
bool ThreadTimeSupported() {
  static const bool supported = HasNonStopTimeStampCounter();
  return supported;
}

}  // namespace

RunPhaseTracker::RunPhaseTracker(const ThreadController* owner)
    : owner_(owner) {}

RunPhaseTracker::~RunPhaseTracker() {
  // Innermost first, each ending at one shared time.
  if (run_levels_.empty()) return;
  // ThreadController declares time_source_ before run_phase_tracker_, so the clock pointer is
  // still there while this destructor runs.
  LazyNow exit_time(owner_->time_source());
  while (!run_levels_.empty()) PopRunLevel(exit_time);
}

void RunPhaseTracker::EnablePhaseAccounting(HistogramBase* phase_histogram) {
  phase_histogram_ = phase_histogram;
}

std::string RunPhaseTracker::Suffix() const {
  return thread_name_.empty() ? std::string("Other") : thread_name_;
}

// A test override wins. Otherwise, with wall-time metrics on, every active interval is sampled;
// with them off, about one in a thousand is.
bool RunPhaseTracker::ShouldSample() const {
  if (sampling_for_testing_) return *sampling_for_testing_;
  return ShouldRecordSubsampledMetric(wall_time_metrics_ ? 1.0 : 0.001);
}

void RunPhaseTracker::PushRunLevel(State initial_state, bool nested,
                                   LazyNow& lazy_now) {
  // Runs before the push, while the depth is still the parent's, so the time so far is charged to
  // the work item that the nested loop suspends.
  if (nested) UpdatePhase(kWorkItemSuspendedOnNested, lazy_now);
  run_levels_.push_back(RunLevel());
  run_levels_.back().nested = nested;
  SetState(run_levels_.back(), initial_state, lazy_now);
}

void RunPhaseTracker::PopRunLevel(LazyNow& exit_time) {
  // A copy, because pop_back destroys the element. Setting the copy to idle still records that
  // level's active interval. The kNested phase is recorded after the pop, at the parent's depth.
  RunLevel level = run_levels_.back();
  SetState(level, State::kIdle, exit_time);
  run_levels_.pop_back();
  if (level.nested) UpdatePhase(kNested, exit_time);
}

void RunPhaseTracker::OnRunLoopStarted(State initial_state, LazyNow& lazy_now) {
  const bool nested = !run_levels_.empty();
  PushRunLevel(initial_state, nested, lazy_now);
  // Only an outermost loop that starts active counts as a wake-up; RecordWakeUp also requires
  // exactly one level.
  if (!nested && initial_state != State::kIdle) RecordWakeUp(lazy_now);
}

void RunPhaseTracker::OnRunLoopEnded() {
  if (run_levels_.empty()) return;
  LazyNow exit_time(owner_->time_source());
  PopRunLevel(exit_time);
}

// Taken when phase accounting is on or the top level is not between work items. Coming from idle
// counts as a wake-up; coming from between items, the gap is charged as pump overhead.
void RunPhaseTracker::OnWorkStartedSlow(LazyNow& lazy_now) {
  if (run_levels_.empty()) return;
  RunLevel& top = run_levels_.back();
  if (top.state == State::kRunningWorkItem) {
    // A work item started inside a work item: a native nested loop.
    PushRunLevel(State::kRunningWorkItem, /*nested=*/true, lazy_now);
    return;
  }
  if (top.state == State::kIdle) {
    RecordWakeUp(lazy_now);
  } else {
    UpdatePhase(kPumpOverhead, lazy_now);
  }
  SetState(run_levels_.back(), State::kRunningWorkItem, lazy_now);
}

void RunPhaseTracker::OnApplicationTaskSelectedSlow(TimeTicks queue_time,
                                                    LazyNow& lazy_now) {
  // last_wake_up_ is set only by RecordWakeUp, which requires a histogram, so phase_histogram_ is
  // non-null below. A task queued before the wake-up waited while the thread slept, and that wait
  // is charged as Scheduled, starting no earlier than the sleep began. For example, queued at 10
  // ms, sleep at 12 and wake-up at 20 adds 8 ms. Clearing last_wake_up_ limits this to the first
  // task selected after each wake-up.
  if (!last_wake_up_.is_null()) {
    if (!queue_time.is_null() && queue_time < last_wake_up_) {
      if (!last_sleep_.is_null() && last_sleep_ > queue_time)
        queue_time = last_sleep_;
      const TimeDelta delta = last_wake_up_ - queue_time;
      if (delta < kMaxPhaseDuration) {
        phase_time_[kScheduled] += delta;
        if (phase_time_[kScheduled] >= kPhaseFlushThreshold) {
          const int64_t count = phase_time_[kScheduled].InMilliseconds();
          phase_histogram_->AddCount(kScheduled, static_cast<int>(count));
          phase_time_[kScheduled] -= Milliseconds(count);
        }
      }
    }
    last_wake_up_ = TimeTicks();
  }
  UpdatePhase(kSelectingApplicationTask, lazy_now);
  // Marks the work item as an application task for RecordPhase.
  current_work_item_is_native_ = false;
}

void RunPhaseTracker::OnWorkEndedSlow(LazyNow& lazy_now,
                                      int32_t run_level_depth) {
  if (run_levels_.empty()) return;
  // Equal depth means the item ended on the level it started on. Otherwise one nested level is
  // still above it and gets popped, and the level left on top goes back to between work items.
  if (run_level_depth == num_run_levels()) {
    UpdatePhase(kNativeWork, lazy_now);
  } else {
    // The work item ran a nested loop that has ended.
    PopRunLevel(lazy_now);
  }
  if (!run_levels_.empty())
    SetState(run_levels_.back(), State::kInBetweenWorkItems, lazy_now);
}

void RunPhaseTracker::OnIdle(LazyNow& lazy_now) {
  if (run_levels_.empty()) return;
  // The time up to now is charged as idle work, and the move to idle then closes the level's
  // active interval.
  UpdatePhase(kIdleWork, lazy_now);
  SetState(run_levels_.back(), State::kIdle, lazy_now);
}

void RunPhaseTracker::EmitScheduleWorkFlow() const {
  // A post from the thread itself gets a plain instant event. One from another thread gets a flow
  // whose id comes from this tracker's address.
  if (owner_->associated_thread()->thread_id() == PlatformThread::CurrentId()) {
    TRACE_EVENT_INSTANT("wakeup.flow", "ScheduleWorkToSelf");
  } else {
    TRACE_EVENT_INSTANT("wakeup.flow", "ScheduleWork",
                        [&](perfetto::EventArgs& args) {
                          args.AddFlow(perfetto::Flow::FromPointer(this));
                        });
  }
}

// Called only for moves into or out of idle, so each "ThreadController active" trace slice spans
// exactly one active interval.
void RunPhaseTracker::ChangeActivity(RunLevel& level, State state,
                                     LazyNow& lazy_now) {
  const State old_state = level.state;
  level.state = state;
  if (old_state == State::kIdle && state != State::kIdle) {
    RecordIdleDuration(level, lazy_now);
    TRACE_EVENT_BEGIN("base", "ThreadController active");
  } else if (old_state != State::kIdle && state == State::kIdle) {
    RecordActiveInterval(level, lazy_now);
    TRACE_EVENT_END("base");
  }
}

void RunPhaseTracker::RecordWakeUp(LazyNow& lazy_now) {
  // Restarting the phase clock at the wake-up leaves the time asleep out of every phase.
  if (phase_histogram_ == nullptr || num_run_levels() != 1) return;
  last_wake_up_ = lazy_now.Now();
  last_phase_end_ = last_wake_up_;
}

void RunPhaseTracker::RecordIdleDuration(RunLevel& level, LazyNow& lazy_now) {
  // A level must not already have an open active interval when it leaves idle.
  CHECK(level.last_active_start.is_null() &&
        level.last_active_thread_start.is_null());
  const TimeTicks now = lazy_now.Now();
  // The first move out of idle has no earlier active end, so no idle duration is recorded for it.
  if (!level.last_active_end.is_null()) {
    const TimeDelta idle = now - level.last_active_end;
    RecordIntervalHistogram("Scheduling.ThreadController.IdleDuration", idle,
                            idle);
    level.last_active_end = TimeTicks();
    level.idle_time += idle;
  }
  // The active interval opens only when thread time is supported and sampled; otherwise
  // RecordActiveInterval returns at once.
  if (ThreadTimeSupported() && ShouldSample()) {
    level.last_active_start = now;
    level.last_active_thread_start = ThreadTicks::Now();
  }
}

void RunPhaseTracker::RecordActiveInterval(RunLevel& level, LazyNow& lazy_now) {
  if (level.last_active_start.is_null()) return;
  const TimeTicks now = lazy_now.Now();
  const TimeDelta elapsed = now - level.last_active_start;
  // Thread time and wall time come from different clocks, so CPU time is capped at the elapsed
  // time. For example, 4 ms elapsed and 3 ms on CPU gives 1 ms off CPU and 75 percent. A zero
  // interval counts as 100 percent.
  const TimeDelta on_cpu =
      std::min(ThreadTicks::Now() - level.last_active_thread_start, elapsed);
  const TimeDelta off_cpu = elapsed - on_cpu;
  RecordIntervalHistogram("Scheduling.ThreadController.ActiveIntervalDuration",
                          elapsed, elapsed);
  RecordIntervalHistogram(
      "Scheduling.ThreadController.ActiveIntervalOffCpuDuration", off_cpu,
      elapsed);
  RecordIntervalHistogram(
      "Scheduling.ThreadController.ActiveIntervalOnCpuDuration", on_cpu,
      elapsed);
  const int percentage = elapsed.is_zero()
                             ? 100
                             : static_cast<int>(on_cpu.InMicroseconds() * 100 /
                                                elapsed.InMicroseconds());
  RecordPercentagePair(
      "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage", percentage,
      elapsed);
  if (wall_time_metrics_) {
    level.active_time += elapsed;
    level.active_on_cpu_time += on_cpu;
    level.active_off_cpu_time += off_cpu;
    const TimeDelta total = level.idle_time + level.active_time;
    // The sums build up over intervals and are reported and reset once the total passes one
    // second. For example, 0.6 s idle and 0.5 s active report 45 percent active.
    if (total > Seconds(1)) {
      const int64_t total_us = total.InMicroseconds();
      RecordSinglePercentage(
          "Scheduling.ThreadController.ActiveVsWallTimePercentage",
          static_cast<int>(level.active_time.InMicroseconds() * 100 /
                           total_us));
      RecordSinglePercentage(
          "Scheduling.ThreadController.ActiveOnCpuVsWallTimePercentage",
          static_cast<int>(level.active_on_cpu_time.InMicroseconds() * 100 /
                           total_us));
      RecordSinglePercentage(
          "Scheduling.ThreadController.ActiveOffCpuVsWallTimePercentage",
          static_cast<int>(level.active_off_cpu_time.InMicroseconds() * 100 /
                           total_us));
      level.idle_time = TimeDelta();
      level.active_time = TimeDelta();
      level.active_on_cpu_time = TimeDelta();
      level.active_off_cpu_time = TimeDelta();
    }
  }
  level.last_active_start = TimeTicks();
  level.last_active_thread_start = ThreadTicks();
  // Kept so that the next move out of idle can measure the idle gap.
  level.last_active_end = now;
}

void RunPhaseTracker::RecordIntervalHistogram(const char* name, TimeDelta value,
                                              TimeDelta interval) const {
  const std::string suffix = Suffix();
  const std::string base(name);
  // Every value goes to Any. The interval's length picks Short or Medium, and intervals of 100 ms
  // or more get no second histogram.
  RecordTimesHistogram(base + ".Any." + suffix, value);
  if (interval < kShortInterval) {
    RecordCustomCountsHistogram(base + ".Short." + suffix, value,
                                Microseconds(1), Microseconds(1000), 100);
  } else if (interval < kMediumInterval) {
    RecordCustomTimesHistogram(base + ".Medium." + suffix, value,
                               Milliseconds(1), Milliseconds(100), 100);
  }
}

void RunPhaseTracker::RecordPercentagePair(const char* name, int value,
                                           TimeDelta interval) const {
  const std::string suffix = Suffix();
  const std::string base(name);
  RecordPercentageHistogram(base + ".Any." + suffix, value);
  const char* length_class = interval < kShortInterval    ? "Short"
                             : interval < kMediumInterval ? "Medium"
                                                          : "";
  // The second name takes its middle part from the interval's length class.
  RecordPercentageHistogram(base + "." + length_class + "." + suffix, value);
}

void RunPhaseTracker::RecordSinglePercentage(const char* name,
                                             int value) const {
  RecordPercentageHistogram(std::string(name) + "." + Suffix(), value);
}

void RunPhaseTracker::RecordPhase(Phase phase, LazyNow& lazy_now) {
  // A suspended work item is charged to whatever kind the current item is. The first kNativeWork
  // after a selected application task is charged as that task and sets the flag back to native, so
  // later native work counts as native.
  if (phase == kWorkItemSuspendedOnNested) {
    phase = current_work_item_is_native_ ? kNativeWork : kApplicationTask;
  } else if (phase == kNativeWork && !current_work_item_is_native_) {
    phase = kApplicationTask;
    current_work_item_is_native_ = true;
  }
  const TimeTicks end = lazy_now.Now();
  const TimeDelta delta = end - last_phase_end_;
  // Deltas of 30 s or more are dropped, but last_phase_end_ still moves on so that the next phase
  // starts from now.
  if (delta < kMaxPhaseDuration) {
    TimeDelta& slot = phase_time_[static_cast<size_t>(phase)];
    slot += delta;
    if (slot >= kPhaseFlushThreshold) {
      const int64_t count = slot.InMilliseconds();
      phase_histogram_->AddCount(phase, static_cast<int>(count));
      slot -= Milliseconds(count);
    }
    // The end of idle work is taken as the start of sleep, for the Scheduled clamp.
    if (phase == kIdleWork) last_sleep_ = end;
  }
  TRACE_EVENT_BEGIN("disabled-by-default-base", PhaseName(phase));
  TRACE_EVENT_END("disabled-by-default-base");
  last_phase_end_ = end;
}

// The associated thread starts unbound. The tracker's constructor only stores the owner pointer.
ThreadController::ThreadController(const TickClock* time_source)
    : associated_thread_(AssociatedThreadId::CreateUnbound()),
      time_source_(time_source), run_phase_tracker_(this) {}

ThreadController::~ThreadController() = default;

}  // namespace base::sequence_manager::internal
