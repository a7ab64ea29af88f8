#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/single_thread_task_environment.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Log = std::vector<std::string>;

OnceClosure Append(Log* log, const char* text) {
  return BindOnce([](Log* log, const char* text) { log->push_back(text); }, log,
                  text);
}

class RunLoopTest : public ::testing::Test {
 protected:
  test::SingleThreadTaskEnvironment environment_;
  scoped_refptr<SingleThreadTaskRunner> runner_ =
      SingleThreadTaskRunner::GetThreadDefault();
};

TEST_F(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
  Log log;
  runner_->PostTask(FROM_HERE, Append(&log, "task"));
  RunLoop run_loop;
  run_loop.Quit();
  run_loop.Run();
  EXPECT_TRUE(log.empty());
}

TEST_F(RunLoopTest, QuitWhenIdleRunsQueuedTasksFirst) {
  Log log;
  RunLoop run_loop;
  runner_->PostTask(FROM_HERE, run_loop.QuitWhenIdleClosure());
  runner_->PostTask(FROM_HERE, Append(&log, "a"));
  // Far enough ahead that even a slow (sanitized) run is idle before it.
  runner_->PostDelayedTask(FROM_HERE, Append(&log, "later"), 60 * 1000 * 1000);
  runner_->PostTask(FROM_HERE, Append(&log, "b"));
  run_loop.Run();
  // Idle means no task ready now; the delayed one waits for a later run.
  EXPECT_EQ(log, (Log{"a", "b"}));
}

// Nesting: a quit of the outer loop during a nested run takes effect when
// the nested one ends; observers hear only of nested runs; a non-nestable
// run lets no application task in.
TEST_F(RunLoopTest, NestedRuns) {
  struct Observer : RunLoopDriver::NestingObserver {
    void OnBeginNestedRunLoop() override { log.push_back("begin"); }
    void OnExitNestedRunLoop() override { log.push_back("end"); }
    Log log;
  } observer;
  RunLoopDriver::AddNestingObserver(&observer);
  Log log;
  RunLoop outer;
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](RunLoop* outer, Log* log,
             scoped_refptr<SingleThreadTaskRunner> runner) {
            EXPECT_FALSE(RunLoop::IsNestedOnCurrentThread());
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            runner->PostTask(FROM_HERE,
                             BindOnce(
                                 [](RunLoop* outer, RunLoop* nested, Log* log) {
                                   EXPECT_TRUE(
                                       RunLoop::IsNestedOnCurrentThread());
                                   outer->Quit();
                                   log->push_back("outer quit");
                                   nested->Quit();
                                 },
                                 outer, &nested, log));
            nested.Run();
            log->push_back("nested returned");
          },
          &outer, &log, runner_));
  runner_->PostTask(FROM_HERE, Append(&log, "after"));
  outer.Run();
  // The nestable nested run took the task queued before it too.
  EXPECT_EQ(log, (Log{"after", "outer quit", "nested returned"}));
  EXPECT_EQ(observer.log, (Log{"begin", "end"}));
  RunLoopDriver::RemoveNestingObserver(&observer);

  // A plain nested run lets no application task in; it ends by its quit.
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](Log* log, scoped_refptr<SingleThreadTaskRunner> runner) {
            RunLoop nested;
            runner->PostTask(FROM_HERE, Append(log, "held back"));
            nested.Quit();
            nested.Run();
            log->push_back("plain nested returned");
          },
          &log, runner_));
  RunLoop later;
  runner_->PostTask(FROM_HERE, later.QuitWhenIdleClosure());
  later.Run();
  EXPECT_EQ(log, (Log{"after", "outer quit", "nested returned",
                      "plain nested returned", "held back"}));
}

TEST_F(RunLoopTest, NonNestableTasksWaitForTheOuterRun) {
  Log log;
  RunLoop outer;
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](Log* log, scoped_refptr<SingleThreadTaskRunner> runner) {
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            runner->PostNonNestableDelayedTask(FROM_HERE,
                                               Append(log, "non-nestable"), 0);
            runner->PostTask(FROM_HERE, Append(log, "nestable"));
            runner->PostTask(FROM_HERE, nested.QuitWhenIdleClosure());
            nested.Run();
            log->push_back("nested returned");
          },
          &log, runner_));
  runner_->PostTask(FROM_HERE, outer.QuitWhenIdleClosure());
  outer.Run();
  EXPECT_EQ(log, (Log{"nestable", "nested returned", "non-nestable"}));
}

// A quit posted from another thread reaches the loop; one that arrives
// after the RunLoop is gone does nothing.
TEST_F(RunLoopTest, QuitFromAnotherThreadIsSafeAfterTheRunLoopIsGone) {
  Thread helper("helper");
  ASSERT_TRUE(helper.Start());
  {
    RunLoop run_loop;
    helper.task_runner()->PostTask(FROM_HERE, run_loop.QuitClosure());
    run_loop.Run();
  }
  OnceClosure late_quit;
  {
    auto gone = std::make_unique<RunLoop>();
    late_quit = gone->QuitClosure();
  }
  WaitableEvent forwarded;
  helper.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](OnceClosure quit, WaitableEvent* forwarded) {
                       std::move(quit).Run();
                       forwarded->Signal();
                     },
                     std::move(late_quit), &forwarded));
  forwarded.Wait();
  // The forwarded quit waits in this thread's queue; let it run into
  // nothing, then check that a new loop is unaffected.
  Log log;
  RunLoop next;
  runner_->PostTask(FROM_HERE, Append(&log, "ran"));
  runner_->PostTask(FROM_HERE, next.QuitWhenIdleClosure());
  next.Run();
  EXPECT_EQ(log, (Log{"ran"}));
  helper.Stop();
}

TEST_F(RunLoopTest, RunTimeoutQuitsAndReports) {
  Location reported;
  RunLoop::RunLoopTimeout timeout{
      Milliseconds(20),
      BindRepeating([](Location* reported,
                       const Location& location) { *reported = location; },
                    &reported)};
  RunLoop::ScopedRunLoopTimeout scoped(&timeout);
  RunLoop run_loop;
  const TimeTicks start = TimeTicks::Now();
  run_loop.Run();
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(20));
  EXPECT_NE(reported.line_number(), -1);
}

TEST(CancelableOnceCallbackTest, RunsOnceAndNotAfterCancel) {
  int runs = 0;
  CancelableOnceCallback cancelable(
      BindOnce([](int* runs) { ++*runs; }, &runs));
  OnceClosure first = cancelable.GetCallback();
  std::move(first).Run();
  EXPECT_EQ(runs, 1);
  cancelable.Reset(BindOnce([](int* runs) { ++*runs; }, &runs));
  OnceClosure second = cancelable.GetCallback();
  cancelable.Cancel();
  std::move(second).Run();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
