// The interface to a process-wide hang watcher: threads register with it,
// arm deadlines around work that must finish in time, and mark waits that
// are no hang. This program never creates a watcher, so hang watching is
// off: registration gives an empty closure and the deadline and ignore
// calls do nothing.
#ifndef BASE_THREADING_HANG_MONITOR_H_
#define BASE_THREADING_HANG_MONITOR_H_

#include "base/functional/callback.h"
#include "base/time/time.h"

namespace base {

class ThreadGroupWorkerDelegate;

class HangMonitor {
 public:
  HangMonitor() = delete;

  // Kinds of thread the watcher tells apart (0 to 3); thread-pool workers
  // register as kThreadPoolWorker.
  enum class ThreadKind {
    kMainThread = 0,
    kIoThread = 1,
    kThreadPoolWorker = 2,
    kOtherThread = 3,
  };

  // Registers the current thread with the watcher. The closure unregisters
  // it; it is empty when there is no watcher.
  static OnceClosure RegisterThread(ThreadKind kind);

  // Whether hang watching is enabled for the process.
  static bool IsEnabled();

  // Another name for SetBlockingObserverForCurrentThread: the thread's hang
  // and blocking state is reported to |observer|.
  static void SetThreadState(ThreadGroupWorkerDelegate* observer);

  // The current thread is about to wait on purpose: the watcher is not to
  // report the hang it may be in.
  static void IgnoreCurrentHang();
};

// Arms the current thread's hang deadline at now + |timeout| for the scope's
// life and restores the previous deadline afterwards. Inert while hang
// watching is off or the thread is not watched.
class [[nodiscard]] ScopedHangDeadline {
 public:
  explicit ScopedHangDeadline(TimeDelta timeout);
  ScopedHangDeadline(const ScopedHangDeadline&) = delete;
  ScopedHangDeadline& operator=(const ScopedHangDeadline&) = delete;
  ~ScopedHangDeadline();

  bool is_armed() const { return armed_; }

 private:
  bool armed_ = false;
};

}  // namespace base

#endif  // BASE_THREADING_HANG_MONITOR_H_
