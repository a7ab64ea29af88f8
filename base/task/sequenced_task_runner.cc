/*
 * Gives SequencedTaskRunner its default behaviours in terms of PostDelayedTask and keeps a
 * per-thread stack of default-runner handles. A cancelable post wraps the task in a closure bound
 * to a weak pointer from a fresh WrappingTaskHandleDelegate, hands the delegate to the returned
 * handle, and then posts the wrapper. Cancelling or dropping the handle invalidates that weak
 * pointer, so the wrapper does nothing when run. Each ScopedDefaultSequencedRunner links through
 * previous_ to the handle it replaced, and the thread-local pointer names the newest.
 */
#include "base/task/sequenced_task_runner.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/weak_ptr.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

// The innermost default-runner handle of this thread.
thread_local ScopedDefaultSequencedRunner* g_current_default = nullptr;

}  // namespace

// The delegate's factory targets the delegate itself; the posted wrapper
// holds one weak pointer, so "valid" means that wrapper is still alive and
// has neither run nor been cancelled.
class WrappingTaskHandleDelegate : public CancelableTaskHandleDelegate {
 public:
  // Binding the factory to this makes every weak pointer die with the delegate, so destroying the
  // handle also stops the task.
  WrappingTaskHandleDelegate() : factory_(this) {}
  WrappingTaskHandleDelegate(const WrappingTaskHandleDelegate&) = delete;
  WrappingTaskHandleDelegate&
  operator=(const WrappingTaskHandleDelegate&) = delete;
  ~WrappingTaskHandleDelegate() override = default;

  bool IsValid() const override { return factory_.HasWeakPtrs(); }
  // The wrapper's weak pointer becomes null, and a call bound to a null weak pointer is dropped
  // without running the task.
  void CancelTask() override { factory_.InvalidateAll(); }

  OnceClosure Wrap(OnceClosure task) {
    return BindOnce(&WrappingTaskHandleDelegate::RunTask,
                    factory_.MakeWeakPtr(), std::move(task));
  }

 private:
  // Invalidating first makes IsValid false from the moment the task starts, and a CancelTask
  // called from inside the task has nothing left to stop.
  void RunTask(OnceClosure task) {
    factory_.InvalidateAll();
    CHECK(task);
    std::move(task).Run();
  }

  WeakPtrFactory<WrappingTaskHandleDelegate> factory_;
};

CancelableTaskHandle::CancelableTaskHandle() = default;
CancelableTaskHandle::CancelableTaskHandle(
    std::unique_ptr<CancelableTaskHandleDelegate> delegate)
    : delegate_(std::move(delegate)) {}
CancelableTaskHandle::CancelableTaskHandle(CancelableTaskHandle&&) noexcept =
    default;
CancelableTaskHandle&
CancelableTaskHandle::operator=(CancelableTaskHandle&&) noexcept = default;
CancelableTaskHandle::~CancelableTaskHandle() = default;

bool CancelableTaskHandle::IsValid() const {
  return delegate_ != nullptr && delegate_->IsValid();
}

void CancelableTaskHandle::CancelTask() {
  if (delegate_ != nullptr) delegate_->CancelTask();
}

CancelableTaskHandle SequencedTaskRunner::PostCancelableDelayedTask(
    TaskRunnerRestrictionTag, const Location& from_here, OnceClosure task,
    int64_t delay_microseconds) {
  auto delegate = std::make_unique<WrappingTaskHandleDelegate>();
  // The weak pointer is taken before the delegate moves into the handle; moving the unique_ptr
  // leaves the object in place, so the pointer stays live.
  OnceClosure wrapper = delegate->Wrap(std::move(task));
  CancelableTaskHandle handle(std::move(delegate));
  // The post's result is dropped, and the handle is returned either way.
  PostDelayedTask(from_here, std::move(wrapper), delay_microseconds);
  return handle;
}

CancelableTaskHandle SequencedTaskRunner::PostCancelableDelayedTaskAt(
    TaskRunnerRestrictionTag tag, const Location& from_here, OnceClosure task,
    TimeTicks run_time, DelayPolicy policy) {
  auto delegate = std::make_unique<WrappingTaskHandleDelegate>();
  OnceClosure wrapper = delegate->Wrap(std::move(task));
  CancelableTaskHandle handle(std::move(delegate));
  PostDelayedTaskAt(tag, from_here, std::move(wrapper), run_time, policy);
  return handle;
}

bool SequencedTaskRunner::PostDelayedTaskAt(TaskRunnerRestrictionTag,
                                            const Location& from_here,
                                            OnceClosure task,
                                            TimeTicks run_time, DelayPolicy) {
  // A null run time means at once; otherwise the delay is the gap from now, which is negative for
  // a past time. A run time 2 ms ahead gives 2000.
  const int64_t delay =
      run_time.is_null() ? 0 : (run_time - TimeTicks::Now()).InMicroseconds();
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool SequencedTaskRunner::RunNowOrPostTask(TaskRunnerRestrictionTag,
                                           const Location& from_here,
                                           OnceClosure task) {
  // The default never runs the task inline: it makes a zero-delay post.
  return PostDelayedTask(from_here, std::move(task), 0);
}

bool SequencedTaskRunner::PostObjectDeletion(const Location& from_here,
                                             void (*deleter)(const void*),
                                             const void* object) {
  ScopedTaskRunnerPostingScope posting_scope;
  // Non-nestable with zero delay; the deleter gets the object back as a const void*.
  return PostNonNestableDelayedTask(from_here, BindOnce(deleter, object), 0);
}

bool SequencedTaskRunner::HasThreadDefault() {
  // A handle whose runner is null counts as no default.
  return g_current_default != nullptr && g_current_default->runner_;
}

const scoped_refptr<SequencedTaskRunner>&
SequencedTaskRunner::GetThreadDefault() {
  CHECK(HasThreadDefault());
  return g_current_default->runner_;
}

ScopedDefaultSequencedRunner::ScopedDefaultSequencedRunner(
    scoped_refptr<SequencedTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_current_default) {
  // The handle links itself in before the check; an existing handle with a null runner does not
  // count as a default.
  g_current_default = this;
  CHECK(previous_ == nullptr || !previous_->runner_)
      << "The thread already has a default sequenced runner";
}

ScopedDefaultSequencedRunner::ScopedDefaultSequencedRunner(
    Unchecked, scoped_refptr<SequencedTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_current_default) {
  g_current_default = this;
}

ScopedDefaultSequencedRunner::~ScopedDefaultSequencedRunner() {
  // Handles must unwind in reverse order of construction on the same thread; any other order stops
  // the process.
  CHECK(g_current_default == this);
  g_current_default = previous_;
}

}  // namespace base
