/*
 * Keeps a portal's traps, each a set of wanted conditions with a handler and a context. Adding a
 * trap fails if any wanted condition already holds, and reports which ones and a status snapshot.
 * Each status update checks every stored trap; any trap that is now met is removed and its event
 * is queued on a dispatcher instead of being called. The dispatcher later runs the queued handlers
 * in order in DispatchAll, then empties its queue.
 */
#include "zavik/trap_set.h"

#include <algorithm>

#include "zavik/parcel_queue.h"

namespace zavik {

namespace {

// The comparisons are strict: with min_local_parcels 2, three available parcels meet the condition
// and two do not. kTrapNewLocalParcel is never set here, because only UpdatePortalStatus knows the
// reason for an update.
uint32_t MetConditions(const TrapConditions& conditions, uint32_t status_flags,
                       const ParcelQueue& inbound) {
  uint32_t met = 0;
  const uint32_t wanted = conditions.flags;
  if ((wanted & kTrapPeerClosed) && (status_flags & kPortalStatusPeerClosed)) {
    met |= kTrapPeerClosed;
  }
  if ((wanted & kTrapDead) && (status_flags & kPortalStatusDead)) {
    met |= kTrapDead;
  }
  if ((wanted & kTrapAboveMinLocalParcels) &&
      inbound.GetNumAvailableParcels() > conditions.min_local_parcels) {
    met |= kTrapAboveMinLocalParcels;
  }
  if ((wanted & kTrapAboveMinLocalBytes) &&
      inbound.GetNumAvailableBytes() > conditions.min_local_bytes) {
    met |= kTrapAboveMinLocalBytes;
  }
  return met;
}

PortalStatus MakeStatus(uint32_t flags, const ParcelQueue& inbound) {
  return PortalStatus{sizeof(PortalStatus), flags, 0,
                      inbound.GetNumAvailableParcels(),
                      inbound.GetNumAvailableBytes()};
}

}  // namespace

void FillPortalStatus(uint32_t flags, const ParcelQueue& inbound,
                      PortalStatus* status) {
  // The size field ends up as the smaller of the caller's value and sizeof(PortalStatus).
  status->size = std::min<uint64_t>(status->size, sizeof(PortalStatus));
  status->flags = flags;
  status->num_local_parcels = inbound.GetNumAvailableParcels();
  status->num_local_bytes = inbound.GetNumAvailableBytes();
}

TrapEventDispatcher::TrapEventDispatcher() = default;
TrapEventDispatcher::~TrapEventDispatcher() = default;

void TrapEventDispatcher::DeferEvent(TrapHandler handler, uint64_t context,
                                     uint32_t flags,
                                     const PortalStatus& status) {
  // The status is stored by value, so each event keeps the snapshot taken when it was queued.
  events_.push_back({handler, context, flags, status});
}

void TrapEventDispatcher::DispatchAll() {
  for (const Event& event : events_) {
    const TrapEvent trap_event{sizeof(TrapEvent), event.context, event.flags, 0,
                               &event.status};
    event.handler(&trap_event);
  }
  events_.clear();
}

TrapSet::TrapSet() = default;
TrapSet::~TrapSet() = default;

Result TrapSet::Add(const TrapConditions& conditions, TrapHandler handler,
                    uint64_t context, uint32_t status_flags,
                    const ParcelQueue& inbound, uint32_t* satisfied_flags,
                    PortalStatus* status) {
  const uint32_t met = MetConditions(conditions, status_flags, inbound);
  if (met == 0) {
    // The stored copy records the size of the struct this code actually reads.
    TrapConditions copy = conditions;
    copy.size = sizeof(TrapConditions);
    traps_.push_back({copy, handler, context});
    return kResultOk;
  }
  if (satisfied_flags) *satisfied_flags = met;
  if (status) FillPortalStatus(status_flags, inbound, status);
  // A trap whose conditions are already met is not stored, so it can never fire later.
  return kResultFailedPrecondition;
}

void TrapSet::UpdatePortalStatus(uint32_t status_flags,
                                 const ParcelQueue& inbound,
                                 UpdateReason reason,
                                 TrapEventDispatcher& dispatcher) {
  const uint32_t within = IsInsideApiCall() ? kTrapWithinApiCall : 0;
  // The index only moves forward when a trap is kept, because erase shifts the next trap into slot
  // i.
  for (size_t i = 0; i < traps_.size();) {
    uint32_t met = MetConditions(traps_[i].conditions, status_flags, inbound);
    // This bit is only met when the update is for a new parcel; earlier parcels never trigger it.
    if ((traps_[i].conditions.flags & kTrapNewLocalParcel) &&
        reason == UpdateReason::kNewLocalParcel) {
      met |= kTrapNewLocalParcel;
    }
    if (met == 0) {
      ++i;
      continue;
    }
    dispatcher.DeferEvent(traps_[i].handler, traps_[i].context, met | within,
                          MakeStatus(status_flags, inbound));
    traps_.erase(traps_.begin() + i);
  }
}

void TrapSet::RemoveAll(TrapEventDispatcher& dispatcher) {
  const uint32_t within = IsInsideApiCall() ? kTrapWithinApiCall : 0;
  // Removal events carry a zeroed status.
  const PortalStatus empty{sizeof(PortalStatus), 0, 0, 0, 0};
  for (const Trap& trap : traps_) {
    dispatcher.DeferEvent(trap.handler, trap.context, kTrapRemoved | within,
                          empty);
  }
  traps_.clear();
}

}  // namespace zavik
