/*
 * Runs one thread's task loop on behalf of stacked RunLoop objects and ends those runs on request.
 * A thread-local pointer names the thread's RunLoopDriver, and each RunLoop captures it and the
 * thread's default task runner when constructed. Run pushes the loop onto the driver's stack of
 * active loops, may post a timeout, and blocks in the driver until a quit; LeaveRun pops the loop
 * and hands a pending quit on to the loop below. Quit and QuitWhenIdle called from another
 * sequence repost themselves through a weak pointer. CancelableOnceCallback keeps the timeout from
 * firing after its run has returned.
 */
#include "base/run_loop.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_runner.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Set by BindToCurrentThread and cleared by the destructor only while it still names that driver.
thread_local RunLoopDriver* g_driver = nullptr;
// Installed by ScopedRunLoopTimeout and read once at the start of every Run.
thread_local const RunLoop::RunLoopTimeout* g_run_timeout = nullptr;

void EmitFlowInstant(const char* name, uint64_t flow_id) {
  TRACE_EVENT_INSTANT("toplevel.flow", name, [&](perfetto::EventArgs& args) {
    args.AddFlow(perfetto::Flow::FromPointer(
        reinterpret_cast<const void*>(static_cast<uintptr_t>(flow_id))));
  });
}

}  // namespace

RunLoopDriver::RunLoopDriver() = default;

RunLoopDriver::~RunLoopDriver() {
  if (bound_ && g_driver == this) g_driver = nullptr;
}

void RunLoopDriver::BindToCurrentThread() {
  // Binding the same driver again is allowed; binding a second driver on one thread stops the
  // process.
  CHECK(g_driver == nullptr || g_driver == this)
      << "The thread already has a run-loop driver";
  g_driver = this;
  bound_ = true;
}

RunLoopDriver* RunLoopDriver::GetForCurrentThread() { return g_driver; }

// Static: this acts on the calling thread's driver, so a driver must be bound first.
void RunLoopDriver::AddNestingObserver(NestingObserver* observer) {
  CHECK(g_driver != nullptr);
  g_driver->nesting_observers_.AddObserver(observer);
}

void RunLoopDriver::RemoveNestingObserver(NestingObserver* observer) {
  CHECK(g_driver != nullptr);
  g_driver->nesting_observers_.RemoveObserver(observer);
}

// The driver is captured here, so a RunLoop built before BindToCurrentThread keeps null and its
// Run stops the process in EnterRun.
RunLoop::RunLoop(Type type)
    : driver_(g_driver), type_(type),
      origin_runner_(SingleThreadTaskRunner::GetThreadDefault()) {}

RunLoop::~RunLoop() {
  CHECK(!running_) << "A running RunLoop was destroyed";
  driver_ = nullptr;
}

// The object's address serves as the trace flow id that links Quit events to the exit events of
// the same run.
uint64_t RunLoop::FlowId() const { return reinterpret_cast<uintptr_t>(this); }

bool RunLoop::OnOriginSequence() const {
  return origin_runner_->RunsTasksInCurrentSequence();
}

void RunLoop::Run(const Location& location) {
  TRACE_EVENT("test", "RunLoop::Run");
  if (!EnterRun()) return;
  // Local on purpose: when Run returns, this object is destroyed and the posted callback becomes a
  // no-op, so OnTimeout never reaches a run that has ended.
  CancelableOnceCallback timeout;
  if (g_run_timeout != nullptr) {
    timeout.Reset(BindOnce(&RunLoop::OnTimeout, Unretained(this), location,
                           g_run_timeout->on_timeout));
    origin_runner_->PostDelayedTask(Location::Current("base/run_loop.cc", 128),
                                    timeout.GetCallback(),
                                    g_run_timeout->timeout.InMicroseconds());
  }
  // Example: the outermost run (stack size 1) always admits application tasks; a nested run of a
  // kDefault loop passes false, so only its quit can end it.
  const bool application_tasks_allowed =
      driver_->active_run_loops_.size() == 1 ||
      type_ == Type::kNestableTasksAllowed;
  driver_->Run(application_tasks_allowed, TimeDelta::Max());
  LeaveRun();
}

void RunLoop::OnTimeout(Location location,
                        RepeatingCallback<void(const Location&)> on_timeout) {
  // The run is quit before the report, so it ends even if on_timeout does not return normally.
  Quit();
  CHECK(on_timeout) << "A run timeout fired without a callback";
  on_timeout.Run(location);
}

bool RunLoop::EnterRun() {
  CHECK(driver_ != nullptr) << "The thread has no run-loop driver";
  // A Quit before Run makes Run return at once without running a task, and without pushing this
  // loop.
  if (quit_called_) {
    EmitFlowInstant("RunLoop_ExitedEarly", FlowId());
    return false;
  }
  // The back of the stack is the innermost run; Quit and QuitsWhenIdle rely on that.
  driver_->active_run_loops_.push_back(this);
  if (driver_->active_run_loops_.size() > 1) {
    for (RunLoopDriver::NestingObserver& observer :
         driver_->nesting_observers_) {
      observer.OnBeginNestedRunLoop();
    }
    // Work is requested only for a nestable nested run, since a plain nested run admits no
    // application tasks.
    if (type_ == Type::kNestableTasksAllowed) driver_->EnsureWorkScheduled();
  }
  running_ = true;
  return true;
}

