/*
 * Runs one pool worker thread. The thread sleeps on its delegate's wake-up event, takes an
 * admitted source from the delegate, has the task tracker run the source's next task, and hands
 * the result back through ReturnAndFetchWork to get its next work. It loops this way until exit is
 * requested, join is called or shutdown completes. The delegate owns the wake-up event and the
 * sleep length; while idle, the thread purges its thread cache at times rounded to whole seconds.
 * Start stores a reference to the worker that the thread drops as its very last step, so the
 * object stays alive until its thread main returns.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/threading/hang_monitor.h"
#include "base/trace_event/trace_event.h"
#include "corvane/thread_cache.h"

namespace base {

namespace {

// Length of each hang-watch deadline; a new one begins after every task, so a worker is timed per
// task rather than for its whole run of work.
constexpr TimeDelta kHangDeadline = Seconds(10);
// Purge delay during the first 60 s after the first sleep; after that kPurgeDelay applies.
constexpr TimeDelta kEarlyPurgeDelay = Seconds(60);
constexpr TimeDelta kPurgeDelay = Seconds(1);

// Keeps a run function's frame from being merged with its twins.
inline void KeepFrame() { asm volatile("" ::: "memory"); }

}  // namespace

WorkerThreadDelegate::WorkerThreadDelegate()
    : wake_up_event_(WaitableEvent::ResetPolicy::kAutomatic,
                     WaitableEvent::InitialState::kNotSignaled) {
  wake_up_event_.set_only_used_while_idle();
}

WorkerThreadDelegate::~WorkerThreadDelegate() = default;

int WorkerThreadDelegate::ThreadLabel() const { return 0; }

// The flag is set after the signal, so when ResetWakeUp sees it true the event is already
// signaled. While the flag stays false, ResetWakeUp skips Reset.
void WorkerThreadDelegate::SignalWakeUp() {
  wake_up_event_.Signal();
  maybe_signaled_.store(true, std::memory_order_release);
}

void WorkerThreadDelegate::ResetWakeUp() {
  if (maybe_signaled_.exchange(false, std::memory_order_acq_rel))
    wake_up_event_.Reset();
}

void WorkerThreadDelegate::OnThreadExit(WorkerThread*) {}

void WorkerThreadDelegate::RecordUnnecessaryWakeup() {}

// True when woken, false when the timeout ran out.
bool WorkerThreadDelegate::TimedWait(TimeDelta timeout) {
  return wake_up_event_.TimedWait(
      timeout, Location::Current("TimedWait", "worker_thread", 55));
}

// The static takes its value from the first call in the process; first_sleep_override_ replaces it
// when set. Example: past the first 60 s, now = 10.3 s gives target 11.3 s, remainder 0.3 s,
// aligned 12 s, so the result is 1.7 s.
TimeDelta WorkerThreadDelegate::PurgeDelay(TimeTicks now) {
  static const TimeTicks process_first_sleep = now;
  const TimeTicks first_sleep = first_sleep_override_.is_null()
                                    ? process_first_sleep
                                    : first_sleep_override_;
  const TimeDelta delay =
      now - first_sleep > kEarlyPurgeDelay ? kPurgeDelay : kEarlyPurgeDelay;
  // Round up to the next whole second so that the workers' purges coincide.
  const TimeTicks target = now + delay;
  const int64_t second = kPurgeDelay.InMicroseconds();
  const int64_t value = target.ToInternalValue();
  const int64_t remainder = value % second;
  const TimeTicks aligned =
      remainder == 0 ? target : target + Microseconds(second - remainder);
  return aligned - now;
}

// Waits for the shorter of the two delays and returns at once if woken. On a timeout it purges,
// even when the sleep timeout ran out first. When the purge came first, it waits out the rest of
// the sleep: sleep 30 s and purge 1.7 s give a purge, then 28.3 s more. An unbounded sleep stays
// unbounded.
void WorkerThreadDelegate::SleepUntilWoken() {
  const TimeDelta sleep = SleepTimeout();
  const TimeDelta purge = PurgeDelay(TimeTicks::Now());
  if (TimedWait(std::min(sleep, purge))) return;
  corvane::ThreadCache::PurgeCurrentThread();
  if (purge < sleep) TimedWait(sleep.is_max() ? sleep : sleep - purge);
}

WorkerThread::WorkerThread(ThreadType hint,
                           std::unique_ptr<WorkerThreadDelegate> delegate,
                           CountedBackRef<TaskTracker> tracker,
                           int64_t creation_number, const void* flow_terminator)
    : tracker_(std::move(tracker)), hint_(hint),
      creation_number_(creation_number),
      flow_terminator_(flow_terminator != nullptr ? flow_terminator : this),
      delegate_(std::move(delegate)) {
  CHECK(tracker_);
  CHECK(delegate_ != nullptr);
  CHECK(hint_ >= ThreadType::kBackground && hint_ <= ThreadType::kDefault);
}

WorkerThread::~WorkerThread() {
  AutoLock lock(thread_lock_);
  if (!thread_handle_.is_null())
    PlatformThread::CloseThreadHandle(thread_handle_.platform_handle());
}

// Returns true without creating a thread once exit or join was requested. self_ is set before the
// thread exists so that RunWorker can always release it; if creation fails it is cleared again and
// false is returned.
bool WorkerThread::Start(WorkerThreadObserver* observer) {
  AutoLock lock(thread_lock_);
  if (should_exit_.IsSet() || join_called_.IsSet()) return true;
  observer_ = observer;
  self_ = this;
  if (!PlatformThread::CreateWithType(0, this, &thread_handle_, hint_) ||
      thread_handle_.is_null()) {
    self_ = nullptr;
    return false;
  }
  return true;
}

void WorkerThread::WakeUp() {
  TRACE_EVENT_INSTANT("wakeup.flow", "WorkerThread::WakeUp");
  delegate_->SignalWakeUp();
}

void WorkerThread::RequestExit() {
  should_exit_.Set();
  delegate_->SignalWakeUp();
}

bool WorkerThread::ShouldExit() const {
  return should_exit_.IsSet() || join_called_.IsSet();
}

// The handle is swapped out under the lock and joined outside it. A later call, or the destructor,
// then finds a null handle.
void WorkerThread::JoinForTesting() {
  join_called_.Set();
  delegate_->SignalWakeUp();
  PlatformThreadHandle handle;
  {
    AutoLock lock(thread_lock_);
    std::swap(handle, thread_handle_);
  }
  if (!handle.is_null()) PlatformThread::Join(handle);
}

void WorkerThread::MarkIdleSince() {
  AutoLock lock(thread_lock_);
  last_used_time_ = TimeTicks::Now();
}

void WorkerThread::ClearIdleSince() {
  AutoLock lock(thread_lock_);
  last_used_time_ = TimeTicks();
}

TimeTicks WorkerThread::IdleSince() {
  AutoLock lock(thread_lock_);
  return last_used_time_;
}

// Acts only while RunWorker holds boostable_, and only for hints at or below utility.
void WorkerThread::RaiseTypeIfShuttingDown() {
  if (boostable_ != nullptr && tracker_->ShutdownStarted() &&
      hint_ <= ThreadType::kUtility) {
    boostable_->BoostPriority(ThreadType::kDefault);
  }
}

// Acts at most once per thread. After shutdown starts, the boostable type is dropped and replaced
// by a vote for the default type; once shutdown_vote_ is set, later calls return at once.
void WorkerThread::UpdateThreadType() {
  if (shutdown_vote_ || !tracker_->ShutdownStarted() ||
      hint_ > ThreadType::kUtility) {
    return;
  }
  boostable_.reset();
  shutdown_vote_.emplace(ThreadType::kDefault);
}

// Each label and background pair goes to its own function, and each one only calls RunWorker, so
// they differ only in their frame. A label outside 0 to 4 fails the CHECK.
void WorkerThread::ThreadMain() {
  const bool background = hint_ == ThreadType::kBackground;
  switch (delegate_->ThreadLabel()) {
  case 0:
    background ? RunBackgroundPooledWorker() : RunPooledWorker();
    return;
  case 1:
    background ? RunBackgroundSharedWorker() : RunSharedWorker();
    return;
  case 2:
    background ? RunBackgroundDedicatedWorker() : RunDedicatedWorker();
    return;
  case 3:
    background ? RunBackgroundSharedCOMWorker() : RunSharedCOMWorker();
    return;
  case 4:
    background ? RunBackgroundDedicatedCOMWorker() : RunDedicatedCOMWorker();
    return;
  }
  CHECK(false);
}

void WorkerThread::RunPooledWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunBackgroundPooledWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunSharedWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunBackgroundSharedWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunDedicatedWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunBackgroundDedicatedWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunSharedCOMWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunBackgroundSharedCOMWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunDedicatedCOMWorker() {
  RunWorker();
  KeepFrame();
}
void WorkerThread::RunBackgroundDedicatedCOMWorker() {
  RunWorker();
  KeepFrame();
}

void WorkerThread::RunWorker() {
  if (observer_ != nullptr) observer_->OnWorkerThreadMainEntry();
  delegate_->OnThreadStart(this);
  boostable_ = std::make_unique<ScopedBoostableThreadType>();

  OnceClosure unregister_hang_watch;
  const bool watch_hangs =
      HangMonitor::IsEnabled() && hint_ != ThreadType::kBackground;
  if (watch_hangs) {
    unregister_hang_watch =
        HangMonitor::RegisterThread(HangMonitor::ThreadKind::kThreadPoolWorker);
  }

  while (!ShouldExit() && !tracker_->ShutdownCompleted()) {
    delegate_->SleepUntilWoken();
    // RequestExit and JoinForTesting wake the thread, so the exit conditions are checked again
    // before any work is fetched.
    if (ShouldExit() || tracker_->ShutdownCompleted()) break;

    std::optional<ScopedHangDeadline> deadline;
    if (watch_hangs) deadline.emplace(kHangDeadline);

    UpdateThreadType();
    AdmittedSource source = delegate_->FetchWork(this);
    // An empty fetch sends the thread back to sleep. It is recorded as unnecessary only when no
    // exit is pending.
    if (!source) {
      if (!ShouldExit()) delegate_->RecordUnnecessaryWakeup();
      continue;
    }
    // Keeps running as long as the delegate hands back a source, without sleeping in between.
    while (source) {
      AdmittedSource returned =
          tracker_->RunNextTaskOfSequence(std::move(source));
      if (watch_hangs) {
        deadline.reset();
        deadline.emplace(kHangDeadline);
      }
      source = delegate_->ReturnAndFetchWork(std::move(returned), this);
      UpdateThreadType();
    }
  }

  // Thread-type votes end before the delegate and the observer hear of the exit. The hang-watch
  // registration ends after both.
  shutdown_vote_.reset();
  boostable_.reset();
  delegate_->OnThreadExit(this);
  if (observer_ != nullptr) observer_->OnWorkerThreadMainExit();
  if (!unregister_hang_watch.is_null()) std::move(unregister_hang_watch).Run();
  // Last: this may be the final reference.
  scoped_refptr<WorkerThread> self = std::move(self_);
}

}  // namespace base
