/*
 * Keeps a thread-local chain of boost scopes whose head is the innermost open one. Each new scope
 * takes as initial_ the head's target, or the thread's current type when there is no head or the
 * head holds no target. ScopedThreadTypeBoost raises its own thread at construction, while
 * ScopedBoostableThreadType holds a duplicated handle so another thread can raise it through
 * BoostPriority. On exit a scope unlinks itself and, if it holds a target, sets the thread back to
 * the surrounding scope's target or else to initial_.
 */
#include "base/threading/scoped_thread_type_boost.h"

#include "base/check.h"
#include "base/threading/platform_thread.h"
#include "win32/kernel32/handles.h"

namespace base {

namespace {

// The innermost open boost scope of the current thread.
thread_local internal::ThreadTypeBoostScope* t_boost_head = nullptr;

// Boosts are limited to values 0 through kHigh; CheckBoostType stops the process on any other
// value.
constexpr int32_t kMaxBoostType = static_cast<int32_t>(ThreadType::kHigh);

void CheckBoostType(ThreadType type) {
  const int32_t value = static_cast<int32_t>(type);
  CHECK(value >= 0 && value <= kMaxBoostType) << "boost type out of range";
}

// A real handle of the current thread that another thread may use; null
// when the platform refuses one.
win32::HANDLE DuplicateCurrentThreadHandle() {
  win32::HANDLE handle = nullptr;
  // The pseudo handle from GetCurrentThread always names whichever thread uses it, hence the
  // duplicate; the boostable scope's destructor closes it.
  if (!win32::DuplicateHandle(win32::GetCurrentProcess(),
                              win32::GetCurrentThread(),
                              win32::GetCurrentProcess(), &handle, 0,
                              win32::FALSE, win32::DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return handle;
}

}  // namespace

namespace internal {

// For example, inside a scope that boosted to kHigh, a new scope starts from kHigh rather than
// from the thread's recorded type, so asking for kHigh again does not boost.
ThreadTypeBoostScope::ThreadTypeBoostScope(win32::HANDLE thread)
    : initial_(t_boost_head && t_boost_head->target_ != kNoTarget
                   ? t_boost_head->target_.load()
                   : static_cast<int32_t>(CurrentThreadType())),
      thread_(thread),
      previous_(t_boost_head) {
  t_boost_head = this;
}

ThreadTypeBoostScope::~ThreadTypeBoostScope() = default;

void ThreadTypeBoostScope::Exit() {
  // After Reset cleared the head, exiting scopes leave it null instead of relinking their
  // predecessors; Restore still runs.
  if (t_boost_head) t_boost_head = previous_;
  Restore();
}

void ThreadTypeBoostScope::Restore() {
  // The exchange reads and clears the target in one step, so each target that was set is undone at
  // most once.
  if (target_.exchange(kNoTarget) == kNoTarget) return;
  int32_t restore_to = initial_;
  // The surrounding target is read now, not at construction, because a boostable scope around this
  // one may have been raised by another thread in the meantime.
  if (previous_) {
    const int32_t previous_target = previous_->target_;
    if (previous_target != kNoTarget) restore_to = previous_target;
  }
  PlatformThread::SetThreadTypeOfHandle(thread_,
                                        static_cast<ThreadType>(restore_to));
}

}  // namespace internal

ScopedThreadTypeBoost::ScopedThreadTypeBoost(ThreadType target)
    : ThreadTypeBoostScope(win32::GetCurrentThread()) {
  CheckBoostType(target);
  const int32_t value = static_cast<int32_t>(target);
  // No boost when the thread already starts at or above the target. target_ is set even if the
  // platform call fails, so Restore still sets the thread back.
  if (initial_ < value) {
    target_ = value;
    boosted_ = PlatformThread::SetThreadTypeOfHandle(thread_, target);
  }
}

ScopedThreadTypeBoost::~ScopedThreadTypeBoost() { Exit(); }

ThreadTypeVote ScopedThreadTypeBoost::Reset(ThreadType type) {
  // Later Exit calls then find no head and leave the chain detached.
  t_boost_head = nullptr;
  // Undo the boost before voting: restoring afterwards would put the
  // platform priority back below the vote that is meant to hold it.
  Restore();
  return ThreadTypeVote(type);
}

ScopedBoostableThreadType::ScopedBoostableThreadType()
    : ThreadTypeBoostScope(DuplicateCurrentThreadHandle()) {}

ScopedBoostableThreadType::~ScopedBoostableThreadType() {
  Exit();
  if (thread_) PlatformThread::CloseThreadHandle(thread_);
}

bool ScopedBoostableThreadType::BoostPriority(ThreadType type) {
  CheckBoostType(type);
  // Without a duplicated handle there is nothing to raise.
  if (!thread_) return false;
  const int32_t value = static_cast<int32_t>(type);
  if (initial_ >= value) return false;
  int32_t expected = kNoTarget;
  // Only the caller that finds no target set wins the compare-exchange; a second call, or the
  // loser of a race, returns false.
  if (!target_.compare_exchange_strong(expected, value)) return false;
  boosted_ = PlatformThread::SetThreadTypeOfHandle(thread_, type);
  return boosted_;
}

}  // namespace base