void RunLoop::LeaveRun() {
  running_ = false;
  EmitFlowInstant("RunLoop_Exited", FlowId());
  CHECK(!driver_->active_run_loops_.empty());
  // Runs are strictly nested, so the loop being left is always the one at the back.
  driver_->active_run_loops_.pop_back();
  if (!driver_->active_run_loops_.empty()) {
    for (RunLoopDriver::NestingObserver& observer :
         driver_->nesting_observers_) {
      observer.OnExitNestedRunLoop();
    }
    // A quit that reached the outer run loop while this one ran.
    if (driver_->active_run_loops_.back()->quit_called_) driver_->Quit();
  }
}

void RunLoop::Quit() {
  if (!OnOriginSequence()) {
    // Through a weak pointer: the quit may arrive after this run loop is
    // gone, and must then do nothing.
    origin_runner_->PostTask(
        Location::Current("base/run_loop.cc", 161),
        BindOnce(&RunLoop::Quit, weak_factory_.MakeWeakPtr()));
    return;
  }
  EmitFlowInstant("RunLoop::Quit", FlowId());
  quit_called_ = true;
  // Quitting an outer loop during a nested run only sets its flag. Trace: outer Quit sets the
  // flag, nested Quit stops the driver, LeaveRun pops the nested loop, sees the outer flag and
  // stops the driver again, so the outer Run returns.
  if (running_ && driver_->active_run_loops_.back() == this) driver_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!OnOriginSequence()) {
    origin_runner_->PostTask(
        Location::Current("base/run_loop.cc", 187),
        BindOnce(&RunLoop::QuitWhenIdle, weak_factory_.MakeWeakPtr()));
    return;
  }
  EmitFlowInstant("RunLoop::QuitWhenIdle", FlowId());
  quit_when_idle_called_ = true;
  // Read by the driver through QuitsWhenIdle once it runs out of work.
  quit_when_idle_ = true;
}

namespace {

// Runs on any thread: binds the run loop weakly, and forwards to the
// thread-safe entry points.
void QuitThroughWeakPtr(WeakPtr<RunLoop> run_loop,
                        scoped_refptr<SingleThreadTaskRunner> origin,
                        bool when_idle) {
  // The weak pointer is checked only on the origin sequence; from elsewhere the call reposts
  // itself there, and a loop that is gone by then is skipped.
  if (origin->RunsTasksInCurrentSequence()) {
    if (RunLoop* loop = run_loop.get()) {
      when_idle ? loop->QuitWhenIdle() : loop->Quit();
    }
    return;
  }
  origin->PostTask(FROM_HERE, BindOnce(&QuitThroughWeakPtr, std::move(run_loop),
                                       origin, when_idle));
}

}  // namespace

OnceClosure RunLoop::QuitClosure() {
  return BindOnce(&QuitThroughWeakPtr, weak_factory_.MakeWeakPtr(),
                  origin_runner_, false);
}

OnceClosure RunLoop::QuitWhenIdleClosure() {
  return BindOnce(&QuitThroughWeakPtr, weak_factory_.MakeWeakPtr(),
                  origin_runner_, true);
}

// Only the innermost active loop's flag counts; an outer loop's quit-when-idle waits until it is
// innermost again.
bool RunLoop::QuitsWhenIdle() {
  CHECK(g_driver != nullptr && !g_driver->active_run_loops_.empty())
      << "No run loop is active";
  RunLoop* loop = g_driver->active_run_loops_.back();
  if (loop->quit_when_idle_) {
    EmitFlowInstant("RunLoop_ExitedOnIdle", loop->FlowId());
  }
  return loop->quit_when_idle_;
}

bool RunLoop::IsNestedOnCurrentThread() {
  // Nested means two or more active loops; no driver counts as not nested.
  return g_driver != nullptr && g_driver->active_run_loops_.size() > 1;
}

RunLoop::ScopedRunLoopTimeout::ScopedRunLoopTimeout(
    const RunLoopTimeout* timeout)
    : previous_(g_run_timeout) {
  // Scopes stack: each destructor restores the timeout seen at construction, so they must end in
  // reverse order.
  g_run_timeout = timeout;
}

RunLoop::ScopedRunLoopTimeout::~ScopedRunLoopTimeout() {
  g_run_timeout = previous_;
}

void CancelableOnceCallback::Reset(OnceClosure callback) {
  // Invalidating first means callbacks handed out earlier never run the new callback.
  weak_factory_.InvalidateAll();
  callback_ = std::move(callback);
}

void CancelableOnceCallback::Cancel() {
  weak_factory_.InvalidateAll();
  callback_ = OnceClosure();
}

OnceClosure CancelableOnceCallback::GetCallback() {
  // Nothing held gives a null closure, which callers must not run.
  if (!callback_) return OnceClosure();
  return BindOnce(&CancelableOnceCallback::Forward,
                  weak_factory_.MakeWeakPtr());
}

void CancelableOnceCallback::Forward() {
  // Other callbacks from GetCallback are invalidated before the run so that only one of them acts,
  // and callback_ is emptied first, so a Reset from inside the callback keeps its new callback.
  weak_factory_.InvalidateAll();
  OnceClosure callback = std::move(callback_);
  std::move(callback).Run();
}

}  // namespace base
