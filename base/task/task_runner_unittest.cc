/*
 * Tests runners, the task-and-reply relay, the thread pool entry points and the blocking flag with
 * hand-driven fakes. ManualRunner queues tasks and lets a test set whether it is on its sequence.
 * ManualPool installs itself as the pool instance and queues its posts. Tracked counts live copies
 * of bound arguments, so a test can see where callbacks are destroyed. A default sequenced runner
 * is installed per scope, and that default decides where replies go.
 */
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/thread_blocking_flags.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner whose tasks run only when the test says so. Whether the test is
// "on" its sequence is set by hand.
class ManualRunner : public SequencedTaskRunner {
 public:
  // Records each post with its delay and whether it came through the non-nestable path, which
  // DeleteSoon uses in the tests below.
  struct Posted {
    OnceClosure task;
    int64_t delay;
    bool non_nestable;
  };

  explicit ManualRunner(bool* destroyed = nullptr) : destroyed_(destroyed) {}

  bool PostDelayedTask(const Location&, OnceClosure task,
                       int64_t delay) override {
    // When refusing, the by-value task is destroyed as this returns, as a refused post must be.
    if (!accept) return false;
    queue.push_back({std::move(task), delay, false});
    return true;
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure task,
                                  int64_t delay) override {
    if (!accept) return false;
    queue.push_back({std::move(task), delay, true});
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return on_sequence; }

  // Marks the runner as current for the rest of the test, then drains the queue, including tasks
  // posted while it runs.
  void RunAll() {
    on_sequence = true;
    while (!queue.empty()) {
      OnceClosure task = std::move(queue.front().task);
      queue.pop_front();
      std::move(task).Run();
    }
  }

  bool accept = true;
  bool on_sequence = false;
  std::deque<Posted> queue;

 private:
  // Private, so the runner is destroyed through its reference count; destroyed_ lets a test
  // observe that it happened.
  ~ManualRunner() override {
    if (destroyed_) *destroyed_ = true;
  }
  bool* destroyed_;
};

// Counts live copies, so tests see where bound arguments are destroyed.
struct Tracked {
  // Each construction and copy adds one and each destruction removes one, so *live is the number
  // of Tracked objects alive at that moment.
  explicit Tracked(int* live) : live(live) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

// Posts a task and a reply that each own one Tracked.
bool PostTrackedPair(TaskRunner* target, int* live) {
  return target->PostTaskAndReply(
      FROM_HERE, BindOnce([](const Tracked&) {}, Tracked(live)),
      BindOnce([](const Tracked&) {}, Tracked(live)));
}

// Two smart pointers hold two references; leaving the scope drops both, and the release that
// reaches zero destroys the runner.
TEST(TaskRunnerTest, ReferenceCountingDestroysAtZero) {
  bool destroyed = false;
  {
    scoped_refptr<ManualRunner> runner =
        MakeRefCounted<ManualRunner>(&destroyed);
    scoped_refptr<SequencedTaskRunner> second = runner;
  }
  EXPECT_TRUE(destroyed);
}

TEST(TaskRunnerTest, PostTaskHasNoDelay) {
  auto runner = MakeRefCounted<ManualRunner>();
  int runs = 0;
  EXPECT_TRUE(
      runner->PostTask(FROM_HERE, BindOnce([](int* n) { ++*n; }, &runs)));
  ASSERT_EQ(1u, runner->queue.size());
  EXPECT_EQ(0, runner->queue.front().delay);
  runner->RunAll();
  EXPECT_EQ(1, runs);
}

TEST(TaskRunnerTest, PostTaskAndReplyRunsReplyOnPostingSequence) {
  auto origin = MakeRefCounted<ManualRunner>();
  auto target = MakeRefCounted<ManualRunner>();
  std::vector<int> order;
  {
    // The default runner is read when the post is made, so the reply still reaches origin after
    // this scope has ended.
    ScopedDefaultSequencedRunner default_runner(origin);
    EXPECT_TRUE(target->PostTaskAndReply(
        FROM_HERE,
        BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order),
        BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order)));
  }
  EXPECT_TRUE(origin->queue.empty());
  // The reply is posted to origin only after the task half runs on target, so origin's queue stays
  // empty until then.
  target->RunAll();
  EXPECT_EQ((std::vector<int>{1}), order);
  ASSERT_EQ(1u, origin->queue.size());
  origin->RunAll();
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(TaskRunnerTest, RefusedPostTaskAndReplyDropsBothCallbacks) {
  auto target = MakeRefCounted<ManualRunner>();
  target->accept = false;
  int live = 0;
  // No default runner here: a refused post is allowed and returns false.
  EXPECT_FALSE(PostTrackedPair(target.get(), &live));
  // The refused relay is destroyed before PostTaskAndReply returns. It holds no reply runner, so
  // its destructor posts nothing and both Tracked die at once.
  EXPECT_EQ(0, live);
}

