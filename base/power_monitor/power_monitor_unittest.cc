/*
 * Tests the power monitor's suspend observers and the thread-safe observer list that delivers to
 * them. Each test observer appends the name of every notification it receives to its own log.
 * Notifications are posted to the sequence each observer was added on rather than run at once, so
 * a test drains the current thread's queue with RunUntilIdle before reading any log. The death
 * test builds no task environment, so the thread has no default runner for the observer's
 * sequence.
 */
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/observer_list_threadsafe.h"
#include "base/power_monitor/power_monitor.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/single_thread_task_environment.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Records each notification it receives, in arrival order, so a test can check both which calls
// arrived and their order.
struct Observer : PowerSuspendObserver {
  void OnSuspend() override { log.push_back("suspend"); }
  void OnResume() override { log.push_back("resume"); }
  std::vector<const char*> log;
};

// The quit closure is posted behind any notification tasks already queued, and QuitWhenIdle ends
// the loop only once the queue is empty, so tasks posted while the loop runs are also delivered.
void RunUntilIdle() {
  RunLoop run_loop;
  SingleThreadTaskRunner::GetThreadDefault()->PostTask(
      FROM_HERE, run_loop.QuitWhenIdleClosure());
  run_loop.Run();
}

TEST(PowerMonitorTest, AddAndRemoveReportWhetherObserversWereThere) {
  test::SingleThreadTaskEnvironment environment;
  PowerMonitor* monitor = PowerMonitor::GetInstance();
  Observer first;
  Observer second;
  // The return value reports whether the list already had observers: false for the first add,
  // which finds it empty, and true for the second.
  EXPECT_FALSE(monitor->AddPowerSuspendObserver(&first));
  EXPECT_TRUE(monitor->AddPowerSuspendObserver(&second));
  // Removing the first leaves the second, so the list still has observers and the result is true.
  EXPECT_TRUE(monitor->RemovePowerSuspendObserver(&first));
  // Both notifications are queued before the loop runs, so the second observer logs them in
  // posting order; the removed first observer receives neither.
  monitor->NotifySuspend();
  monitor->NotifyResume();
  RunUntilIdle();
  EXPECT_TRUE(first.log.empty());
  EXPECT_EQ(second.log, (std::vector<const char*>{"suspend", "resume"}));
  // The last observer is gone, so the result is false.
  EXPECT_FALSE(monitor->RemovePowerSuspendObserver(&second));
  // Never initialised: a tracing session start emits nothing (and reads
  // nothing).
  monitor->OnTraceSessionStart();
}

TEST(PowerMonitorDeathTest, AddingWithoutADefaultRunnerStops) {
  Observer observer;
  EXPECT_DEATH(PowerMonitor::GetInstance()->AddPowerSuspendObserver(&observer),
               "");
}

// Observers hear on their own sequence; one added while this thread
// delivers a notification gets that notification too.
TEST(ThreadSafeObserverListTest, NotifiesOnEachSequenceWithCatchUp) {
  test::SingleThreadTaskEnvironment environment;
  auto list = MakeRefCounted<ThreadSafeObserverList<Observer>>();
  // Adds |late| from inside its own OnSuspend, while the list is delivering, and then clears it so
  // a later notification cannot add it twice.
  struct Adder : Observer {
    void OnSuspend() override {
      Observer::OnSuspend();
      if (late) list->AddObserver(late);
      late = nullptr;
    }
    ThreadSafeObserverList<Observer>* list = nullptr;
    Observer* late = nullptr;
  } adder;
  Observer late;
  adder.list = list.get();
  adder.late = &late;
  list->AddObserver(&adder);

  // The remote observer is added from the other thread, so its notification must run on that
  // thread; the event makes sure the add has finished before Notify is called here.
  Thread other("other");
  ASSERT_TRUE(other.Start());
  Observer remote;
  PlatformThreadId remote_thread = 0;
  struct Remote : Observer {
    void OnSuspend() override { *thread = PlatformThread::CurrentId(); }
    PlatformThreadId* thread;
  } remote_observer;
  remote_observer.thread = &remote_thread;
  WaitableEvent added;
  other.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](ThreadSafeObserverList<Observer>* list,
                        Observer* observer, WaitableEvent* added) {
                       list->AddObserver(observer);
                       added->Signal();
                     },
                     list.get(), &remote_observer, &added));
  added.Wait();

  // RunUntilIdle delivers to the local observers, including the catch-up delivery to |late|, and
  // Stop joins the other thread before remote_thread is read.
  list->Notify(FROM_HERE, &Observer::OnSuspend);
  RunUntilIdle();
  other.Stop();
  EXPECT_EQ(adder.log, (std::vector<const char*>{"suspend"}));
  EXPECT_EQ(late.log, (std::vector<const char*>{"suspend"}));
  // The remote observer recorded the id of the thread it ran on, which must be the other thread
  // and not this one.
  EXPECT_EQ(remote_thread, other.GetThreadId());
  (void)remote;
}

}  // namespace
}  // namespace base
