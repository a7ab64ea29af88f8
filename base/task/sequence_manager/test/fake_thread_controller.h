// Test doubles for driving a sequence manager by hand: a clock the test
// moves, and a thread controller without a pump that records what the
// manager asks of it.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_THREAD_CONTROLLER_H_

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/simple_thread.h"
#include "base/time/tick_clock.h"

namespace base::sequence_manager::internal {

// Starts 1000 seconds past the null TimeTicks, so its readings never count as null; the test moves
// it with Advance or SetNow.
class TestTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now_.load(); }
  // A load followed by a store. For example, Advance(Seconds(2)) from the start reads 1002 s.
  void Advance(TimeDelta delta) { now_.store(now_.load() + delta); }
  void SetNow(TimeTicks now) { now_.store(now); }

 private:
  std::atomic<TimeTicks> now_{TimeTicks() + Seconds(1000)};
};

// A controller with no pump. It counts ScheduleWork calls and keeps each delayed wake-up request
// in call order for the test to inspect, and other calls do nothing or give fixed answers.
class FakeThreadController : public ThreadController {
 public:
  explicit FakeThreadController(const TickClock* clock)
      : ThreadController(clock) {}

  void SetWorkBatchSize(int32_t) override {}
  void AnnotatePostedTask(PendingTask&) override {}
  // Atomic, because the interface allows ScheduleWork from any thread.
  void ScheduleWork() override { ++schedule_work_calls; }
  void ScheduleDelayedDoWork(LazyNow*, std::optional<WakeUp> wake_up) override {
    AutoLock lock(lock_);
    // Each request is kept as given, an empty optional included.
    delayed_requests.push_back(wake_up);
  }
  void SetWorkSource(WorkSource*) override {}
  void BindToPump(std::unique_ptr<MessagePump>) override {}
  void AllowTasksInNativeNestedLoop(bool) override {}
  // Task execution is always allowed, and the controller always reports being on its bound thread.
  bool IsTaskExecutionAllowed() const override { return true; }
  MessagePump* GetPump() override { return nullptr; }
  bool ShouldQuitWhenIdle() override { return false; }
  // The posting priority is ignored. The runner is stored under the lock because the interface
  // allows this call from any thread.
  void SetDefaultTaskRunner(scoped_refptr<SingleThreadTaskRunner> runner,
                            int32_t) override {
    AutoLock lock(lock_);
    runner_ = std::move(runner);
  }
  bool RunsOnBoundThread() const override { return true; }
  scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    AutoLock lock(lock_);
    return runner_;
  }
  void AddNestingObserver(RunLoopDriver::NestingObserver*) override {}
  void RemoveNestingObserver(RunLoopDriver::NestingObserver*) override {}

  std::atomic<int> schedule_work_calls{0};
  std::vector<std::optional<WakeUp>> delayed_requests;

 private:
  Lock lock_;
  scoped_refptr<SingleThreadTaskRunner> runner_;
};

// Runs |task| on a thread of its own and waits for it to end.
inline void RunOnOtherThread(OnceClosure task) {
  class Runner : public DelegateSimpleThread::Delegate {
   public:
    explicit Runner(OnceClosure task) : task_(std::move(task)) {}
    void Run() override { std::move(task_).Run(); }

   private:
    OnceClosure task_;
  };
  // The runner lives on this stack frame, and Join blocks until the task returns. The task's
  // effects are therefore done before the caller continues, and the runner outlives the thread's
  // use of it.
  Runner runner(std::move(task));
  DelegateSimpleThread thread(&runner, "other");
  thread.Start();
  thread.Join();
}

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_FAKE_THREAD_CONTROLLER_H_
