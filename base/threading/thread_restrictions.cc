/*
 * Keeps three thread_local restriction flags and implements the scopes that change them. Each
 * scope holds a ScopedRestoreThreadFlag, which saves the flag's value when built and writes it
 * back when destroyed. Disallow scopes store true. Allow scopes store false and also open a trace
 * slice named after the scope. The internal functions only read the flags.
 */
#include "base/threading/thread_restrictions.h"

#include "base/threading/hang_monitor.h"

namespace base {

namespace {

// Every thread starts with all three flags false, and thread_local keeps one thread's scopes from
// reaching another's flags.
thread_local bool t_blocking_disallowed = false;
thread_local bool t_base_sync_primitives_disallowed = false;
thread_local bool t_singletons_disallowed = false;

}  // namespace

ScopedDisallowBlocking::ScopedDisallowBlocking()
    : restore_(&t_blocking_disallowed, true) {}
ScopedDisallowBlocking::~ScopedDisallowBlocking() = default;

ScopedDisallowBaseSyncPrimitives::ScopedDisallowBaseSyncPrimitives()
    : restore_(&t_base_sync_primitives_disallowed, true) {}
ScopedDisallowBaseSyncPrimitives::~ScopedDisallowBaseSyncPrimitives() =
    default;

ScopedDisallowSingleton::ScopedDisallowSingleton()
    : restore_(&t_singletons_disallowed, true) {}
ScopedDisallowSingleton::~ScopedDisallowSingleton() = default;

// No restore object is made here, so the flag stays true for the rest of the thread's life; a
// ScopedDisallowSingleton that ends later writes back that same true.
void DisallowSingletonsOnCurrentThread() { t_singletons_disallowed = true; }

namespace internal {

// The flag is stored as false rather than inverted, so an allow scope on an unrestricted thread
// leaves it false.
ScopedAllowThreadFlag::ScopedAllowThreadFlag(bool* flag,
                                             const char* trace_name,
                                             const Location& from_here)
    : restore_(flag, false), trace_slice_(trace_name, from_here) {}

ScopedAllowThreadFlag::~ScopedAllowThreadFlag() = default;

bool IsBlockingDisallowedForCurrentThread() { return t_blocking_disallowed; }

bool AreBaseSyncPrimitivesDisallowedForCurrentThread() {
  return t_base_sync_primitives_disallowed;
}

bool AreSingletonsDisallowedForCurrentThread() {
  return t_singletons_disallowed;
}

}  // namespace internal

ScopedAllowBlocking::ScopedAllowBlocking(const Location& from_here)
    : ScopedAllowThreadFlag(&t_blocking_disallowed, "ScopedAllowBlocking",
                            from_here) {}

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& from_here)
    : ScopedAllowThreadFlag(
          &t_base_sync_primitives_disallowed,
          "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", from_here) {
  // Waiting here is intended, not a hang.
  HangMonitor::IgnoreCurrentHang();
}

}  // namespace base
