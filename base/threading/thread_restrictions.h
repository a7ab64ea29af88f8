// Per-thread restriction flags and the scopes that change them. A scope
// remembers the flag's value and puts it back when it ends, so scopes nest.
// The flags describe what the thread is meant to do (a task that may not
// block, a thread that must not touch singletons); they are kept current
// for diagnostics and enforce nothing.
#ifndef BASE_THREADING_THREAD_RESTRICTIONS_H_
#define BASE_THREADING_THREAD_RESTRICTIONS_H_

#include "base/location.h"
#include "base/threading/scoped_location_trace_slice.h"

namespace base {

// Restores one flag of the current thread when it goes away.
class [[nodiscard]] ScopedRestoreThreadFlag {
 public:
  ScopedRestoreThreadFlag(bool* flag, bool new_value)
      : flag_(flag), previous_value_(*flag) {
    *flag_ = new_value;
  }
  ScopedRestoreThreadFlag(const ScopedRestoreThreadFlag&) = delete;
  ScopedRestoreThreadFlag& operator=(const ScopedRestoreThreadFlag&) = delete;
  ~ScopedRestoreThreadFlag() { *flag_ = previous_value_; }

 private:
  bool* const flag_;
  const bool previous_value_;
};

class [[nodiscard]] ScopedDisallowBlocking {
 public:
  ScopedDisallowBlocking();
  ScopedDisallowBlocking(const ScopedDisallowBlocking&) = delete;
  ScopedDisallowBlocking& operator=(const ScopedDisallowBlocking&) = delete;
  ~ScopedDisallowBlocking();

 private:
  ScopedRestoreThreadFlag restore_;
};

class [[nodiscard]] ScopedDisallowBaseSyncPrimitives {
 public:
  ScopedDisallowBaseSyncPrimitives();
  ScopedDisallowBaseSyncPrimitives(const ScopedDisallowBaseSyncPrimitives&) =
      delete;
  ScopedDisallowBaseSyncPrimitives& operator=(
      const ScopedDisallowBaseSyncPrimitives&) = delete;
  ~ScopedDisallowBaseSyncPrimitives();

 private:
  ScopedRestoreThreadFlag restore_;
};

class [[nodiscard]] ScopedDisallowSingleton {
 public:
  ScopedDisallowSingleton();
  ScopedDisallowSingleton(const ScopedDisallowSingleton&) = delete;
  ScopedDisallowSingleton& operator=(const ScopedDisallowSingleton&) = delete;
  ~ScopedDisallowSingleton();

 private:
  ScopedRestoreThreadFlag restore_;
};

// For good: a thread that nobody joins must not use singletons, which may be
// destroyed at exit while it still runs.
void DisallowSingletonsOnCurrentThread();

namespace internal {

// The two allow scopes: a trace slice at the caller's location and the
// flag cleared for the scope's life.
class [[nodiscard]] ScopedAllowThreadFlag {
 public:
  ScopedAllowThreadFlag(const ScopedAllowThreadFlag&) = delete;
  ScopedAllowThreadFlag& operator=(const ScopedAllowThreadFlag&) = delete;
  ~ScopedAllowThreadFlag();

 protected:
  ScopedAllowThreadFlag(bool* flag, const char* trace_name,
                        const Location& from_here);

 private:
  ScopedRestoreThreadFlag restore_;
  // Ends before the flag is restored.
  ScopedLocationTraceSlice trace_slice_;
};

}  // namespace internal

class [[nodiscard]] ScopedAllowBlocking : public internal::ScopedAllowThreadFlag {
 public:
  explicit ScopedAllowBlocking(const Location& from_here = Location::Current());
};

// Also tells the thread's hang watch, when it has one, that the wait which
// follows is no hang.
class [[nodiscard]] ScopedAllowBaseSyncPrimitivesOutsideBlockingScope
    : public internal::ScopedAllowThreadFlag {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const Location& from_here = Location::Current());
};

namespace internal {

// The current thread's flags, for diagnostics and tests.
bool IsBlockingDisallowedForCurrentThread();
bool AreBaseSyncPrimitivesDisallowedForCurrentThread();
bool AreSingletonsDisallowedForCurrentThread();

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_THREAD_RESTRICTIONS_H_
