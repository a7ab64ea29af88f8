// Temporary raises of a thread's priority that do not change its recorded
// type. Open scopes of a thread form a chain: a nested scope starts from the
// target of the scope around it, and restores that target when it ends.
#ifndef BASE_THREADING_SCOPED_THREAD_TYPE_BOOST_H_
#define BASE_THREADING_SCOPED_THREAD_TYPE_BOOST_H_

#include <atomic>
#include <cstdint>

#include "base/threading/thread_type.h"
#include "win32/types.h"

namespace base {

namespace internal {

// One link of the current thread's chain of boost scopes.
class ThreadTypeBoostScope {
 public:
  ThreadTypeBoostScope(const ThreadTypeBoostScope&) = delete;
  ThreadTypeBoostScope& operator=(const ThreadTypeBoostScope&) = delete;

 protected:
  static constexpr int32_t kNoTarget = -1;

  // Links the scope in as the chain's head; |thread| is the handle through
  // which the thread's priority is changed.
  explicit ThreadTypeBoostScope(win32::HANDLE thread);
  ~ThreadTypeBoostScope();

  // Unlinks the scope when it is still the head and undoes its boost.
  void Exit();
  // Undoes the boost, if any: back to the surrounding scope's target, or
  // else to the type the scope started from.
  void Restore();

  const int32_t initial_;
  win32::HANDLE thread_;
  // kNoTarget, or the type the scope boosted to. Another thread may set it
  // through a boostable scope.
  std::atomic<int32_t> target_{kNoTarget};
  bool boosted_ = false;
  ThreadTypeBoostScope* const previous_;
};

}  // namespace internal

// Raises the current thread to |target| (at most kHigh) for the scope's
// life when it runs below that.
class [[nodiscard]] ScopedThreadTypeBoost
    : public internal::ThreadTypeBoostScope {
 public:
  explicit ScopedThreadTypeBoost(ThreadType target);
  ~ScopedThreadTypeBoost();

  // Ends the boost early and detaches the thread's chain of scopes; the
  // returned vote keeps the thread at |type| while it is held.
  [[nodiscard]] ThreadTypeVote Reset(ThreadType type);
};

// Lets another thread raise the creating thread's priority once, through a
// duplicate of its handle, until the scope ends.
class [[nodiscard]] ScopedBoostableThreadType
    : public internal::ThreadTypeBoostScope {
 public:
  ScopedBoostableThreadType();
  ~ScopedBoostableThreadType();

  // Raises the thread to |type| (at most kHigh). False when there is no
  // handle, when the scope was boosted already, or when the thread started
  // at |type| or above; otherwise whether applying the type succeeded.
  bool BoostPriority(ThreadType type);
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_THREAD_TYPE_BOOST_H_
