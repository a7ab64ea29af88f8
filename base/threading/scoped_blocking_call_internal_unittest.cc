#include "base/threading/scoped_blocking_call_internal.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_blocking_flags.h"

namespace base::internal {
namespace {

using Report = std::pair<int, int>;  // (janky intervals, total jank)
using Reports = std::vector<Report>;

void RecordReport(Reports* reports, int janky_intervals, int total_jank) {
  reports->emplace_back(janky_intervals, total_jank);
}

// Keeps the delays of the window-renewal posts and refuses the tasks.
class RecordingPool : public ThreadPoolInstance {
 public:
  bool PostDelayedTaskWithTraits(const Location&, const PoolTaskTraits&,
                                 OnceClosure,
                                 int64_t delay_microseconds) override {
    delays.push_back(Microseconds(delay_microseconds));
    return false;
  }

  std::vector<TimeDelta> delays;
};

const TimeTicks kT0 = TimeTicks() + Hours(1);

class JankMonitoringWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ThreadPool::SetInstance(&pool_);
    InstallReporter();
  }
  void TearDown() override {
    JankMonitoringWindow::SetReportCallbackForTesting({});
    ThreadPool::SetInstance(nullptr);
  }

  // Also drops the current window, which reports when nothing else holds
  // it.
  void InstallReporter() {
    JankMonitoringWindow::SetReportCallbackForTesting(
        BindRepeating(&RecordReport, &reports_));
  }

  static scoped_refptr<JankMonitoringWindow> Monitor(TimeTicks now) {
    return JankMonitoringWindow::MonitorNextJankWindowIfNecessary(now);
  }

  RecordingPool pool_;
  Reports reports_;
};

TEST(JankMonitoringWindowWithoutReporterTest, NothingIsMonitored) {
  EXPECT_EQ(JankMonitoringWindow::MonitorNextJankWindowIfNecessary(kT0),
            nullptr);
}

TEST_F(JankMonitoringWindowTest, WindowsFollowEachOtherEveryMinute) {
  scoped_refptr<JankMonitoringWindow> first = Monitor(kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_time(), kT0);
  EXPECT_EQ(Monitor(kT0 + Seconds(60) - Microseconds(1)), first);

  // A little late: the next window still starts where the first ended, and
  // its renewal is due at its own end.
  scoped_refptr<JankMonitoringWindow> second = Monitor(kT0 + Seconds(63));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->start_time(), kT0 + Seconds(60));
  EXPECT_EQ(pool_.delays, (std::vector<TimeDelta>{Seconds(60), Seconds(57)}));

  // The first window reports once nothing holds it.
  first.reset();
  EXPECT_EQ(reports_, (Reports{{0, 0}}));
}

