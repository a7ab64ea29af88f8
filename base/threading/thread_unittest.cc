#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/at_exit.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_sequence_manager.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/simple_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"

namespace base {
namespace {

// Runs |task| on |thread| and waits for it.
void RunOn(Thread& thread, OnceClosure task) {
  WaitableEvent done;
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce(
                                     [](OnceClosure task, WaitableEvent* done) {
                                       std::move(task).Run();
                                       done->Signal();
                                     },
                                     std::move(task), &done));
  done.Wait();
}

// Posts from several threads: every task runs exactly once, and each
// sender's tasks run in the order it posted them.
TEST(ThreadTest, PostsFromManyThreadsRunOnceInOrderPerSender) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  Thread thread("target");
  ASSERT_TRUE(thread.Start());
  Lock lock;
  std::map<int, std::vector<int>> seen;
  std::vector<std::unique_ptr<DelegateSimpleThread>> senders;
  struct Sender : DelegateSimpleThread::Delegate {
    void Run() override {
      for (int i = 0; i < kPerSender; ++i) {
        runner->PostTask(
            FROM_HERE, BindOnce(
                           [](Lock* lock, std::map<int, std::vector<int>>* seen,
                              int sender, int i) {
                             AutoLock auto_lock(*lock);
                             (*seen)[sender].push_back(i);
                           },
                           lock, seen, id, i));
      }
    }
    scoped_refptr<SingleThreadTaskRunner> runner;
    Lock* lock;
    std::map<int, std::vector<int>>* seen;
    int id;
  };
  std::vector<Sender> delegates(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    delegates[s].runner = thread.task_runner();
    delegates[s].lock = &lock;
    delegates[s].seen = &seen;
    delegates[s].id = s;
    senders.push_back(
        std::make_unique<DelegateSimpleThread>(&delegates[s], "sender"));
    ASSERT_TRUE(senders.back()->Start());
  }
  for (auto& sender : senders) sender->Join();
  thread.Stop();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders));
  for (auto& [sender, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerSender)) << sender;
    for (int i = 0; i < kPerSender; ++i) EXPECT_EQ(order[i], i) << sender;
  }
}

// Senders each post one task and wait for it, over and over, so that the
// target keeps going idle while other posts race with its last look at the
// queues: a wake-up lost there leaves a sender waiting until the timeout.
TEST(ThreadTest, PostsRacingWithTheTargetGoingIdleAllWakeIt) {
  constexpr int kSenders = 4;
  constexpr int kRounds = 1500;
  std::atomic<int> ran{0};
  std::atomic<int> timeouts{0};
  struct Sender : DelegateSimpleThread::Delegate {
    void Run() override {
      for (int i = 0; i < kRounds; ++i) {
        runner->PostTask(FROM_HERE, BindOnce(
                                        [](std::atomic<int>* ran,
                                           WaitableEvent* done) {
                                          ran->fetch_add(1);
                                          done->Signal();
                                        },
                                        ran, &done));
        if (!done.TimedWait(Seconds(20))) {
          timeouts->fetch_add(1);
          return;
        }
      }
    }
    // A member, not a local of Run: a task still queued after a timeout
    // signals it later, and the senders' records outlive the target.
    WaitableEvent done{WaitableEvent::ResetPolicy::kAutomatic};
    scoped_refptr<SingleThreadTaskRunner> runner;
    std::atomic<int>* ran;
    std::atomic<int>* timeouts;
  };
  std::vector<Sender> delegates(kSenders);
  Thread thread("target");
  ASSERT_TRUE(thread.Start());
  std::vector<std::unique_ptr<DelegateSimpleThread>> senders;
  for (Sender& delegate : delegates) {
    delegate.runner = thread.task_runner();
    delegate.ran = &ran;
    delegate.timeouts = &timeouts;
    senders.push_back(
        std::make_unique<DelegateSimpleThread>(&delegate, "sender"));
    ASSERT_TRUE(senders.back()->Start());
  }
  for (auto& sender : senders) sender->Join();
  thread.Stop();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(ran.load(), kSenders * kRounds);
}

// Delayed tasks never run before their time, whichever thread posts them.
// Their order by due time is checked for tasks posted on the thread itself:
// a delayed task posted from another thread is filed on the queue's thread
// by a hand-over task, so a thread that gets no processor until all of them
// are due may already have run a later one by then.
TEST(ThreadTest, DelayedTasksRunNoEarlierThanTheirTime) {
  for (const bool from_own_thread : {false, true}) {
    SCOPED_TRACE(from_own_thread ? "posted on the thread"
                                 : "posted from another thread");
    Thread thread("delayed");
    ASSERT_TRUE(thread.Start());
    struct Run {
      TimeTicks posted;    // Just before the post.
      TimeTicks accepted;  // When the post returned.
      TimeTicks ran;
      int64_t delay_us;
    };
    // Posted out of order; they must run by time, none early.
    std::vector<Run> runs = {
        {{}, {}, {}, 30000}, {{}, {}, {}, 5000}, {{}, {}, {}, 15000}};
    std::vector<int> order;
    WaitableEvent all_done;
    const scoped_refptr<SingleThreadTaskRunner> runner = thread.task_runner();
    auto post_all = [&] {
      for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].posted = TimeTicks::Now();
        runner->PostDelayedTask(FROM_HERE,
                                BindOnce(
                                    [](Run* run, std::vector<int>* order,
                                       int index, WaitableEvent* done) {
                                      run->ran = TimeTicks::Now();
                                      order->push_back(index);
                                      if (order->size() == 3) done->Signal();
                                    },
                                    &runs[i], &order, static_cast<int>(i),
                                    &all_done),
                                runs[i].delay_us);
        runs[i].accepted = TimeTicks::Now();
      }
    };
    if (from_own_thread) {
      runner->PostTask(FROM_HERE, BindOnce(post_all));
    } else {
      post_all();
    }
    all_done.Wait();
    thread.Stop();
    for (const Run& run : runs) {
      EXPECT_GE((run.ran - run.posted).InMicroseconds(), run.delay_us);
    }
    if (!from_own_thread) continue;
    // By due time: {1, 2, 0}. A task's due time lies between its post's
    // start and return plus its delay; where those spans do not overlap (a
    // slow post can move them) the earlier one must have run first.
    std::vector<size_t> position(runs.size());
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
    for (size_t a = 0; a < runs.size(); ++a) {
      for (size_t b = 0; b < runs.size(); ++b) {
        if (runs[a].accepted + Microseconds(runs[a].delay_us) <
            runs[b].posted + Microseconds(runs[b].delay_us)) {
          EXPECT_LT(position[a], position[b]) << a << " before " << b;
        }
      }
    }
  }
}

