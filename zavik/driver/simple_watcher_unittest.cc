/*
 * Tests the watcher against a fake arming entry installed in the thunk table and a runner that
 * only queues tasks. Each test scripts the fake's answers in order, runs the queued tasks by hand
 * and checks the recorded notifications and the number of arming calls.
 */
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/location.h"
#include "zavik/driver/simple_watcher.h"

namespace zavik::driver {
namespace {

// Collects posted tasks; the test runs them.
class QueueRunner : public base::SequencedTaskRunner {
 public:
  // The delay is ignored; tasks run in the order they were posted.
  bool PostDelayedTask(const base::Location&, base::OnceClosure task,
                       int64_t) override {
    tasks.push_back(std::move(task));
    return true;
  }
  bool PostNonNestableDelayedTask(const base::Location& from,
                                  base::OnceClosure task,
                                  int64_t delay) override {
    return PostDelayedTask(from, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }
  // Emptiness is re-checked on every pass, so tasks posted by a running task, such as the
  // notification from a re-arm, also run within one call.
  void RunAll() {
    while (!tasks.empty()) {
      base::OnceClosure task = std::move(tasks.front());
      tasks.pop_front();
      std::move(task).Run();
    }
  }
  std::deque<base::OnceClosure> tasks;
};

// What the fake arming entry answers, one per call.
std::deque<std::pair<Result, BlockingEvent>>* g_answers = nullptr;
int g_arm_calls = 0;

// Checks that the watcher passes a single default-sized event. With no scripted answer it returns
// 0, which the watcher treats as armed.
Result FakeArm(uint64_t, const void*, uint32_t* count, BlockingEvent* events) {
  ++g_arm_calls;
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(events[0].size, 32u);
  if (g_answers->empty()) return 0;
  auto [result, event] = g_answers->front();
  g_answers->pop_front();
  events[0] = event;
  return result;
}

struct Notification {
  Result result;
  uint64_t state;
};
std::vector<Notification>* g_seen = nullptr;
void Record(Result result, uint64_t state) {
  g_seen->push_back({result, state});
}

BlockingEvent Ready(uint32_t result, uint64_t state) {
  BlockingEvent e;
  e.result = result;
  e.signals_state = state;
  return e;
}

class SimpleWatcherTest : public ::testing::Test {
 protected:
  // Installs a full-size table whose arming entry is FakeArm; TearDown clears it so no test
  // inherits another's table.
  void SetUp() override {
    g_answers = &answers_;
    g_seen = &seen_;
    g_arm_calls = 0;
    SystemThunks thunks;
    thunks.size = sizeof(SystemThunks);
    thunks.arm_trap = &FakeArm;
    InstallSystemThunks(&thunks);
  }
  void TearDown() override {
    InstallSystemThunks(nullptr);
    g_answers = nullptr;
    g_seen = nullptr;
  }
  std::unique_ptr<SimpleWatcher>
  MakeWatcher(SimpleWatcher::ArmingPolicy policy =
                  SimpleWatcher::ArmingPolicy::kAutomatic) {
    return std::make_unique<SimpleWatcher>(policy, runner_, "test");
  }

  std::deque<std::pair<Result, BlockingEvent>> answers_;
  std::vector<Notification> seen_;
  scoped_refptr<QueueRunner> runner_ = base::MakeRefCounted<QueueRunner>();
};

TEST_F(SimpleWatcherTest, ReadyHandleNotifiesOnTheRunner) {
  auto watcher = MakeWatcher();
  watcher->Watch(1, 2, base::BindRepeating(&Record));
  // Readable now, then (after the automatic re-arm) the peer closed.
  answers_.push_back({kResultWatchNotFound, {}});
  // Arming call 1 answers not-found, so nothing is posted.
  watcher->ArmOrNotify();
  EXPECT_TRUE(runner_->tasks.empty());

  // Readable at once: notified, then re-armed; the re-arm finds the peer
  // closed (never readable again), which ends automatic re-arming.
  answers_.push_back({kResultWatchFailedPrecondition, Ready(0, 0x1)});
  answers_.push_back({kResultWatchFailedPrecondition,
                      Ready(kResultWatchFailedPrecondition, 0x4)});
  // Call 2 posts (0, 0x1). Running it records that, and result 0 under the automatic policy
  // re-arms. Call 3 answers failed precondition with event result 9 and state 0x4, which posts a
  // second notification. That one is recorded, and since its result is a failed precondition, no
  // fourth call follows.
  watcher->ArmOrNotify();
  EXPECT_TRUE(seen_.empty());  // not before the runner runs it
  runner_->RunAll();
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].result, 0u);
  EXPECT_EQ(seen_[0].state, 0x1u);
  EXPECT_EQ(seen_[1].result, kResultWatchFailedPrecondition);
  EXPECT_EQ(seen_[1].state, 0x4u);
  EXPECT_EQ(g_arm_calls, 3);

