// A task runner whose tasks run one at a time in posting order, and the
// thread's default sequenced runner.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include <cstdint>

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"

namespace base {

class SequencedTaskRunner : public TaskRunner {
 public:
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
  ScopedDefaultSequencedRunner(const ScopedDefaultSequencedRunner&) = delete;
  ScopedDefaultSequencedRunner& operator=(const ScopedDefaultSequencedRunner&) =
      delete;
  ~ScopedDefaultSequencedRunner();

 private:
  friend class SequencedTaskRunner;

  scoped_refptr<SequencedTaskRunner> runner_;
  ScopedDefaultSequencedRunner* previous_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