TEST(ThreadTest, StopRunsTasksPostedBeforeIt) {
  Thread thread("stop");
  ASSERT_TRUE(thread.Start());
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    thread.task_runner()->PostTask(
        FROM_HERE, BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran));
  }
  thread.Stop();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(thread.IsRunning());
  // Posts after the stop are refused, and the runner stays usable.
  EXPECT_FALSE(thread.task_runner()->PostTask(FROM_HERE, BindOnce([] {})));
}

TEST(ThreadTest, StopOfAThreadNeverStartedDoesNothing) {
  Thread thread("idle");
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.task_runner(), nullptr);
}

TEST(ThreadTest, TaskRunnerIsTheThreadDefaultOnTheThread) {
  Thread thread("default");
  ASSERT_TRUE(thread.Start());
  bool runs_here = false;
  bool is_default = false;
  RunOn(thread,
        BindOnce(
            [](Thread* thread, bool* runs_here, bool* is_default) {
              *runs_here = thread->task_runner()->RunsTasksInCurrentSequence();
              *is_default = SingleThreadTaskRunner::GetThreadDefault() ==
                            thread->task_runner();
            },
            &thread, &runs_here, &is_default));
  EXPECT_TRUE(runs_here);
  EXPECT_TRUE(is_default);
  EXPECT_FALSE(thread.task_runner()->RunsTasksInCurrentSequence());
}

// Which pump a thread gets from its options and COM mode.
TEST(ThreadTest, PumpTypeFollowsOptionsAndComMode) {
  AtExitManager at_exit;  // the UI pump's window class is dropped at exit
  struct Case {
    const char* name;
    bool sta;
    std::optional<MessagePumpType> type;
    bool ui;
    bool io;
  };
  const Case cases[] = {
      {"default", false, std::nullopt, false, false},
      {"sta", true, std::nullopt, true, false},
      {"io", false, MessagePumpType::kIO, false, true},
  };
  for (const Case& c : cases) {
    Thread thread(c.name);
    if (c.sta) thread.init_com_with_mta(false);
    ASSERT_TRUE(c.type ? thread.StartWithOptions(Thread::Options(*c.type))
                       : thread.Start())
        << c.name;
    bool ui = false;
    bool io = false;
    RunOn(thread, BindOnce(
                      [](bool* ui, bool* io) {
                        *ui = CurrentSequenceManager::RunsUIPump();
                        *io = CurrentSequenceManager::RunsIOPump();
                      },
                      &ui, &io));
    EXPECT_EQ(ui, c.ui) << c.name;
    EXPECT_EQ(io, c.io) << c.name;
  }
  EXPECT_FALSE(CurrentSequenceManager::RunsUIPump());
}

// An IO thread whose completion port cannot be made does not start.
TEST(ThreadTest, IOThreadWithoutCompletionPortFailsToStart) {
  win32::fault::Inject("CreateIoCompletionPort",
                       win32::ERROR_NOT_ENOUGH_MEMORY);
  Thread thread("io");
  EXPECT_FALSE(thread.StartWithOptions(Thread::Options(MessagePumpType::kIO)));
  win32::fault::ClearAll();
  EXPECT_TRUE(thread.StartWithOptions(Thread::Options(MessagePumpType::kIO)));
}

// Destroying a detached thread whose body still runs would free what it
// uses: the process stops instead.
TEST(ThreadDeathTest, DestroyingARunningNonJoinableThreadStops) {
  EXPECT_DEATH(
      {
        auto thread = std::make_unique<Thread>("detached");
        Thread::Options options;
        options.joinable = false;
        WaitableEvent release;
        thread->StartWithOptions(std::move(options));
        thread->task_runner()->PostTask(
            FROM_HERE, BindOnce([](WaitableEvent* release) { release->Wait(); },
                                &release));
        thread.reset();
      },
      "");
}

TEST(SimpleThreadTest, RunsItsDelegateOnce) {
  struct Counter : DelegateSimpleThread::Delegate {
    void Run() override {
      ++runs;
      tid = PlatformThread::CurrentId();
    }
    int runs = 0;
    PlatformThreadId tid = 0;
  } counter;
  DelegateSimpleThread thread(&counter, "simple");
  ASSERT_TRUE(thread.Start());
  thread.Join();
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(counter.tid, thread.tid());
  EXPECT_NE(counter.tid, PlatformThread::CurrentId());
}

}  // namespace
}  // namespace base