  answers_.push_back({7, Ready(3, 0x2)});  // other results report 0, empty
  // Result 7 posts (0, 0) as call 4. Running it re-arms as call 5, which has no scripted answer,
  // so it returns 0 and posts nothing.
  watcher->ArmOrNotify();
  runner_->RunAll();
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].result, 0u);
  EXPECT_EQ(seen_[2].state, 0u);
  // A success re-arms automatically (the fake then answers 0: armed).
  EXPECT_EQ(g_arm_calls, 5);
}

TEST_F(SimpleWatcherTest, StaleAndCancelledNotifications) {
  auto watcher = MakeWatcher();
  watcher->Watch(1, 2, base::BindRepeating(&Record));
  const uint32_t old_id = watcher->watch_id();
  // The second Watch bumps the identifier, so a notification carrying the old one is dropped and
  // leaves handle 3 in place.
  watcher->Watch(1, 3, base::BindRepeating(&Record));
  watcher->OnHandleReady(old_id, 0, 0x1);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(watcher->handle(), 3u);

  // A cancellation with no callback just ends the watch.
  watcher->Watch(1, 4, SimpleWatcher::ReadyCallback());
  // The cancellation clears the watch and handle even with no callback to run, and nothing re-arms
  // because the watch has ended.
  watcher->OnHandleReady(watcher->watch_id(), kResultWatchCancelled, 0);
  EXPECT_FALSE(watcher->IsWatching());
  EXPECT_EQ(watcher->handle(), 0u);
  EXPECT_TRUE(seen_.empty());
}

std::unique_ptr<SimpleWatcher>* g_doomed = nullptr;
// The callback destroys the watcher through this pointer. OnHandleReady sees the dead weak pointer
// and skips the automatic re-arm, so no arming call is made at all.
void DestroyWatcher(Result, uint64_t) { g_doomed->reset(); }

TEST_F(SimpleWatcherTest, CallbackThatDestroysTheWatcherStopsRearming) {
  std::unique_ptr<SimpleWatcher> watcher = MakeWatcher();
  g_doomed = &watcher;
  watcher->Watch(1, 2, base::BindRepeating(&DestroyWatcher));
  watcher->OnHandleReady(watcher->watch_id(), 0, 0x1);
  EXPECT_EQ(watcher, nullptr);
  EXPECT_EQ(g_arm_calls, 0);
  g_doomed = nullptr;
}

TEST_F(SimpleWatcherTest, ShortThunkTableIsUnimplemented) {
  SystemThunks thunks;
  // 100 is below the entry's offset of 256, so ArmTrap answers 12 without calling anything.
  thunks.size = 100;
  InstallSystemThunks(&thunks);
  uint32_t count = 1;
  BlockingEvent event;
  EXPECT_EQ(ArmTrap(1, nullptr, &count, &event), kResultWatchUnimplemented);
}

TEST_F(SimpleWatcherTest, UninitializedThunksAreFatal) {
  // Clearing the table leaves size 0, so arming is fatal; the expected text is searched for in the
  // fatal message.
  InstallSystemThunks(nullptr);
  auto watcher = MakeWatcher();
  watcher->Watch(1, 2, base::BindRepeating(&Record));
  EXPECT_DEATH(watcher->ArmOrNotify(),
               "Kelvo has not been initialized in this process");
}

}  // namespace
}  // namespace zavik::driver
