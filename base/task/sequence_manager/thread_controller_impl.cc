/*
 * Drives a thread's sequence manager from a message pump. The pump calls DoWork, DoIdleWork and
 * BeforeWait, and DoWorkImpl selects and runs up to a batch of tasks from the work source. It then
 * reports the next wake-up, capped at one day ahead and at the current Run's timeout.
 * ScheduleWork, ScheduleDelayedDoWork and EnsureWorkScheduled go through WorkRequestDeduplicator,
 * an atomic bit word shared with posting threads, so the pump is woken only when the bound thread
 * is idle. BindToPump must come before Run, which checks for a pump; it binds the thread id, the
 * per-thread counter, the sequence-local values and the default-runner handles. Run saves and
 * restores its timeout and the task-permission flag, so a nested run loop leaves the outer one as
 * it found it.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/synchronization/lock_metrics_recorder.h"
#include "base/task/lazy_now.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

namespace {

// Upper bound on how far ahead a delayed wake-up is reported: a task due in two days is reported
// at now plus one day, and the pump asks again at that point.
constexpr TimeDelta kMaxDelayedWorkAhead = Days(1);

// Backs WorkItemCounter::ForCurrentThread; each thread gets its own count, starting at 0, which
// means no work item yet.
thread_local uint32_t g_work_item_counter = 0;

}  // namespace

// --- Deduplicator ------------------------------------------------------------

WorkRequestDeduplicator::WorkRequestDeduplicator(
    scoped_refptr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

WorkRequestDeduplicator::~WorkRequestDeduplicator() = default;

// Sets the bound bit and keeps the rest of the word. A request made before binding set the pending
// bit but got kNotNeeded, because the word was 0 and not kIdle (4); returning kScheduleImmediate
// here lets the binder wake the pump for that request.
WorkRequestDeduplicator::ShouldScheduleWork
WorkRequestDeduplicator::BindToCurrentThread() {
  const uint32_t previous = state_.fetch_or(kBoundBit);
  return (previous & kWorkPendingBit) ? ShouldScheduleWork::kScheduleImmediate
                                      : ShouldScheduleWork::kNotNeeded;
}

WorkRequestDeduplicator::ShouldScheduleWork
WorkRequestDeduplicator::OnWorkRequested() {
  // A busy thread's word is read by every post: while a request is already
  // pending, leave the line shared instead of taking it from the bound
  // thread with a read-modify-write. The fence orders the caller's queued
  // task before this read; the bound thread clears the bit only with a
  // sequentially consistent store before it looks at its queues again, so
  // a pending bit seen here means that look will find the task.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (state_.load(std::memory_order_relaxed) & kWorkPendingBit)
    return ShouldScheduleWork::kNotNeeded;
  // Only the move out of exactly kIdle (bound, not in work, nothing pending) asks for a wake-up. A
  // word in work (5) becomes 7, and the running step's DidCheckForMoreWork sees the bit. An
  // unbound word (0) becomes 2, for BindToCurrentThread to find.
  return state_.fetch_or(kWorkPendingBit) == kIdle
             ? ShouldScheduleWork::kScheduleImmediate
             : ShouldScheduleWork::kNotNeeded;
}

WorkRequestDeduplicator::ShouldScheduleWork
WorkRequestDeduplicator::OnDelayedWorkRequested() const {
  // Read-only: a delayed request never sets a bit, so it cannot make a later immediate request
  // look redundant.
  return state_.load() == kIdle ? ShouldScheduleWork::kScheduleImmediate
                                : ShouldScheduleWork::kNotNeeded;
}

WorkRequestDeduplicator::ShouldScheduleWork
WorkRequestDeduplicator::DidCheckForMoreWork(bool next_task_is_immediate) {
  if (next_task_is_immediate) {
    // The pump calls DoWork again at once, whose OnWorkStarted orders the
    // next look at the queues: no full barrier needed here.
    state_.store(kWorkPending, std::memory_order_release);
    return ShouldScheduleWork::kScheduleImmediate;
  }
  // Work requested while this step checked is not lost.
  const uint32_t previous = state_.fetch_and(~kInWorkBit);
  // From 7 (in work, pending) the word becomes 6 and another step is asked for; from 5 it becomes
  // 4, kIdle, and the pump may sleep until a request or its timer.
  return (previous & kWorkPendingBit) ? ShouldScheduleWork::kScheduleImmediate
                                      : ShouldScheduleWork::kNotNeeded;
}

// --- Work item counter -------------------------------------------------------

uint32_t* WorkItemCounter::ForCurrentThread() { return &g_work_item_counter; }

// --- Power observer
// ------------------------------------------------------------

// The process-wide switch that lets suspend reach the controller is off.
constexpr bool kPowerSuspendSwitch = false;

// Unregisters only if Register ran, so an observer that was never added is not removed.
ThreadControllerImpl::SuspendObserver::~SuspendObserver() {
  if (registered_)
    PowerMonitor::GetInstance()->RemovePowerSuspendObserver(this);
}

void ThreadControllerImpl::SuspendObserver::OnSuspend() {
  if (kPowerSuspendSwitch) suspended_ = true;
}

void ThreadControllerImpl::SuspendObserver::OnResume() {
  if (kPowerSuspendSwitch) suspended_ = false;
}

void ThreadControllerImpl::SuspendObserver::Register() {
  PowerMonitor* monitor = PowerMonitor::GetInstance();
  // Removing before adding keeps a second call, made when another default runner is installed,
  // from registering this observer twice.
  if (registered_) monitor->RemovePowerSuspendObserver(this);
  monitor->AddPowerSuspendObserver(this);
  registered_ = true;
}

// --- Controller
// ----------------------------------------------------------------

std::unique_ptr<ThreadControllerImpl>
ThreadControllerImpl::Create(const SequenceManagerSettings& settings) {
  // Only the clock, the batching flag and the main-thread flag are taken from the settings.
  return std::unique_ptr<ThreadControllerImpl>(new ThreadControllerImpl(
      settings.clock, settings.run_tasks_by_batches, settings.is_main_thread));
}

ThreadControllerImpl::ThreadControllerImpl(const TickClock* clock,
                                           bool run_tasks_by_batches,
                                           bool is_main_thread)
    : ThreadController(clock), work_deduplicator_(associated_thread_),
      run_tasks_by_batches_(run_tasks_by_batches),
      is_main_thread_(is_main_thread) {}

// Turns the high-resolution timer off if DoIdleWork left it on, since DoWork otherwise turns it
// off only on the next wake-up.
ThreadControllerImpl::~ThreadControllerImpl() {
  if (high_resolution_timer_active_) Time::ActivateHighResolutionTimer(false);
  pump_.reset();
  DisarmHangDeadline();
  sequence_local_values_scope_.reset();
  work_item_counter_ = nullptr;
  main_thread_default_handle_.reset();
  thread_default_handle_.reset();
}

// Read by DoWorkImpl as the number of tasks per DoWork call; the default of 1 runs one task per
// call.
void ThreadControllerImpl::SetWorkBatchSize(int32_t work_batch_size) {
  work_batch_size_ = work_batch_size;
}

void ThreadControllerImpl::AnnotatePostedTask(PendingTask& task) {
  task_annotator_.AnnotatePostedTask("SequenceManager PostTask", task);
}

void ThreadControllerImpl::ScheduleWork() {
  // May run on any thread. Only the request that moves the deduplicator out of kIdle reaches the
  // pump; all others return here.
  if (work_deduplicator_.OnWorkRequested() !=
      WorkRequestDeduplicator::ShouldScheduleWork::kScheduleImmediate) {
    return;
  }
  // A post from the bound thread itself gets a plain instant event; a post from another thread
  // emits the run-phase tracker's schedule-work flow instead.
  if (associated_thread_->thread_id() == PlatformThread::CurrentId()) {
    TRACE_EVENT_INSTANT("wakeup.flow", "ScheduleWorkToSelf");
  } else {
    run_phase_tracker_.EmitScheduleWorkFlow();
  }
  pump_->ScheduleWork();
}

void ThreadControllerImpl::ScheduleDelayedDoWork(
    LazyNow* lazy_now, std::optional<WakeUp> wake_up) {
  // A running or pending work step reports its own next wake-up.
  if (work_deduplicator_.OnDelayedWorkRequested() ==
      WorkRequestDeduplicator::ShouldScheduleWork::kNotNeeded) {
    return;
  }
  // Max means no delayed wake-up, and it stays Max when wake_up is empty.
  TimeTicks run_time = TimeTicks::Max();
  if (wake_up) {
    // The pump may move the time within the wake-up's earliest-to-latest window. A Max result is
    // left uncapped; any other result is capped at one day from now.
    run_time = pump_->AlignDelayedRunTime(
        wake_up->earliest_time(), wake_up->time, wake_up->latest_time());
    if (!run_time.is_max())
      run_time = std::min(run_time, lazy_now->Now() + kMaxDelayedWorkAhead);
  }
  MessagePump::NextWorkInfo info;
  info.delayed_run_time = run_time;
  // Precise wake-ups get zero leeway; flexible ones pass their own leeway on to the pump.
  info.leeway = (wake_up && wake_up->delay_policy != DelayPolicy::kPrecise)
                    ? wake_up->leeway
                    : TimeDelta();
  info.recent_now = lazy_now->Now();
  pump_->ScheduleDelayedWork(info);
}

void ThreadControllerImpl::SetWorkSource(WorkSource* work_source) {
  work_source_ = work_source;
}

void ThreadControllerImpl::BindToPump(std::unique_ptr<MessagePump> pump) {
  CHECK(pump != nullptr);
  // Binds the thread id first, because SetDefaultTaskRunner and ScheduleWork compare against it
  // from here on.
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(pump);
  work_item_counter_ = WorkItemCounter::ForCurrentThread();
  RunLoopDriver::BindToCurrentThread();
  sequence_local_values_scope_.reset();
  // The old scope is reset before the new one is made, so at most one scope over
  // sequence_local_values_ exists at a time.
  sequence_local_values_scope_ =
      std::make_unique<ScopedSequenceLocalValueMap>(&sequence_local_values_);
  {
    AutoLock lock(task_runner_lock_);
    // A runner set before binding, from a thread that was not yet the bound one, had its handles
    // skipped; they are installed now under the same lock.
    if (default_task_runner_) InstallDefaultHandlesLocked();
  }
  // Done last, once the pump exists: a request that came in while unbound left the pending bit,
  // and this call turns it into exactly one ScheduleWork.
  if (work_deduplicator_.BindToCurrentThread() ==
      WorkRequestDeduplicator::ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
}

void ThreadControllerImpl::InstallDefaultHandlesLocked() {
  // Each handle is reset before its replacement is built, so the old one is gone before the new
  // one takes over the thread's default.
  thread_default_handle_.reset();
  thread_default_handle_ =
      std::make_unique<ScopedDefaultSingleThreadRunner>(default_task_runner_);
  if (is_main_thread_) {
    main_thread_default_handle_.reset();
    main_thread_default_handle_ =
        std::make_unique<MainThreadDefaultRunner>(default_task_runner_);
  }
  // Suspend never reaches the controller while the switch is off, so the
  // observer is only registered when it could matter.
  if (kPowerSuspendSwitch) power_observer_.Register();
}

void ThreadControllerImpl::AllowTasksInNativeNestedLoop(bool allowed) {
  // Allowing marks work as requested, so later posts from the native loop fold into one wake-up.
  // Disallowing puts the word in work, so posts stop waking the pump.
  if (allowed) {
    work_deduplicator_.OnWorkRequested();
  } else {
    work_deduplicator_.OnWorkStarted();
  }
  const bool handled = pump_->HandleNestedNativeLoop(allowed);
  // If the pump does not handle the nested native loop itself, a ScheduleWork gets DoWork called
  // from inside that loop.
  if (allowed && !handled) pump_->ScheduleWork();
  tasks_allowed_in_native_nested_loop_ = allowed;
  task_execution_allowed_ = allowed;
}

bool ThreadControllerImpl::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

bool ThreadControllerImpl::ShouldQuitWhenIdle() {
  // Outside any Run there is no run loop to quit.
  if (run_phase_tracker_.num_run_levels() == 0) return false;
  return RunLoop::QuitsWhenIdle();
}

void ThreadControllerImpl::SetDefaultTaskRunner(
    scoped_refptr<SingleThreadTaskRunner> runner, int32_t posting_priority) {
  // The lock also covers readers on other threads that go through GetDefaultTaskRunner.
  AutoLock lock(task_runner_lock_);
  default_task_runner_ = std::move(runner);
  default_runner_posting_priority_ = posting_priority;
  // The handles are the bound thread's own: install them only there.
  if (associated_thread_->thread_id() == PlatformThread::CurrentId())
    InstallDefaultHandlesLocked();
}

bool ThreadControllerImpl::RunsOnBoundThread() const {
  return associated_thread_->thread_id() == PlatformThread::CurrentId();
}

scoped_refptr<SingleThreadTaskRunner>
ThreadControllerImpl::GetDefaultTaskRunner() {
  AutoLock lock(task_runner_lock_);
  return default_task_runner_;
}

void ThreadControllerImpl::AddNestingObserver(
    RunLoopDriver::NestingObserver* observer) {
  // Holds one outside observer, which a second Add replaces, and registers this object with the
  // RunLoopDriver base; the begin and exit hooks below forward to that observer.
  nesting_observer_ = observer;
  RunLoopDriver::AddNestingObserver(this);
}

void ThreadControllerImpl::RemoveNestingObserver(
    RunLoopDriver::NestingObserver*) {
  nesting_observer_ = nullptr;
  RunLoopDriver::RemoveNestingObserver(this);
}

void ThreadControllerImpl::OnBeginNestedRunLoop() {
  if (nesting_observer_ != nullptr) nesting_observer_->OnBeginNestedRunLoop();
}

void ThreadControllerImpl::OnExitNestedRunLoop() {
  if (nesting_observer_ != nullptr) nesting_observer_->OnExitNestedRunLoop();
}

MessagePump::NextWorkInfo ThreadControllerImpl::DoWork() {
  if (high_resolution_timer_active_) {
    // The thread is awake: the precise timer is not needed now.
    high_resolution_timer_active_ = false;
    Time::ActivateHighResolutionTimer(false);
  }
  MessagePump::NextWorkInfo result;
  // Puts the word in work before any task runs, so posts made by these tasks only set the pending
  // bit instead of calling ScheduleWork.
  work_deduplicator_.OnWorkStarted();
  LazyNow continuation_now(time_source());
  const std::optional<WakeUp> wake_up = DoWorkImpl(&continuation_now);
  // Any native work item begun before this DoWork has now reached it; BeforeWait checks this flag.
  in_native_work_ = false;
  // When the next task is immediate, or a request arrived during the step, the default result is
  // returned. The pump treats it as run again now, and the batch test reads it as immediate.
  if (work_deduplicator_.DidCheckForMoreWork(wake_up &&
                                             wake_up->is_immediate()) ==
      WorkRequestDeduplicator::ShouldScheduleWork::kScheduleImmediate) {
    return result;
  }
  // No pending wake-up at all: the pump sleeps until it is woken.
  if (!wake_up) {
    result.delayed_run_time = TimeTicks::Max();
    return result;
  }
  TimeTicks run_time = pump_->AlignDelayedRunTime(
      wake_up->earliest_time(), wake_up->time, wake_up->latest_time());
  // The Run's timeout wins over a later task. Example: a task due at now+5 s under a Run that must
  // end at now+2 s wakes at now+2 s. If that time has already passed, Max is returned, because
  // DoIdleWork quits once the deadline is past.
  if (quit_run_loop_after_ < run_time) {
    run_time = quit_run_loop_after_;
    if (continuation_now.Now() >= quit_run_loop_after_) {
      result.delayed_run_time = TimeTicks::Max();
      return result;
    }
  }
  result.delayed_run_time =
      std::min(run_time, continuation_now.Now() + kMaxDelayedWorkAhead);
  result.leeway = wake_up->delay_policy == DelayPolicy::kPrecise
                      ? TimeDelta()
                      : wake_up->leeway;
  result.recent_now = continuation_now.Now();
  return result;
}

std::optional<WakeUp>
ThreadControllerImpl::DoWorkImpl(LazyNow* continuation_lazy_now) {
  TRACE_EVENT("disabled-by-default-sequence_manager",
              "ThreadControllerImpl::DoWork");
  // Tasks may not run here, either inside a task or in a nested loop that disallows them. The step
  // reports only the Run's timeout, so the pump still wakes to quit, or nothing if there is no
  // timeout.
  if (!task_execution_allowed_) {
    { TRACE_EVENT("base", "ThreadController: application tasks disallowed"); }
    if (quit_run_loop_after_.is_max()) return std::nullopt;
    return WakeUp{quit_run_loop_after_, TimeDelta(),
                  DelayPolicy::kFlexibleNoSooner};
  }
  std::optional<TimeTicks> recent_time;
  // At most work_batch_size_ tasks per call; the loop ends early when the source has nothing to
  // run or a task called Quit.
  for (int32_t i = 0; i < work_batch_size_; ++i) {
    // Reuses the time read after the previous task, so back-to-back tasks cost one clock read each
    // instead of two.
    LazyNow select_now =
        recent_time ? LazyNow(*recent_time) : LazyNow(time_source());
    // Every work-item boundary rearms the hang deadline, so a single task has kHangDeadline (10 s)
    // to finish, and it bumps the per-thread counter.
    RearmHangDeadline();
    WorkItemCounter::Increment(work_item_counter_);
    run_phase_tracker_.OnWorkStarted(select_now);
    work_source_->OnBeginWork();
    // Taken before selection and passed to OnWorkEnded, in the same way OnEndWorkItem receives
    // run_level_depth.
    const int32_t depth = run_phase_tracker_.num_run_levels();
    std::optional<SelectedTask> selected =
        work_source_->SelectNextTask(&select_now, SelectOption());
    LazyNow selected_now(time_source());
    // Only immediate tasks (null delayed_run_time) report their queue time; delayed ones pass a
    // null TimeTicks.
    run_phase_tracker_.OnApplicationTaskSelected(
        selected && selected->task.delayed_run_time.is_null()
            ? selected->task.queue_time
            : TimeTicks(),
        selected_now);
    // Nothing to run: close the work item begun above and stop the batch.
    if (!selected) {
      RearmHangDeadline();
      WorkItemCounter::Increment(work_item_counter_);
      run_phase_tracker_.OnWorkEnded(selected_now, depth);
      break;
    }
    // Execution stays off while the task runs, so a nested RunLoop that does not allow tasks runs
    // none. Run turns it back on for loops that do, and the previous value is restored after the
    // task.
    const bool was_allowed = std::exchange(task_execution_allowed_, false);
    {
      TRACE_EVENT("disabled-by-default-devtools.timeline", "RunTask");
      {
        // Only the long-task trace reads the start time: no clock read per
        // task while it is off.
        LongTaskTracker long_task_tracker(
            time_source(), selected->task, &task_annotator_,
            TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks")
                ? select_now.Now()
                : TimeTicks());
        TRACE_EVENT("toplevel", "ThreadControllerImpl::RunTask");
        task_annotator_.RunTask(selected->task);
      }
      // The selected task is destroyed before DidRunTask is told that it ran.
      selected.reset();
      LazyNow after_run_now(time_source());
      work_source_->DidRunTask(&after_run_now);
      RearmHangDeadline();
      WorkItemCounter::Increment(work_item_counter_);
      run_phase_tracker_.OnWorkEnded(after_run_now, depth);
      // Only a time actually read is kept; an unread LazyNow leaves the next iteration to read the
      // clock itself.
      if (after_run_now.HasValue()) recent_time = after_run_now.Now();
    }
    task_execution_allowed_ = was_allowed;
    // A task that called Quit ends the batch at once.
    if (quit_pending_) break;
  }
  // After a quit no wake-up is reported, so the pump does not arm a timer for a loop that is
  // ending.
  if (quit_pending_) return std::nullopt;
  // Clears any pending bit before the source is asked for the next wake-up. A request that lands
  // after this sets the bit again, and DidCheckForMoreWork sees it.
  work_deduplicator_.WillCheckForMoreWork();
  return work_source_->GetPendingWakeUp(continuation_lazy_now, SelectOption());
}

void ThreadControllerImpl::DoIdleWork() {
  bool idle_now_valid = false;
  LazyNow idle_now(time_source());
  {
    TRACE_EVENT("sequence_manager", "SequenceManager::DoIdleWork");
    // While suspended, the high-resolution timer is left as it is.
    if (!power_observer_.suspended()) {
      const bool need = work_source_->HasPendingHighResolutionTasks();
      // The timer call is made only on a change, for example on when high-resolution tasks are
      // pending; DoWork turns it off on the next wake-up.
      if (need != high_resolution_timer_active_) {
        high_resolution_timer_active_ = need;
        Time::ActivateHighResolutionTimer(need);
      }
    }
    if (LockMetricsRecorder* recorder = LockMetricsRecorder::ForCurrentThread())
      recorder->Flush();
    const bool more = work_source_->OnIdle();
    WorkItemCounter::Increment(work_item_counter_);
    // More idle work: ask for another DoWork and return without disarming the hang deadline or
    // telling the tracker the thread is idle.
    if (more) {
      pump_->ScheduleWork();
      return;
    }
    DisarmHangDeadline();
    idle_now_valid = true;
    // Quits when this Run's timeout has passed or the current RunLoop asked to quit when idle.
    if ((!quit_run_loop_after_.is_max() &&
         idle_now.Now() >= quit_run_loop_after_) ||
        RunLoop::QuitsWhenIdle()) {
      Quit();
    }
  }
  // Reported after the trace scope closes, and only when the thread really goes idle.
  if (idle_now_valid) run_phase_tracker_.OnIdle(idle_now);
}

void ThreadControllerImpl::BeforeWait() {
  // Every BeginNativeWork must be followed by a DoWork, which clears the flag, before the pump
  // waits.
  CHECK(!in_native_work_) << "A native work item never reached DoWork";
  // No hang deadline while sleeping, and the counter marks the boundary into the wait.
  DisarmHangDeadline();
  WorkItemCounter::Increment(work_item_counter_);
  LazyNow lazy_now(time_source());
  run_phase_tracker_.OnIdle(lazy_now);
}

void ThreadControllerImpl::BeginNativeWork() { in_native_work_ = true; }

int32_t ThreadControllerImpl::RunDepth() {
  return run_phase_tracker_.num_run_levels();
}

// Brackets a work item the pump runs itself with the same rearm, count and tracker steps that
// DoWorkImpl uses for a task; OnEndWorkItem closes it.
void ThreadControllerImpl::OnBeginWorkItem() {
  LazyNow lazy_now(time_source());
  RearmHangDeadline();
  WorkItemCounter::Increment(work_item_counter_);
  run_phase_tracker_.OnWorkStarted(lazy_now);
  work_source_->OnBeginWork();
}

void ThreadControllerImpl::OnEndWorkItem(int32_t run_level_depth) {
  LazyNow lazy_now(time_source());
  RearmHangDeadline();
  WorkItemCounter::Increment(work_item_counter_);
  run_phase_tracker_.OnWorkEnded(lazy_now, run_level_depth);
}

void ThreadControllerImpl::Run(bool application_tasks_allowed,
                               TimeDelta timeout) {
  CHECK(pump_ != nullptr) << "The controller is not bound to a pump";
  work_source_->SetRunTaskSynchronouslyAllowed(true);
  // Saved so a nested Run's timeout does not outlive that Run; it is restored at the end.
  const TimeTicks saved_quit_after = quit_run_loop_after_;
  LazyNow start_now(time_source());
  quit_run_loop_after_ =
      timeout.is_max() ? TimeTicks::Max() : start_now.Now() + timeout;
  run_phase_tracker_.OnRunLoopStarted(
      RunPhaseTracker::State::kInBetweenWorkItems, start_now);
  quit_pending_ = false;
  RearmHangDeadline();
  // Only a nested run from inside a task arrives here with execution off. The flag is turned off
  // again afterwards, so the outer DoWorkImpl restores its own saved value.
  if (application_tasks_allowed && !task_execution_allowed_) {
    // A nested run from inside a task that lets tasks run.
    task_execution_allowed_ = true;
    pump_->Run(this);
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }
  run_phase_tracker_.OnRunLoopEnded();
  quit_pending_ = false;
  // Returning into an outer loop means the outer task is running again, so it gets a fresh hang
  // deadline; leaving the outermost loop disarms it.
  if (RunLoop::IsNestedOnCurrentThread()) {
    RearmHangDeadline();
  } else {
    DisarmHangDeadline();
  }
  WorkItemCounter::Increment(work_item_counter_);
  // Synchronous running stays allowed until the outermost loop has ended.
  if (run_phase_tracker_.num_run_levels() == 0)
    work_source_->SetRunTaskSynchronouslyAllowed(false);
  quit_run_loop_after_ = saved_quit_after;
}

void ThreadControllerImpl::Quit() {
  // Set before the pump is told, so DoWorkImpl ends its batch after the current task.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerImpl::EnsureWorkScheduled() {
  // The same deduplicated wake-up as ScheduleWork, without its trace events.
  if (work_deduplicator_.OnWorkRequested() ==
      WorkRequestDeduplicator::ShouldScheduleWork::kScheduleImmediate) {
    pump_->ScheduleWork();
  }
}

}  // namespace base::sequence_manager::internal
