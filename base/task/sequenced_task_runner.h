// A task runner whose tasks run one at a time in posting order, and the
// thread's default sequenced runner.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include <cstdint>
#include <memory>

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

// Limits who may call an operation; carries nothing.
struct TaskRunnerRestrictionTag {};

// When a delayed task may run relative to its run time (leeway policy).
enum class DelayPolicy : int32_t {
  kFlexibleNoSooner = 0,
  kFlexiblePreferEarly = 1,
  kPrecise = 2,
};

// What a cancelable post leaves behind for its handle: the runner decides
// how the task is found and stopped.
class CancelableTaskHandleDelegate {
 public:
  virtual ~CancelableTaskHandleDelegate() = default;
  // True while the task is queued and has neither run nor been cancelled.
  virtual bool IsValid() const = 0;
  virtual void CancelTask() = 0;
};

// Owns a posted cancelable task's delegate: destroying or cancelling it
// stops the task from running if it has not run yet.
class CancelableTaskHandle {
 public:
  CancelableTaskHandle();
  explicit CancelableTaskHandle(
      std::unique_ptr<CancelableTaskHandleDelegate> delegate);
  CancelableTaskHandle(CancelableTaskHandle&&) noexcept;
  CancelableTaskHandle& operator=(CancelableTaskHandle&&) noexcept;
  ~CancelableTaskHandle();

  // True while the task exists and has neither run nor been cancelled.
  bool IsValid() const;
  void CancelTask();

 private:
  std::unique_ptr<CancelableTaskHandleDelegate> delegate_;
};

class SequencedTaskRunner : public TaskRunner {
 public:
  // Posts |task| so that it can be cancelled through the returned handle.
  // The post's own result is not reported.
  virtual CancelableTaskHandle
  PostCancelableDelayedTask(TaskRunnerRestrictionTag tag,
                            const Location& from_here, OnceClosure task,
                            int64_t delay_microseconds);
  virtual CancelableTaskHandle
  PostCancelableDelayedTaskAt(TaskRunnerRestrictionTag tag,
                              const Location& from_here, OnceClosure task,
                              TimeTicks run_time, DelayPolicy policy);
  // Posts to run at |run_time| (a null time: at once); the default converts
  // to a delay from now and ignores the policy.
  virtual bool PostDelayedTaskAt(TaskRunnerRestrictionTag tag,
                                 const Location& from_here, OnceClosure task,
                                 TimeTicks run_time, DelayPolicy policy);
  // Runs |task| at once when the runner can, else posts it; the default
  // always posts.
  virtual bool RunNowOrPostTask(TaskRunnerRestrictionTag tag,
                                const Location& from_here, OnceClosure task);

  // Like PostDelayedTask, but the task never runs inside a nested run loop.
  virtual bool PostNonNestableDelayedTask(const Location& from_here,
                                          OnceClosure task,
                                          int64_t delay_microseconds) = 0;

  // True when the calling thread is running this runner's sequence now.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // Posts a non-nestable task that calls |deleter| on |object|. When the post
  // is refused the object is not deleted.
  virtual bool PostObjectDeletion(const Location& from_here,
                                  void (*deleter)(const void*),
                                  const void* object);

  template <typename T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return PostObjectDeletion(
        from_here, [](const void* p) { delete static_cast<const T*>(p); },
        object);
  }

  // Whether the current thread has a default sequenced runner.
  static bool HasThreadDefault();
  // The current thread's default sequenced runner; stops the process when
  // there is none (test HasThreadDefault first).
  static const scoped_refptr<SequencedTaskRunner>& GetThreadDefault();

 protected:
  ~SequencedTaskRunner() override = default;
};

// Makes |runner| the current thread's default sequenced runner for the life
// of the object. Stops the process when one is already installed. Handles
// must be destroyed on their thread in reverse order of construction.
class ScopedDefaultSequencedRunner {
 public:
  explicit ScopedDefaultSequencedRunner(
      scoped_refptr<SequencedTaskRunner> runner);
  // Installs over an existing default without the check.
  struct Unchecked {};
  ScopedDefaultSequencedRunner(Unchecked,
                               scoped_refptr<SequencedTaskRunner> runner);
  ScopedDefaultSequencedRunner(const ScopedDefaultSequencedRunner&) = delete;
  ScopedDefaultSequencedRunner&
  operator=(const ScopedDefaultSequencedRunner&) = delete;
  ~ScopedDefaultSequencedRunner();

 private:
  friend class SequencedTaskRunner;

  scoped_refptr<SequencedTaskRunner> runner_;
  ScopedDefaultSequencedRunner* previous_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
