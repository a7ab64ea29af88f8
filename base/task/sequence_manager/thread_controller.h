// What the sequence manager knows of the driver of its thread, and the
// tracker of the thread's run levels that records how long the thread
// stays idle and active ("Scheduling.ThreadController." histograms).
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/time/time.h"

namespace perfetto {
struct EventArgs;
}  // namespace perfetto

namespace base {

class HistogramBase;
class LazyNow;
class SingleThreadTaskRunner;
class TickClock;

namespace sequence_manager::internal {

// The sequence manager's side as its controller drives it.
class WorkSource {
 public:
  enum class SelectTaskOption : int32_t { kDefault = 0, kSkipDelayedTask = 1 };

  virtual ~WorkSource() = default;
  virtual void SetRunTaskSynchronouslyAllowed(bool allowed) = 0;
  virtual std::optional<SelectedTask>
  SelectNextTask(LazyNow* lazy_now, SelectTaskOption option) = 0;
  virtual void DidRunTask(LazyNow* lazy_now) = 0;
  virtual std::optional<WakeUp> GetPendingWakeUp(LazyNow* lazy_now,
                                                 SelectTaskOption option) = 0;
  virtual bool HasPendingHighResolutionTasks() = 0;
  virtual void OnBeginWork() = 0;
  // True when there is work again.
  virtual bool OnIdle() = 0;
  virtual void EmitTaskDetails(perfetto::EventArgs* args,
                               const SelectedTask& task) = 0;
};

class ThreadController;

// Follows the thread's run loops and its passage between idle and active.
class RunPhaseTracker {
 public:
  enum class State : int32_t {
    kIdle = 0,
    kInBetweenWorkItems = 1,
    kRunningWorkItem = 2
  };
  enum Phase : int32_t {
    kScheduled = 1,
    kPumpOverhead = 2,
    kNativeWork = 3,
    kSelectingApplicationTask = 4,
    kApplicationTask = 5,
    kIdleWork = 6,
    kNested = 7,
    kWorkItemSuspendedOnNested = 8,
  };

  explicit RunPhaseTracker(const ThreadController* owner);
  RunPhaseTracker(const RunPhaseTracker&) = delete;
  RunPhaseTracker& operator=(const RunPhaseTracker&) = delete;
  ~RunPhaseTracker();

  void OnRunLoopStarted(State initial_state, LazyNow& lazy_now);
  void OnRunLoopEnded();
  // The three calls of every task. With phase accounting off, between two
  // work items of one run level there is nothing to record: the state moves
  // here, inline; the rest is out of line.
  void OnWorkStarted(LazyNow& lazy_now) {
    if (phase_histogram_ == nullptr && !run_levels_.empty() &&
        run_levels_.back().state == State::kInBetweenWorkItems) {
      run_levels_.back().state = State::kRunningWorkItem;
      return;
    }
    OnWorkStartedSlow(lazy_now);
  }
  void OnApplicationTaskSelected(TimeTicks queue_time, LazyNow& lazy_now) {
    if (run_levels_.empty() || !ShouldRecordPhase(kSelectingApplicationTask))
      return;
    OnApplicationTaskSelectedSlow(queue_time, lazy_now);
  }
  void OnWorkEnded(LazyNow& lazy_now, int32_t run_level_depth) {
    if (phase_histogram_ == nullptr && !run_levels_.empty() &&
        run_level_depth == num_run_levels() &&
        run_levels_.back().state != State::kIdle) {
      run_levels_.back().state = State::kInBetweenWorkItems;
      return;
    }
    OnWorkEndedSlow(lazy_now, run_level_depth);
  }
  void OnIdle(LazyNow& lazy_now);
  void EmitScheduleWorkFlow() const;

  int32_t num_run_levels() const {
    return static_cast<int32_t>(run_levels_.size());
  }

  // Phase accounting stays off unless a histogram is given (buckets 1 to
  // 7); the thread name suffixes the histogram names ("Other" when empty).
  void EnablePhaseAccounting(HistogramBase* phase_histogram);
  void SetThreadName(std::string name) { thread_name_ = std::move(name); }
  void SetWallTimeMetrics(bool on) { wall_time_metrics_ = on; }
  // Tests: a fixed answer to the sampling draw.
  void SetSamplingForTesting(std::optional<bool> sample) {
    sampling_for_testing_ = sample;
  }