// Both halves exercise the relay destructor's rule: with the reply sequence current, the callbacks
// die where the relay is dropped; otherwise they are sent back through DeleteSoon.
TEST(TaskRunnerTest, RelayDroppedUnrunDestroysCallbacksOnReplySequence) {
  auto origin = MakeRefCounted<ManualRunner>();
  auto target = MakeRefCounted<ManualRunner>();
  ScopedDefaultSequencedRunner default_runner(origin);
  int live = 0;

  // Dropped while the origin sequence is current: destroyed at once.
  origin->on_sequence = true;
  EXPECT_TRUE(PostTrackedPair(target.get(), &live));
  // Clearing destroys the unrun relay; origin counts as current, so its callbacks are destroyed
  // here.
  target->queue.clear();
  EXPECT_EQ(0, live);
  EXPECT_TRUE(origin->queue.empty());

  // Dropped on the target sequence: the callbacks go back to the origin as
  // a non-nestable deletion instead of dying there.
  EXPECT_TRUE(PostTrackedPair(target.get(), &live));
  origin->on_sequence = false;
  // Origin is no longer current, so the destructor moves the relay into a new heap copy and posts
  // its deletion to origin; both Tracked stay alive until that runs.
  target->queue.clear();
  EXPECT_EQ(2, live);
  ASSERT_EQ(1u, origin->queue.size());
  EXPECT_TRUE(origin->queue.front().non_nestable);
  origin->RunAll();
  EXPECT_EQ(0, live);
}

TEST(TaskRunnerDeathTest, AcceptedPostTaskAndReplyWithoutDefaultStops) {
  auto target = MakeRefCounted<ManualRunner>();
  // No default runner is installed and the target accepts, so the check in the relay stops the
  // process.
  EXPECT_DEATH(
      target->PostTaskAndReply(FROM_HERE, BindOnce([] {}), BindOnce([] {})),
      "");
}

TEST(SequencedTaskRunnerTest, ThreadDefault) {
  EXPECT_FALSE(SequencedTaskRunner::HasThreadDefault());
  auto runner = MakeRefCounted<ManualRunner>();
  {
    ScopedDefaultSequencedRunner default_runner(runner);
    EXPECT_TRUE(SequencedTaskRunner::HasThreadDefault());
    EXPECT_EQ(runner.get(), SequencedTaskRunner::GetThreadDefault().get());
  }
  EXPECT_FALSE(SequencedTaskRunner::HasThreadDefault());
}

TEST(SequencedTaskRunnerDeathTest, MisuseOfThreadDefaultStops) {
  // Reading the default with none installed stops the process, as does installing a second default
  // while one is in place.
  EXPECT_DEATH(SequencedTaskRunner::GetThreadDefault(), "");
  auto runner = MakeRefCounted<ManualRunner>();
  EXPECT_DEATH(
      {
        ScopedDefaultSequencedRunner first(runner);
        ScopedDefaultSequencedRunner second(runner);
      },
      "");
}

TEST(SequencedTaskRunnerTest, DeleteSoonPostsNonNestableDeletion) {
  auto runner = MakeRefCounted<ManualRunner>();
  int live = 0;
  // DeleteSoon takes the raw object; it stays alive, counted once, until the posted deletion runs.
  EXPECT_TRUE(runner->DeleteSoon(FROM_HERE, new Tracked(&live)));
  EXPECT_EQ(1, live);
  ASSERT_EQ(1u, runner->queue.size());
  EXPECT_TRUE(runner->queue.front().non_nestable);
  runner->RunAll();
  EXPECT_EQ(0, live);
}

// A pool that queues its tasks for the test to run.
class ManualPool : public ThreadPoolInstance {
 public:
  // Installing in the constructor and clearing in the destructor ties the global instance to this
  // pool's lifetime.
  ManualPool() { ThreadPool::SetInstance(this); }
  ~ManualPool() override { ThreadPool::SetInstance(nullptr); }

