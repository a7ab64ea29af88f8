/*
 * Tests the ordering rules of trap event delivery. A plain-function handler records events and, on
 * request, raises more from inside itself, while globals track nesting depth. A second handler
 * counts overlapping entries across threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zavik/driver/trap_driver_object.h"

namespace zavik::driver {
namespace {

// The handler is a plain function; tests reach their state through these.
std::vector<TrapEvent>* g_events = nullptr;
TrapDriverObject* g_trap = nullptr;
TrapTrigger* g_trigger = nullptr;
int g_depth = 0;
int g_max_depth = 0;
int g_raise_from_handler = 0;

// Events raised here come from the dispatching thread, so they are queued, not delivered, and
// depth never passes 1. With g_raise_from_handler at 2, the contexts raised are 101 then 100.
void Record(const TrapEvent* event) {
  ++g_depth;
  g_max_depth = std::max(g_max_depth, g_depth);
  g_events->push_back(*event);
  while (g_raise_from_handler > 0) {
    --g_raise_from_handler;
    TrapEvent next;
    next.trigger_context = 100 + g_raise_from_handler;
    g_trap->RaiseEvent(g_trigger, next);
  }
  --g_depth;
}

class TrapDriverObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    g_depth = g_max_depth = g_raise_from_handler = 0;
    g_trap = trap_.get();
  }
  void TearDown() override {
    g_events = nullptr;
    g_trap = nullptr;
    g_trigger = nullptr;
  }

  std::vector<TrapEvent> events_;
  Ref<TrapDriverObject> trap_ = MakeRefCounted<TrapDriverObject>(&Record);
};

TEST_F(TrapDriverObjectTest, EventsRaisedByAHandlerArriveAfterItInOrder) {
  // Five queued events also move the pending list past its inline room.
  for (int queued : {1, 5}) {
    SCOPED_TRACE(queued);
    events_.clear();
    g_max_depth = 0;
    auto trigger = MakeRefCounted<TrapTrigger>(7);
    g_trigger = trigger.get();
    g_raise_from_handler = queued;
    TrapEvent first;
    first.trigger_context = 7;
    trap_->RaiseEvent(trigger.get(), first);
    ASSERT_EQ(events_.size(), 1u + queued);
    EXPECT_EQ(g_max_depth, 1);
    EXPECT_EQ(events_[0].trigger_context, 7u);
    for (int i = 0; i < queued; ++i) {
      // With 5 queued, the contexts arrive as 104, 103, 102, 101, 100, the order they were raised.
      EXPECT_EQ(events_[1 + i].trigger_context, 100u + queued - 1 - i);
    }
    // Only the test's own reference remains, so the queue released the ones it took.
    EXPECT_EQ(trigger->ref_count_for_testing(), 1);
  }
}

TEST_F(TrapDriverObjectTest, RemovedTriggerGetsOnlyCancellations) {
  auto trigger = MakeRefCounted<TrapTrigger>(3);
  trigger->set_removed();
  TrapEvent plain;
  plain.trigger_context = 3;
  // The trigger is removed, so this plain event is dropped; the cancellation below still arrives.
  trap_->RaiseEvent(trigger.get(), plain);
  EXPECT_TRUE(events_.empty());
  TrapEvent cancel = plain;
  cancel.result = TrapEvent::kResultCancelled;
  trap_->RaiseEvent(trigger.get(), cancel);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].result, TrapEvent::kResultCancelled);
}

TEST_F(TrapDriverObjectTest, CloseCancelsEveryTrigger) {
  for (uint64_t context : {11, 12, 13}) {
    trap_->AddTrigger(context, MakeRefCounted<TrapTrigger>(context));
  }
  // Each trigger gets one cancellation, in the order added; the second Close finds the list empty.
  trap_->Close();
  ASSERT_EQ(events_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events_[i].size, 32u);
    EXPECT_EQ(events_[i].flags, TrapEvent::kFlagWithinApiCall);
    EXPECT_EQ(events_[i].result, TrapEvent::kResultCancelled);
    EXPECT_EQ(events_[i].trigger_context, 11 + i);
    EXPECT_EQ(events_[i].signals_state, 0u);
  }
  trap_->Close();
  EXPECT_EQ(events_.size(), 3u);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls{0};
void Slow(const TrapEvent*) {
  // fetch_add returns the previous value, so a nonzero value means another thread was already
  // inside.
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  std::this_thread::yield();
  g_calls.fetch_add(1);
  g_inside.fetch_sub(1);
}

TEST(TrapDriverObjectThreadsTest, NeverDeliversOnTwoThreadsAtOnce) {
  auto trap = MakeRefCounted<TrapDriverObject>(&Slow);
  auto trigger = MakeRefCounted<TrapTrigger>(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) trap->RaiseEvent(trigger.get(), {});
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 200 raises gives 800 deliveries, with none overlapping.
  EXPECT_EQ(g_calls.load(), 800);
  EXPECT_EQ(g_overlaps.load(), 0);
}

}  // namespace
}  // namespace zavik::driver
