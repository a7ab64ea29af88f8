#include "base/threading/scoped_blocking_call_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/scoped_clear_last_error.h"
#include "base/threading/thread_blocking_flags.h"

namespace base {

namespace {

thread_local ThreadGroupWorkerDelegate* t_blocking_observer = nullptr;
thread_local internal::BlockingScopeCore* t_last_scope = nullptr;
std::atomic<JankWindowTaskPoster> g_task_poster{nullptr};

// The process-wide jank state. Never destroyed, so that windows released
// late in the process's exit still find it.
struct JankWindowState {
  Lock lock;
  scoped_refptr<internal::JankMonitoringWindow> current;  // guarded by lock
  internal::JankMonitoringWindow::ReportCallback report;  // guarded by lock
};

JankWindowState& GetJankWindowState() {
  static JankWindowState* state = new JankWindowState;
  return *state;
}

// Calls made while a best-effort task runs are not expected to be quick.
bool JankAccountingApplies() {
  return !(GetCachedBlockingFeatureFlag() &&
           GetCurrentThreadBlockingFlag() == 0);
}

void MonitorNextJankWindowNow() {
  internal::JankMonitoringWindow::MonitorNextJankWindowIfNecessary(
      TimeTicks::Now());
}

}  // namespace

namespace internal {

JankMonitoringWindow::JankMonitoringWindow(TimeTicks start_time)
    : start_time_(start_time) {}

JankMonitoringWindow::~JankMonitoringWindow() {
  ReportCallback report;
  {
    JankWindowState& state = GetJankWindowState();
    AutoLock lock(state.lock);
    if (!canceled_) report = state.report;
  }
  if (report.is_null()) return;
  // The last reference is gone: no other thread counts into this window.
  int janky_intervals = 0;
  int total_jank = 0;
  for (int count : intervals_jank_count_) {
    if (count > 0) ++janky_intervals;
    total_jank += count;
  }
  report.Run(janky_intervals, total_jank);
}

// static
scoped_refptr<JankMonitoringWindow>
JankMonitoringWindow::MonitorNextJankWindowIfNecessary(TimeTicks recent_now) {
  JankWindowState& state = GetJankWindowState();
  scoped_refptr<JankMonitoringWindow> previous;  // dropped after unlocking
  scoped_refptr<JankMonitoringWindow> window;
  {
    AutoLock lock(state.lock);
    if (state.report.is_null()) return nullptr;
    if (state.current &&
        recent_now - state.current->start_time_ < kMonitoringWindow) {
      return state.current;
    }
    TimeTicks start = recent_now;
    if (state.current) {
      const TimeTicks end = state.current->start_time_ + kMonitoringWindow;
      if (recent_now - end > kMaxSkippedTime) {
        // Too long without blocking calls to continue the series.
        state.current->canceled_ = true;
      } else {
        start = end;
      }
    }
    window = new JankMonitoringWindow(start);
    if (state.current && !state.current->canceled_)
      state.current->next_jank_window_ = window;
    previous = std::move(state.current);
    state.current = window;
  }
  // Starts the next window on time even when no blocking call asks for it.
  const TimeDelta delay =
      kMonitoringWindow - (recent_now - window->start_time_);
  if (JankWindowTaskPoster post = g_task_poster.load()) {
    post(FROM_HERE, BindOnce(&MonitorNextJankWindowNow),
         delay.InMicroseconds());
  }
  return window;
}

void JankMonitoringWindow::OnBlockingCallCompleted(TimeTicks call_start,
                                                   TimeTicks call_end) {
  const TimeDelta duration = call_end - call_start;
  if (duration < kIntervalLength) return;
  if (call_end - start_time_ >= kMonitoringWindow)
    MonitorNextJankWindowIfNecessary(call_end);

  // Whole intervals, halves rounded up.
  const int64_t count = (duration + kIntervalLength / 2).IntDiv(kIntervalLength);
  const int64_t first =
      std::max<int64_t>(0, (call_start - start_time_).IntDiv(kIntervalLength));
  AddJank(static_cast<int>(std::min<int64_t>(first, INT32_MAX)),
          static_cast<int>(std::min<int64_t>(count, INT32_MAX)));
}

void JankMonitoringWindow::AddJank(int first, int count) {
  JankMonitoringWindow* window = this;
  scoped_refptr<JankMonitoringWindow> hold;  // keeps |window| alive
  while (true) {
    if (first < kIntervalCount) {
      const int last = static_cast<int>(
          std::min<int64_t>(int64_t{first} + count, kIntervalCount));
      AutoLock lock(window->intervals_lock_);
      for (int i = first; i < last; ++i) ++window->intervals_jank_count_[i];
      count -= last - first;
      first = 0;
    } else {
      first -= kIntervalCount;
    }
    if (count <= 0) return;
    scoped_refptr<JankMonitoringWindow> next;
    {
      JankWindowState& state = GetJankWindowState();
      AutoLock lock(state.lock);
      next = window->next_jank_window_;
    }
    if (!next) return;  // the series was cut: the rest is not counted
    hold = std::move(next);
    window = hold.get();
  }
}

// static
void JankMonitoringWindow::SetReportCallbackForTesting(
    ReportCallback callback) {
  JankWindowState& state = GetJankWindowState();
  // Dropped after unlocking: it may be the last reference, and its report
  // takes the lock.
  scoped_refptr<JankMonitoringWindow> previous;
  AutoLock lock(state.lock);
  state.report = std::move(callback);
  previous = std::move(state.current);
}

BlockingScopeCore::BlockingScopeCore(BlockingType blocking_type,
                                     bool with_sync_primitives)
    : blocking_observer_(t_blocking_observer),
      previous_scope_(t_last_scope),
      is_will_block_(blocking_type == BlockingType::kWillBlock ||
                     (previous_scope_ && previous_scope_->is_will_block_)) {
  t_last_scope = this;

  if (JankAccountingApplies()) {
    if (with_sync_primitives || is_will_block_) {
      // Waiting on purpose is not jank, nor is a call known to block.
      if (previous_scope_) previous_scope_->monitored_call_.reset();
    } else if (!previous_scope_) {
      const TimeTicks now = TimeTicks::Now();
      scoped_refptr<JankMonitoringWindow> window =
          JankMonitoringWindow::MonitorNextJankWindowIfNecessary(now);
      if (window) {
        const TimeTicks start = std::max(now, window->start_time());
        monitored_call_.emplace(MonitoredCall{start, std::move(window)});
      }
    }
  }

  if (blocking_observer_) {
    if (!previous_scope_) {
      blocking_observer_->BlockingStarted(blocking_type);
    } else if (is_will_block_ && !previous_scope_->is_will_block_) {
      blocking_observer_->BlockingTypeUpgraded();
    }
  }
}

BlockingScopeCore::~BlockingScopeCore() {
  // The blocked operation's errors are the caller's to read afterwards.
  ScopedClearLastError keep_errors;
  if (blocking_observer_ && !previous_scope_)
    blocking_observer_->BlockingEnded();
  if (monitored_call_) {
    monitored_call_->window->OnBlockingCallCompleted(monitored_call_->start,
                                                     TimeTicks::Now());
    monitored_call_.reset();
  }
  t_last_scope = previous_scope_;
}

}  // namespace internal

void SetBlockingObserverForCurrentThread(ThreadGroupWorkerDelegate* observer) {
  t_blocking_observer = observer;
}

void SetJankWindowTaskPoster(JankWindowTaskPoster poster) {
  g_task_poster.store(poster);
}

}  // namespace base