  bool PostDelayedTaskWithTraits(const Location&, const PoolTaskTraits& traits,
                                 OnceClosure task, int64_t) override {
    // Traits are recorded before the accept check, so they can be inspected even for a refused
    // post.
    last_traits = traits;
    if (!accept) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  void RunAll() {
    while (!tasks.empty()) {
      OnceClosure task = std::move(tasks.front());
      tasks.pop_front();
      std::move(task).Run();
    }
  }

  bool accept = true;
  PoolTaskTraits last_traits;
  std::deque<OnceClosure> tasks;
};

// In a death test's child: the fatal line goes to stderr, where the test
// reads it.
void LogToStderr() {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  ASSERT_TRUE(logging::InitLoggingWithSettings(settings));
}

TEST(ThreadPoolDeathTest, WithoutPoolEveryPostStops) {
  ASSERT_EQ(nullptr, ThreadPool::GetInstance());
  constexpr char kMessage[] = "No thread pool instance is installed";
  // With no instance installed, each pool entry point stops with the fatal message, which reaches
  // stderr only because the child sets logging up first.
  EXPECT_DEATH(
      {
        LogToStderr();
        ThreadPool::PostDelayedTask(FROM_HERE, BindOnce([] {}), 0);
      },
      kMessage);
  EXPECT_DEATH(
      {
        LogToStderr();
        ThreadPool::PostTaskAndReply(FROM_HERE, PoolTaskTraits(),
                                     BindOnce([] {}), BindOnce([] {}));
      },
      kMessage);
  EXPECT_DEATH(
      {
        LogToStderr();
        ThreadPool::CreateSequencedTaskRunner(PoolTaskTraits());
      },
      kMessage);
  // No pool, no counting.
  { ScopedTaskRunnerPostingScope scope; }
  EXPECT_EQ(0, ThreadPool::GetPostingScopeCountForTesting());
}

TEST(ThreadPoolTest, PostTaskAndReplyWithResultHandsOverResult) {
  ManualPool pool;
  auto origin = MakeRefCounted<ManualRunner>();
  ScopedDefaultSequencedRunner default_runner(origin);
  origin->on_sequence = true;
  // Running once for each boolean makes a reply that ignored the result fail one of the two
  // rounds.
  for (bool value : {true, false}) {
    std::optional<bool> received;
    PoolTaskTraits traits;
    traits.priority = TaskPriorityLevel::kBackground;
    traits.may_block = true;
    EXPECT_TRUE(ThreadPool::PostTaskAndReplyWithResult(
        FROM_HERE, traits, BindOnce([](bool v) { return v; }, value),
        BindOnce([](std::optional<bool>* out, bool r) { *out = r; },
                 &received)));
    EXPECT_EQ(TaskPriorityLevel::kBackground, pool.last_traits.priority);
    EXPECT_TRUE(pool.last_traits.may_block);
    pool.RunAll();
    // After the pool runs the task half, the result is only stored; the reply waits in origin's
    // queue until origin runs.
    EXPECT_FALSE(received.has_value());
    origin->RunAll();
    EXPECT_EQ(value, received);
  }
}

TEST(ThreadPoolTest, ResultHalvesDroppedUnrun) {
  ManualPool pool;
  auto origin = MakeRefCounted<ManualRunner>();
  ScopedDefaultSequencedRunner default_runner(origin);
  origin->on_sequence = true;
  int live = 0;
  EXPECT_TRUE(ThreadPool::PostTaskAndReplyWithResult(
      FROM_HERE, PoolTaskTraits(),
      BindOnce([](const Tracked&) { return true; }, Tracked(&live)),
      BindOnce([](const Tracked&, bool) {}, Tracked(&live))));
  // The task runs and stores its result; the reply is then dropped unrun.
  pool.RunAll();
  // Only the reply half's Tracked remains, inside the relay queued on origin.
  EXPECT_EQ(1, live);
  // Origin is current, so clearing destroys the relay and the reply's callbacks at once.
  origin->queue.clear();
  EXPECT_EQ(0, live);

  // Refused by the pool: both halves go at once.
  pool.accept = false;
  EXPECT_FALSE(ThreadPool::PostTaskAndReplyWithResult(
      FROM_HERE, PoolTaskTraits(),
      BindOnce([](const Tracked&) { return true; }, Tracked(&live)),
      BindOnce([](const Tracked&, bool) {}, Tracked(&live))));
  EXPECT_EQ(0, live);
}

TEST(ThreadPoolTest, PostingScopeCounter) {
  ManualPool pool;
  {
    ScopedTaskRunnerPostingScope outer;
    ScopedTaskRunnerPostingScope inner;
    EXPECT_EQ(2, ThreadPool::GetPostingScopeCountForTesting());
  }
  EXPECT_EQ(0, ThreadPool::GetPostingScopeCountForTesting());
  // Decrementing with no open scope stops the process.
  EXPECT_DEATH(ThreadPool::DecrementPostingScopeCount(), "");
}

TEST(ThreadPoolDeathTest, AcceptedPostTaskAndReplyWithoutDefaultStops) {
  ManualPool pool;
  // The pool accepts and no default runner is installed, so the relay's check stops the process;
  // once the pool refuses, the same call returns false.
  EXPECT_DEATH(ThreadPool::PostTaskAndReply(FROM_HERE, PoolTaskTraits(),
                                            BindOnce([] {}), BindOnce([] {})),
               "");
  pool.accept = false;
  EXPECT_FALSE(ThreadPool::PostTaskAndReply(FROM_HERE, PoolTaskTraits(),
                                            BindOnce([] {}), BindOnce([] {})));
}

TEST(ThreadBlockingFlagsTest, TaskPriorityScope) {
  // The flag starts at 2, follows the priority given to the scope and returns to 2 when the scope
  // ends.
  EXPECT_EQ(2, GetCurrentThreadBlockingFlag());
  {
    ScopedCurrentThreadTaskPriority background(0);
    EXPECT_EQ(0, GetCurrentThreadBlockingFlag());
  }
  EXPECT_EQ(2, GetCurrentThreadBlockingFlag());
  EXPECT_TRUE(GetCachedBlockingFeatureFlag());
}

}  // namespace
}  // namespace base
