/*
 * Each blocking scope passes its blocking type to BlockingScopeCore, and the two scopes differ
 * only in with_sync_primitives. Each also opens a trace slice named after its class at the
 * caller's location. Destructors are defaulted; members are destroyed before the base, so the
 * slice ends before the core closes the scope.
 */
#include "base/threading/scoped_blocking_call.h"

namespace base {

ScopedBlockingCall::ScopedBlockingCall(const Location& from_here,
                                       BlockingType blocking_type)
    : BlockingScopeCore(blocking_type, /*with_sync_primitives=*/false),
      trace_slice_("ScopedBlockingCall", from_here) {}

ScopedBlockingCall::~ScopedBlockingCall() = default;

ScopedBlockingCallWithBaseSyncPrimitives::
    ScopedBlockingCallWithBaseSyncPrimitives(const Location& from_here,
                                             BlockingType blocking_type)
    : BlockingScopeCore(blocking_type, /*with_sync_primitives=*/true),
      trace_slice_("ScopedBlockingCallWithBaseSyncPrimitives", from_here) {}

ScopedBlockingCallWithBaseSyncPrimitives::
    ~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
