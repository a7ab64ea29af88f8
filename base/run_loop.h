// One run of a thread's task loop. The thread's RunLoopDriver (its task
// controller) runs tasks on behalf of the innermost running RunLoop until
// that run loop is told to quit; runs nest.
//
//   RunLoop run_loop;
//   runner->PostTask(FROM_HERE, run_loop.QuitClosure());
//   run_loop.Run();
#ifndef BASE_RUN_LOOP_H_
#define BASE_RUN_LOOP_H_

#include <cstdint>
#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/observer_list.h"
#include "base/time/time.h"

namespace base {

class RunLoop;
class SingleThreadTaskRunner;

// Implemented by the task controller of a thread; one per thread at most.
class RunLoopDriver {
 public:
  class NestingObserver {
   public:
    virtual void OnBeginNestedRunLoop() = 0;
    virtual void OnExitNestedRunLoop() = 0;

   protected:
    virtual ~NestingObserver() = default;
  };

  RunLoopDriver();
  RunLoopDriver(const RunLoopDriver&) = delete;
  RunLoopDriver& operator=(const RunLoopDriver&) = delete;
  virtual ~RunLoopDriver();

  // Runs tasks until Quit; |application_tasks_allowed| is false for a
  // nested run of a run loop that is not nestable.
  virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
  virtual void Quit() = 0;
  virtual void EnsureWorkScheduled() = 0;

  // Makes this the calling thread's driver.
  void BindToCurrentThread();
  static RunLoopDriver* GetForCurrentThread();

  static void AddNestingObserver(NestingObserver* observer);
  static void RemoveNestingObserver(NestingObserver* observer);

 private:
  friend class RunLoop;

  std::vector<RunLoop*> active_run_loops_;
  ObserverList<NestingObserver> nesting_observers_;
  bool bound_ = false;
};

class RunLoop {
 public:
  enum class Type : int32_t {
    kDefault = 0,
    // Application tasks may run in a nested run of this run loop.
    kNestableTasksAllowed = 1,
  };

  // Stops the process when the thread has no default single-thread runner.
  explicit RunLoop(Type type = Type::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until quit; at most once.
  void Run(const Location& location = Location::Current());
  // From any thread. Another thread's quit is posted to this run loop's
  // thread and reaches it only while it lives.
  void Quit();
  // Quit the next time the driver finds no work; from any thread.
  void QuitWhenIdle();
  // Closures for the above, safe to run after the run loop is gone.
  OnceClosure QuitClosure();
  OnceClosure QuitWhenIdleClosure();

  bool running() const { return running_; }

  // Asked by the driver when it runs out of work.
  static bool QuitsWhenIdle();
  static bool IsNestedOnCurrentThread();

  // Per-thread run timeout: a run started while one is installed quits
  // after |timeout| and then calls |on_timeout| with the run's location.
  struct RunLoopTimeout {
    TimeDelta timeout;
    RepeatingCallback<void(const Location&)> on_timeout;
  };
  class ScopedRunLoopTimeout {
   public:
    explicit ScopedRunLoopTimeout(const RunLoopTimeout* timeout);
    ScopedRunLoopTimeout(const ScopedRunLoopTimeout&) = delete;
    ScopedRunLoopTimeout& operator=(const ScopedRunLoopTimeout&) = delete;
    ~ScopedRunLoopTimeout();

   private:
    const RunLoopTimeout* previous_;
  };

 private:
  bool EnterRun();
  void LeaveRun();
  bool OnOriginSequence() const;
  void OnTimeout(Location location,
                 RepeatingCallback<void(const Location&)> on_timeout);
  uint64_t FlowId() const;

  RunLoopDriver* driver_;
  const Type type_;
  bool quit_called_ = false;
  bool running_ = false;
  bool quit_when_idle_called_ = false;
  bool quit_when_idle_ = false;
  scoped_refptr<SingleThreadTaskRunner> origin_runner_;
  WeakPtrFactory<RunLoop> weak_factory_{this};
};

// A once-callback that can be cancelled: GetCallback hands out a callback
// that runs the held one at most once, and nothing after Cancel or after
// this object is gone.
class CancelableOnceCallback {
 public:
  CancelableOnceCallback() = default;
  explicit CancelableOnceCallback(OnceClosure callback)
      : callback_(std::move(callback)) {}
  CancelableOnceCallback(const CancelableOnceCallback&) = delete;
  CancelableOnceCallback& operator=(const CancelableOnceCallback&) = delete;

  void Reset(OnceClosure callback);
  void Cancel();
  // Null when nothing is held.
  OnceClosure GetCallback();

 private:
  void Forward();

  OnceClosure callback_;
  WeakPtrFactory<CancelableOnceCallback> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_RUN_LOOP_H_
