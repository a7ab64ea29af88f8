// The common part of the blocking scopes, and the jank windows that measure
// how much of each minute threads spent blocked.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_

#include <cstdint>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool/thread_group_worker_delegate.h"
#include "base/time/time.h"

namespace base {

class Location;

namespace internal {

// One minute of blocking statistics: sixty one-second intervals, each
// counting the monitored blocking calls that covered it. Windows follow one
// another; a call that runs past a window's end carries on in the next one.
// When its last reference goes, a window that was not cancelled reports
// (intervals with any jank, sum of all counters).
class JankMonitoringWindow
    : public RefCountedThreadSafe<JankMonitoringWindow> {
 public:
  using ReportCallback =
      RepeatingCallback<void(int janky_intervals, int total_jank)>;

  static constexpr TimeDelta kIntervalLength = Seconds(1);
  static constexpr int kIntervalCount = 60;
  static constexpr TimeDelta kMonitoringWindow = Seconds(kIntervalCount);
  // A window that has gone unused for longer than this after its end is
  // dropped instead of continued.
  static constexpr TimeDelta kMaxSkippedTime = Microseconds(9'999'999);

  JankMonitoringWindow(const JankMonitoringWindow&) = delete;
  JankMonitoringWindow& operator=(const JankMonitoringWindow&) = delete;

  // The window covering |recent_now|, started when needed; null while no
  // report callback is installed (always, in this program).
  static scoped_refptr<JankMonitoringWindow> MonitorNextJankWindowIfNecessary(
      TimeTicks recent_now);

  // Counts a blocking call that ran from |call_start| (not before this
  // window's start) to |call_end|.
  void OnBlockingCallCompleted(TimeTicks call_start, TimeTicks call_end);

  TimeTicks start_time() const { return start_time_; }

  // Installs the report callback (null removes it) and forgets the current
  // window.
  static void SetReportCallbackForTesting(ReportCallback callback);

 private:
  friend struct DefaultRefCountedThreadSafeTraits<JankMonitoringWindow>;

  explicit JankMonitoringWindow(TimeTicks start_time);
  ~JankMonitoringWindow();

  // Adds one to |count| counters from |first|, carrying what does not fit
  // into the next window.
  void AddJank(int first, int count);

  Lock intervals_lock_;
  int intervals_jank_count_[kIntervalCount] = {};  // guarded by the lock
  const TimeTicks start_time_;
  // Set once, under the process-wide window lock.
  scoped_refptr<JankMonitoringWindow> next_jank_window_;
  bool canceled_ = false;  // guarded by the process-wide window lock
};

// What a blocking scope does around the operation: keeps the thread's chain
// of open scopes, tells the thread's blocking observer when the outermost
// scope opens and closes (and when a may-block scope gains a will-block
// one), and times the outermost may-block call for the jank windows.
class BlockingScopeCore {
 public:
  BlockingScopeCore(const BlockingScopeCore&) = delete;
  BlockingScopeCore& operator=(const BlockingScopeCore&) = delete;

 protected:
  BlockingScopeCore(BlockingType blocking_type, bool with_sync_primitives);
  ~BlockingScopeCore();

 private:
  struct MonitoredCall {
    TimeTicks start;
    scoped_refptr<JankMonitoringWindow> window;
  };

  ThreadGroupWorkerDelegate* const blocking_observer_;
  BlockingScopeCore* const previous_scope_;
  bool is_will_block_;
  std::optional<MonitoredCall> monitored_call_;
};

}  // namespace internal

// Makes |observer| (null: none) the current thread's blocking observer. The
// thread pool sets it on its workers.
void SetBlockingObserverForCurrentThread(ThreadGroupWorkerDelegate* observer);

// Posts the task that starts the next jank window on time: true when
// posted. Tasks lie above threads; the thread pool installs its
// PostDelayedTask when the program starts (base/tier_hooks.cc). Without a
// poster, a window starts only when a blocking call needs it.
using JankWindowTaskPoster = bool (*)(const Location& from_here,
                                      OnceClosure task,
                                      int64_t delay_microseconds);
void SetJankWindowTaskPoster(JankWindowTaskPoster poster);

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_
