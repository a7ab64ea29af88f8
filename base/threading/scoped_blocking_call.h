// Marks a call that may block the thread (file, registry and process
// operations, waits, joins). Open one around the operation, naming it by
// location:
//
//   ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
//
// A thread-pool worker learns from it that its thread is blocked and may
// add a worker; tracing records a slice. The scope keeps the operation's
// Win32 last error and errno.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include "base/location.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/threading/scoped_location_trace_slice.h"

namespace base {

class [[nodiscard]] ScopedBlockingCall : public internal::BlockingScopeCore {
 public:
  ScopedBlockingCall(const Location& from_here, BlockingType blocking_type);
  ScopedBlockingCall(const ScopedBlockingCall&) = delete;
  ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;
  ~ScopedBlockingCall();

 private:
  // Ends before the core closes the scope.
  internal::ScopedLocationTraceSlice trace_slice_;
};

// For waits on the foundation's own synchronisation primitives (condition
// variables, events, thread joins). Such a wait never counts as jank: it
// also cancels the timing of an enclosing may-block call.
class [[nodiscard]] ScopedBlockingCallWithBaseSyncPrimitives
    : public internal::BlockingScopeCore {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const Location& from_here,
                                           BlockingType blocking_type);
  ScopedBlockingCallWithBaseSyncPrimitives(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ~ScopedBlockingCallWithBaseSyncPrimitives();

 private:
  internal::ScopedLocationTraceSlice trace_slice_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