 private:
  struct RunLevel {
    TimeTicks last_active_end;
    TimeTicks last_active_start;
    ThreadTicks last_active_thread_start;
    TimeDelta idle_time;
    TimeDelta active_time;
    TimeDelta active_on_cpu_time;
    TimeDelta active_off_cpu_time;
    State state = State::kIdle;
    bool nested = false;
  };

  void OnWorkStartedSlow(LazyNow& lazy_now);
  void OnApplicationTaskSelectedSlow(TimeTicks queue_time, LazyNow& lazy_now);
  void OnWorkEndedSlow(LazyNow& lazy_now, int32_t run_level_depth);
  void PushRunLevel(State initial_state, bool nested, LazyNow& lazy_now);
  void PopRunLevel(LazyNow& exit_time);
  // Between work items and running one the thread stays active: only the
  // moves to and from idle have anything to record.
  void SetState(RunLevel& level, State state, LazyNow& lazy_now) {
    if ((level.state == State::kIdle) == (state == State::kIdle)) {
      level.state = state;
      return;
    }
    ChangeActivity(level, state, lazy_now);
  }
  void ChangeActivity(RunLevel& level, State state, LazyNow& lazy_now);
  void RecordWakeUp(LazyNow& lazy_now);
  void RecordIdleDuration(RunLevel& level, LazyNow& lazy_now);
  void RecordActiveInterval(RunLevel& level, LazyNow& lazy_now);
  void RecordIntervalHistogram(const char* name, TimeDelta value,
                               TimeDelta interval) const;
  void RecordPercentagePair(const char* name, int value,
                            TimeDelta interval) const;
  void RecordSinglePercentage(const char* name, int value) const;
  // Inline: called several times per task, and phase accounting is off
  // unless a histogram was given.
  bool ShouldRecordPhase(Phase phase) const {
    if (phase_histogram_ == nullptr || last_phase_end_.is_null()) return false;
    const int32_t depth = num_run_levels();
    return depth == 1 || (phase == kNested && depth <= 2);
  }
  void UpdatePhase(Phase phase, LazyNow& lazy_now) {
    if (ShouldRecordPhase(phase)) RecordPhase(phase, lazy_now);
  }
  void RecordPhase(Phase phase, LazyNow& lazy_now);
  std::string Suffix() const;
  bool ShouldSample() const;

  const ThreadController* const owner_;
  std::vector<RunLevel> run_levels_;
  // Phase accounting.
  std::string thread_name_;
  bool wall_time_metrics_ = false;
  std::array<TimeDelta, 8> phase_time_{};
  TimeTicks last_wake_up_;
  TimeTicks last_phase_end_;
  TimeTicks last_sleep_;
  bool current_work_item_is_native_ = true;
  HistogramBase* phase_histogram_ = nullptr;
  std::optional<bool> sampling_for_testing_;
};

class ThreadController {
 public:
  explicit ThreadController(const TickClock* time_source);
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController();

  virtual void SetWorkBatchSize(int32_t work_batch_size) = 0;
  virtual void AnnotatePostedTask(PendingTask& task) = 0;
  // Any thread.
  virtual void ScheduleWork() = 0;
  virtual void ScheduleDelayedDoWork(LazyNow* lazy_now,
                                     std::optional<WakeUp> wake_up) = 0;
  virtual void SetWorkSource(WorkSource* work_source) = 0;
  virtual void BindToPump(std::unique_ptr<MessagePump> pump) = 0;
  virtual void AllowTasksInNativeNestedLoop(bool allowed) = 0;
  virtual bool IsTaskExecutionAllowed() const = 0;
  virtual MessagePump* GetPump() = 0;
  virtual bool ShouldQuitWhenIdle() = 0;
  // Any thread.
  virtual void SetDefaultTaskRunner(scoped_refptr<SingleThreadTaskRunner>,
                                    int32_t posting_priority) = 0;
  virtual bool RunsOnBoundThread() const = 0;
  virtual scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  virtual void AddNestingObserver(RunLoopDriver::NestingObserver* obs) = 0;
  virtual void RemoveNestingObserver(RunLoopDriver::NestingObserver* obs) = 0;

  void SetTickClock(const TickClock* clock) {
    time_source_.store(clock, std::memory_order_release);
  }
  const TickClock* time_source() const {
    return time_source_.load(std::memory_order_acquire);
  }
  const scoped_refptr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }
  RunPhaseTracker& run_phase_tracker() { return run_phase_tracker_; }

 protected:
  scoped_refptr<AssociatedThreadId> associated_thread_;
  std::atomic<const TickClock*> time_source_;
  RunPhaseTracker run_phase_tracker_;
};

}  // namespace sequence_manager::internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
