// A sequenced runner whose tasks all run on one thread, the per-thread
// default single-thread runner, and the process-wide main-thread runner.
#ifndef BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  virtual bool RunsOnCurrentThread() const {
    return RunsTasksInCurrentSequence();
  }

  static bool HasThreadDefault();
  // Stops the process when the thread has none.
  static const scoped_refptr<SingleThreadTaskRunner>& GetThreadDefault();

 protected:
  ~SingleThreadTaskRunner() override = default;
};

// Makes |runner| the thread's default single-thread runner, and its default
// sequenced runner, for the life of the object. Stops the process when a
// default single-thread runner is already installed.
class ScopedDefaultSingleThreadRunner {
 public:
  explicit ScopedDefaultSingleThreadRunner(
      scoped_refptr<SingleThreadTaskRunner> runner);
  ScopedDefaultSingleThreadRunner(const ScopedDefaultSingleThreadRunner&) =
      delete;
  ScopedDefaultSingleThreadRunner&
  operator=(const ScopedDefaultSingleThreadRunner&) = delete;
  ~ScopedDefaultSingleThreadRunner();

 protected:
  struct Override {};
  ScopedDefaultSingleThreadRunner(Override,
                                  scoped_refptr<SingleThreadTaskRunner> runner);

 private:
  friend class SingleThreadTaskRunner;

  scoped_refptr<SingleThreadTaskRunner> runner_;
  ScopedDefaultSingleThreadRunner* previous_;
  ScopedDefaultSequencedRunner sequenced_;
};

// Installs over an existing default, while one task runs on behalf of
// another runner; the outer default comes back when it is destroyed.
class ScopedDefaultSingleThreadRunnerOverride
    : public ScopedDefaultSingleThreadRunner {
 public:
  explicit ScopedDefaultSingleThreadRunnerOverride(
      scoped_refptr<SingleThreadTaskRunner> runner)
      : ScopedDefaultSingleThreadRunner(Override(), std::move(runner)) {}
};

// The process's main-thread runner; only one may exist at a time.
class MainThreadDefaultRunner {
 public:
  explicit MainThreadDefaultRunner(
      scoped_refptr<SingleThreadTaskRunner> runner);
  MainThreadDefaultRunner(const MainThreadDefaultRunner&) = delete;
  MainThreadDefaultRunner& operator=(const MainThreadDefaultRunner&) = delete;
  ~MainThreadDefaultRunner();

  static bool IsSet();
  // Stops the process when none is installed.
  static const scoped_refptr<SingleThreadTaskRunner>& Get();

 private:
  scoped_refptr<SingleThreadTaskRunner> runner_;
  MainThreadDefaultRunner* previous_;
};

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