TEST_F(JankMonitoringWindowTest, LongSilenceCutsTheSeries) {
  struct Case {
    TimeDelta past_end;
    bool continued;
  } cases[] = {
      {Microseconds(9'999'999), true},
      {Seconds(10), false},
      {Minutes(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.past_end);
    InstallReporter();
    reports_.clear();
    scoped_refptr<JankMonitoringWindow> old_window = Monitor(kT0);
    const TimeTicks now = kT0 + Seconds(60) + c.past_end;
    scoped_refptr<JankMonitoringWindow> next = Monitor(now);
    EXPECT_EQ(next->start_time(), c.continued ? kT0 + Seconds(60) : now);
    old_window.reset();
    // A cut window never reports.
    EXPECT_EQ(reports_, c.continued ? (Reports{{0, 0}}) : Reports{});
  }
}

TEST_F(JankMonitoringWindowTest, CallsCountIntoTheIntervalsTheyCover) {
  scoped_refptr<JankMonitoringWindow> window = Monitor(kT0);
  // 2.5 s from 3.2 s: three intervals from the fourth.
  window->OnBlockingCallCompleted(kT0 + Milliseconds(3200),
                                  kT0 + Milliseconds(5700));
  // Shorter than a second: not jank.
  window->OnBlockingCallCompleted(kT0 + Seconds(10),
                                  kT0 + Seconds(11) - Microseconds(1));
  // 1.4 s rounds to one interval; it overlaps the first call's last one.
  window->OnBlockingCallCompleted(kT0 + Seconds(5), kT0 + Milliseconds(6400));
  // 1.5 s rounds up to two.
  window->OnBlockingCallCompleted(kT0 + Seconds(20), kT0 + Milliseconds(21500));
  InstallReporter();
  EXPECT_TRUE(reports_.empty());  // still held here
  window.reset();
  // Intervals 3, 4, 5 (twice), 20, 21.
  EXPECT_EQ(reports_, (Reports{{5, 6}}));
}

TEST_F(JankMonitoringWindowTest, CallPastTheEndCarriesIntoTheNextWindow) {
  scoped_refptr<JankMonitoringWindow> first = Monitor(kT0);
  first->OnBlockingCallCompleted(kT0 + Milliseconds(58500),
                                 kT0 + Milliseconds(61500));
  scoped_refptr<JankMonitoringWindow> second = Monitor(kT0 + Seconds(62));
  EXPECT_EQ(second->start_time(), kT0 + Seconds(60));
  first.reset();
  second.reset();
  InstallReporter();
  // Intervals 58 and 59 of the first window, 0 of the second.
  EXPECT_EQ(reports_, (Reports{{2, 2}, {1, 1}}));
}

TEST_F(JankMonitoringWindowTest, CallPastACutIsDropped) {
  scoped_refptr<JankMonitoringWindow> first = Monitor(kT0);
  first->OnBlockingCallCompleted(kT0 + Seconds(50), kT0 + Seconds(200));
  first.reset();
  InstallReporter();
  // The first window was cut; the one after the call counted nothing.
  EXPECT_EQ(reports_, (Reports{{0, 0}}));
}

// Whether the process's current-window reference is the only one.
bool OnlyTheProcessHolds(JankMonitoringWindow* window) {
  return window->HasOneRef();
}

TEST_F(JankMonitoringWindowTest, OutermostMayBlockScopeIsMonitored) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    JankMonitoringWindow* window = Monitor(TimeTicks::Now()).get();
    ASSERT_TRUE(window);
    EXPECT_FALSE(OnlyTheProcessHolds(window));  // the scope holds it too
    {
      ScopedBlockingCall inner(FROM_HERE, BlockingType::kMayBlock);
      EXPECT_FALSE(OnlyTheProcessHolds(window));
    }
    {
      // Known to block: the enclosing call's timing is cancelled.
      ScopedBlockingCall inner(FROM_HERE, BlockingType::kWillBlock);
      EXPECT_TRUE(OnlyTheProcessHolds(window));
    }
  }
  InstallReporter();
  EXPECT_EQ(reports_, (Reports{{0, 0}}));
}

TEST_F(JankMonitoringWindowTest, SyncPrimitiveWaitCancelsTheEnclosingCall) {
  ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
  JankMonitoringWindow* window = Monitor(TimeTicks::Now()).get();
  ScopedBlockingCallWithBaseSyncPrimitives wait(FROM_HERE,
                                                BlockingType::kMayBlock);
  EXPECT_TRUE(OnlyTheProcessHolds(window));
}

TEST_F(JankMonitoringWindowTest, UnmonitoredOutermostScopes) {
  auto expect_unmonitored = [this] {
    JankMonitoringWindow* window = Monitor(TimeTicks::Now()).get();
    // Made just now, by this lookup, and held by the process alone.
    EXPECT_TRUE(OnlyTheProcessHolds(window));
    InstallReporter();
  };
  {
    ScopedBlockingCall will(FROM_HERE, BlockingType::kWillBlock);
    expect_unmonitored();
  }
  {
    ScopedBlockingCallWithBaseSyncPrimitives wait(FROM_HERE,
                                                  BlockingType::kMayBlock);
    expect_unmonitored();
  }
  {
    // Calls made by best-effort tasks are not expected to be quick.
    ScopedCurrentThreadTaskPriority best_effort(0);
    ScopedBlockingCall may(FROM_HERE, BlockingType::kMayBlock);
    expect_unmonitored();
  }
}

TEST_F(JankMonitoringWindowTest, SlowMayBlockCallIsReported) {
  {
    ScopedBlockingCall call(FROM_HERE, BlockingType::kMayBlock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  InstallReporter();
  ASSERT_EQ(reports_.size(), 1u);
  // One interval, or more on a slow machine; each counted once.
  EXPECT_GE(reports_[0].first, 1);
  EXPECT_EQ(reports_[0].first, reports_[0].second);
}

}  // namespace
}  // namespace base::internal
