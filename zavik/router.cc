/*
 * Implements the router's application calls and link callbacks on top of RouteEdge, a per-edge
 * holder of one primary link plus at most one decaying link bounded by sequence lengths. Put, Get,
 * their two-phase forms, Close and MergeRoute, as well as the Accept callbacks, change the two
 * parcel queues and the edges under the router's lock and then call Flush. Flush snapshots the
 * links, pops each parcel an edge can carry, decides which links finished decaying, turn stable or
 * must close, and does all sends and deactivations after releasing the lock. Trap events are
 * gathered in a TrapEventDispatcher and fired only once the lock is gone.
 */
#include "zavik/router.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "zavik/copy_bytes.h"
#include "zavik/local_router_link.h"
#include "zavik/parcel_object.h"

namespace zavik {

// RouteEdge

RouteEdge::RouteEdge() = default;
RouteEdge::~RouteEdge() = default;

void RouteEdge::SetPrimaryLink(Ref<RouterLink> link) {
  // A decay begun by BeginPrimaryLinkDecay while no primary link was set leaves an empty decaying
  // slot; the first link set afterwards fills that slot rather than the primary one, so it carries
  // the parcels below the decay lengths.
  if (decaying_ && !decaying_->link) {
    // The decay began before the link existed.
    decaying_->link = std::move(link);
    return;
  }
  primary_link_ = std::move(link);
}

Ref<RouterLink> RouteEdge::ReleasePrimaryLink() {
  // Hands the primary link to the caller; used when a link is closed, disconnected or detached.
  return std::move(primary_link_);
}

Ref<RouterLink> RouteEdge::ReleaseDecayingLink() {
  // Drops the whole decay record, including any lengths already set, and returns its link, which
  // may be null.
  if (!decaying_) return nullptr;
  Ref<RouterLink> link = std::move(decaying_->link);
  decaying_.reset();
  return link;
}

bool RouteEdge::BeginPrimaryLinkDecay() {
  // Only one decay at a time; a second request while one is pending is refused and leaves the edge
  // as it is.
  if (decaying_) return false;
  decaying_.emplace();
  decaying_->link = std::move(primary_link_);
  return true;
}

void RouteEdge::set_length_to_decaying_link(SequenceNumber n) {
  // The lengths only make sense while a decay is pending; calling these without one is a hard
  // failure.
  CHECK(decaying_);
  decaying_->length_to = n;
}

void RouteEdge::set_length_from_decaying_link(SequenceNumber n) {
  CHECK(decaying_);
  decaying_->length_from = n;
}

bool RouteEdge::ShouldUseDecayingLink(SequenceNumber n) const {
  // With no upper length known yet, every parcel still uses the decaying link. Example: length_to
  // 10 sends parcel 9 on the decaying link and parcel 10 on the primary one.
  return decaying_ && (!decaying_->length_to || *decaying_->length_to > n);
}

bool RouteEdge::TryToFinishDecaying(SequenceNumber outgoing,
                                    SequenceNumber incoming) {
  // A decay finishes only when its link exists and both bounding lengths are known, so a decay
  // whose lengths are still open stays pending.
  if (!decaying_ || !decaying_->link || !decaying_->length_to ||
      !decaying_->length_from) {
    return false;
  }
  // Both directions must have passed their bound. Example: length_to 8 and length_from 5 finish
  // with outgoing 8 and incoming 5, but not with outgoing 7.
  if (outgoing < *decaying_->length_to || incoming < *decaying_->length_from) {
    return false;
  }
  decaying_.reset();
  return true;
}

Ref<Router> RouteEdge::GetLocalPeer() {
  // Null when there is no primary link or when that link does not lead to a router in this
  // process.
  return primary_link_ ? primary_link_->GetLocalPeer() : nullptr;
}

Ref<Router> RouteEdge::GetDecayingLocalPeer() {
  return decaying_ && decaying_->link ? decaying_->link->GetLocalPeer()
                                      : nullptr;
}

// Router

Router::Router() : ApiObject(kPortal) {}

// The members go in reverse order of declaration: pending puts and gets,
// the queues, the bridge, inward and outward edges, then the traps (without
// events).
Router::~Router() = default;

// static
std::pair<Ref<Router>, Ref<Router>> Router::CreatePair() {
  // The two routers are joined by a central link pair that starts stable, since neither side has a
  // decay in progress.
  Ref<Router> a = MakeRefCounted<Router>();
  Ref<Router> b = MakeRefCounted<Router>();
  auto [link_a, link_b] =
      LocalRouterLink::CreatePair(LinkType::kCentral, a, b,
                                  /*initially_stable=*/true);
  a->SetOutwardLink(std::move(link_a));
  b->SetOutwardLink(std::move(link_b));
  return {std::move(a), std::move(b)};
}

bool Router::CanSendFrom(Router& sender) {
  // A portal cannot travel inside its own parcels, nor through the router at the other end of its
  // own local link.
  if (&sender == this) return false;
  RouterLock lock(mutex_);
  Ref<Router> peer = outward_edge_.GetLocalPeer();
  return peer.get() != &sender;
}

Ref<RouterLink> Router::outward_link_for_testing() {
  RouterLock lock(mutex_);
  return outward_edge_.primary_link();
}

void Router::QueryStatus(PortalStatus* status) {
  RouterLock lock(mutex_);
  // Reads flags and queue state together under the lock so the reported status is consistent.
  FillPortalStatus(status_flags_, inbound_parcels_, status);
}

void Router::SetOutwardLink(Ref<RouterLink> link) {
  bool taken = false;
  {
    RouterLock lock(mutex_);
    // A central link is marked stable on this side only when neither the outward nor the inward
    // edge is decaying.
    if (link->GetLinkType() == LinkType::kCentral &&
        !outward_edge_.is_decaying() &&
        !(inward_edge_ && inward_edge_->is_decaying())) {
      link->MarkSideStable();
    }
    // After a disconnect the route is gone, so a newly arriving link is not kept; it is told of
    // the disconnect and deactivated outside the lock.
    if (!disconnected_) {
      outward_edge_.SetPrimaryLink(link);
      taken = true;
    }
  }
  if (!taken) {
    link->SendRouteDisconnected();
    link->Deactivate();
    return;
  }
  // A forced bypass attempt lets a newly linked proxy try to remove itself from the route at once.
  Flush(FlushBehavior::kForceBypassAttempt);
}

std::unique_ptr<Parcel> Router::AllocateOutboundParcel(size_t num_bytes,
                                                       bool allow_partial,
                                                       bool zero_fill) {
  Ref<RouterLink> link;
  {
    // Only the link is read under the lock; the allocation, which may involve the link's shared
    // memory, happens without it.
    RouterLock lock(mutex_);
    link = outward_edge_.primary_link();
  }
  auto parcel = std::make_unique<Parcel>();
  if (link) {
    link->AllocateParcelBuffer(num_bytes, allow_partial, zero_fill, *parcel);
  } else {
    // Without an outward link the data is allocated locally and sent later by Flush.
    parcel->AllocateData(num_bytes, allow_partial, nullptr, zero_fill);
  }
  return parcel;
}

Result Router::SendOutboundParcel(std::unique_ptr<Parcel> parcel) {
  Ref<RouterLink> link;
  {
    RouterLock lock(mutex_);
    // A known final inbound length means the peer has closed, so nothing more is accepted for
    // sending.
    if (inbound_parcels_.final_length_known()) return kResultNotFound;
    // The sequence number is assigned under the lock so concurrent senders get consecutive, unique
    // numbers.
    const SequenceNumber n = outbound_parcels_.GetCurrentSequenceLength();
    parcel->set_sequence_number(n);
    // Fast path: when a link exists and the queue lets n be skipped, the parcel bypasses the queue
    // and goes straight to the link outside the lock; otherwise it is queued for Flush.
    if (outward_edge_.primary_link() &&
        outbound_parcels_.SkipNextSequenceNumber(n)) {
      link = outward_edge_.primary_link();
    } else {
      outbound_parcels_.Push(n, std::move(parcel));
    }
  }
  if (link) {
    link->SendParcel(std::move(parcel));
  } else {
    Flush();
  }
  return kResultOk;
}

bool Router::ValidateAndAcquireObjects(std::span<const Handle> handles,
                                       std::vector<Ref<ApiObject>>* objects) {
  // All or nothing: one invalid handle or one that cannot be sent from here clears the list and
  // fails the call.
  objects->clear();
  objects->reserve(handles.size());
  for (Handle handle : handles) {
    ApiObject* object = ApiObject::FromHandle(handle);
    if (!object || !object->CanSendFrom(*this)) {
      objects->clear();
      return false;
    }
    // Each object is referenced by the parcel, so it outlives the caller's handle release below.
    objects->push_back(WrapRefCounted(object));
  }
  return true;
}

Result Router::Put(std::span<const uint8_t> data,
                   std::span<const Handle> handles) {
  std::vector<Ref<ApiObject>> objects;
  if (!ValidateAndAcquireObjects(handles, &objects)) {
    return kResultInvalidArgument;
  }
  {
    RouterLock lock(mutex_);
    // Checked before allocating, so no buffer is spent on a closed peer.
    if (status_flags_ & kPortalStatusPeerClosed) return kResultNotFound;
  }
  // Every byte is copied in at once: no zero fill first.
  std::unique_ptr<Parcel> parcel =
      AllocateOutboundParcel(data.size(), false, /*zero_fill=*/false);
  if (!data.empty()) {
    CopyBytes(parcel->data_view().data(), data.data(), data.size());
  }
  parcel->SetDataSize(data.size());
  parcel->SetObjects(std::move(objects));
  // The parcel holds references of its own; on success the caller's
  // handles are consumed.
  const Result result = SendOutboundParcel(std::move(parcel));
  // Handles are released only on success; on any failure the caller still owns every handle it
  // passed.
  if (result == kResultOk) {
    for (Handle handle : handles) ApiObject::FromHandle(handle)->Release();
  }
  return result;
}

Result Router::BeginPut(uint32_t flags, void** data, size_t* num_bytes,
                        Transaction* transaction) {
  {
    RouterLock lock(mutex_);
    if (status_flags_ & kPortalStatusPeerClosed) return kResultNotFound;
  }
  // With partial allowed the parcel may hold fewer bytes than asked; the size it really got is
  // written back through num_bytes.
  const bool allow_partial = flags & kBeginPutAllowPartial;
  std::unique_ptr<Parcel> parcel =
      AllocateOutboundParcel(num_bytes ? *num_bytes : 0, allow_partial,
                             /*zero_fill=*/true);
  if (num_bytes) *num_bytes = parcel->data_size();
  if (data) *data = parcel->data_view().data();
  // The ticket is the parcel's address, which is unique for as long as the parcel sits in the
  // pending set.
  const Transaction ticket = reinterpret_cast<Transaction>(parcel.get());
  {
    RouterLock lock(mutex_);
    if (!pending_puts_) pending_puts_ = std::make_unique<PendingParcelSet>();
    pending_puts_->emplace(ticket, std::move(parcel));
  }
  *transaction = ticket;
  return kResultOk;
}

Result Router::EndPut(Transaction transaction, size_t num_bytes_produced,
                      std::span<const Handle> handles, uint32_t flags) {
  const bool abort = flags & kEndAbort;
  std::vector<Ref<ApiObject>> objects;
  // An abort sends nothing, so its handles are neither checked nor taken.
  if (!abort && !ValidateAndAcquireObjects(handles, &objects)) {
    return kResultInvalidArgument;
  }
  std::unique_ptr<Parcel> parcel;
  {
    RouterLock lock(mutex_);
    if (!pending_puts_) return kResultInvalidArgument;
    auto it = pending_puts_->find(transaction);
    if (it != pending_puts_->end() &&
        (abort || it->second->data_size() >= num_bytes_produced)) {
      parcel = std::move(it->second);
      pending_puts_->erase(it);
    }
  }
  if (abort) return parcel ? kResultOk : kResultInvalidArgument;
  if (!parcel) return kResultInvalidArgument;
  parcel->SetDataSize(num_bytes_produced);
  parcel->SetObjects(std::move(objects));
  const Result result = SendOutboundParcel(std::move(parcel));
  if (result == kResultOk) {
    for (Handle handle : handles) ApiObject::FromHandle(handle)->Release();
  }
  return result;
}

void Router::UpdateStatusAfterConsumption(TrapEventDispatcher& dispatcher) {
  if (inbound_parcels_.IsSequenceFullyConsumed()) {
    // Only once every parcel up to the final length has been taken is the portal both peer closed
    // and dead.
    status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
  }
  traps_.UpdatePortalStatus(status_flags_, inbound_parcels_,
                            TrapSet::UpdateReason::kLocalParcelConsumed,
                            dispatcher);
}

Result Router::Get(uint32_t flags, void* data, size_t* num_bytes,
                   Handle* handles, size_t* num_handles, Handle* parcel_out) {
  TrapEventDispatcher dispatcher;
  std::unique_ptr<Parcel> parcel;
  {
    RouterLock lock(mutex_);
    // Nothing readable: NotFound once the closed sequence is drained, Unavailable while more may
    // still arrive.
    if (!inbound_parcels_.HasNextParcel()) {
      return inbound_parcels_.IsSequenceFullyConsumed() ? kResultNotFound
                                                        : kResultUnavailable;
    }
    const size_t requested_bytes = num_bytes ? *num_bytes : 0;
    const size_t requested_handles = num_handles ? *num_handles : 0;
    if ((requested_bytes && !data) || (requested_handles && !handles)) {
      return kResultInvalidArgument;
    }
    // A non-overlapped two-phase get holds the head parcel, so a plain Get cannot take it
    // meanwhile.
    if (two_phase_get_in_progress_ && pending_gets_ &&
        !pending_gets_->empty()) {
      return kResultAlreadyExists;
    }
    Parcel* head = inbound_parcels_.head_parcel();
    CHECK(head);
    size_t handles_to_take = 0;
    const Result result =
        head->CopyOutForGet(flags, data, requested_bytes, requested_handles,
                            num_bytes, num_handles, &handles_to_take);
    // A failed copy, for example into a buffer that is too small, leaves the head parcel in the
    // queue.
    if (result != kResultOk) return result;
    CHECK(inbound_parcels_.Pop(&parcel));
    // Only the handles the copy reported room for are turned over to the caller.
    parcel->ConsumeHandles({handles, handles_to_take});
    UpdateStatusAfterConsumption(dispatcher);
  }
  // With parcel_out the parcel becomes a parcel object handed to the caller; otherwise it is
  // destroyed below.
  if (parcel_out) {
    *parcel_out = ApiObject::ReleaseAsHandle(
        MakeRefCounted<ParcelObject>(std::move(parcel)));
  }
  // Destroyed with the lock released, and before traps fire, so handlers see the consumed state.
  parcel.reset();
  dispatcher.DispatchAll();
  return kResultOk;
}

Result Router::BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                        Handle* handles, size_t* num_handles,
                        Transaction* transaction) {
  TrapEventDispatcher dispatcher;
  {
    RouterLock lock(mutex_);
    // A router with an inward edge forwards its inbound parcels, so it cannot hand them to the
    // application.
    if (!transaction || inward_edge_ ||
        (num_handles && *num_handles && !handles)) {
      return kResultInvalidArgument;
    }
    const bool overlapped = flags & kGetOverlapped;
    const bool allow_partial = flags & kGetAllowPartial;
    // Overlapped gets may run alongside each other but not during a non-overlapped one; a
    // non-overlapped get needs no other get pending. So while two_phase_get_in_progress_ is set,
    // the pending set holds just that one get.
    if (overlapped ? two_phase_get_in_progress_
                   : (pending_gets_ && !pending_gets_->empty())) {
      return kResultAlreadyExists;
    }
    Parcel* head = inbound_parcels_.head_parcel();
    if (!head) return kResultUnavailable;
    const size_t objects = head->num_objects();
    if (num_handles) {
      // Example: a head with 3 objects and room for 2 without partial reports 3 and fails; with
      // partial it passes 2 handles.
      if (*num_handles < objects && !allow_partial) {
        *num_handles = objects;
        return kResultResourceExhausted;
      }
      const size_t n = std::min(*num_handles, objects);
      // Handles are given out at BeginGet, so an aborted get does not return them.
      head->ConsumeHandles({handles, n});
      *num_handles = n;
    } else if (objects && !allow_partial) {
      return kResultResourceExhausted;
    }
    if (data) *data = head->data_view().data();
    if (num_bytes) *num_bytes = head->data_size();
    if (!pending_gets_) pending_gets_ = std::make_unique<PendingParcelSet>();
    std::unique_ptr<Parcel> parcel;
    // An overlapped get pops the parcel now, so later gets see the next one; a non-overlapped get
    // keeps it logically at the head until EndGet.
    if (overlapped) {
      CHECK(inbound_parcels_.Pop(&parcel));
      UpdateStatusAfterConsumption(dispatcher);
    } else {
      parcel = inbound_parcels_.TakeHeadParcelInPlace();
      two_phase_get_in_progress_ = true;
    }
    *transaction = reinterpret_cast<Transaction>(parcel.get());
    pending_gets_->emplace(*transaction, std::move(parcel));
  }
  dispatcher.DispatchAll();
  return kResultOk;
}

Result Router::EndGet(Transaction transaction, uint32_t flags,
                      Handle* parcel_out) {
  TrapEventDispatcher dispatcher;
  const bool abort = flags & kEndAbort;
  std::unique_ptr<Parcel> parcel;
  {
    RouterLock lock(mutex_);
    if (!pending_gets_) return kResultInvalidArgument;
    auto it = pending_gets_->find(transaction);
    if (it == pending_gets_->end()) return kResultInvalidArgument;
    parcel = std::move(it->second);
    pending_gets_->erase(it);
    // Per the rule above, this branch can only be reached for the non-overlapped get: its parcel
    // goes back to the head, and a commit then pops it as consumed, while an abort leaves it there
    // to be read again.
    if (two_phase_get_in_progress_) {
      inbound_parcels_.RestoreHeadParcel(std::move(parcel));
      if (!abort) {
        CHECK(inbound_parcels_.Pop(&parcel));
        UpdateStatusAfterConsumption(dispatcher);
      }
      two_phase_get_in_progress_ = false;
    }
  }
  // Abort discards an overlapped parcel here; a commit without parcel_out destroys it.
  if (!abort && parcel && parcel_out) {
    *parcel_out = ApiObject::ReleaseAsHandle(
        MakeRefCounted<ParcelObject>(std::move(parcel)));
  }
  parcel.reset();
  dispatcher.DispatchAll();
  return kResultOk;
}

Result Router::Trap(const TrapConditions& conditions, TrapHandler handler,
                    uint64_t context, uint32_t* satisfied_flags,
                    PortalStatus* status) {
  RouterLock lock(mutex_);
  // Adds the trap against the current status; it reports the status and satisfied flags if the
  // trap's conditions already hold.
  return traps_.Add(conditions, handler, context, status_flags_,
                    inbound_parcels_, satisfied_flags, status);
}

Result Router::Close() {
  TrapEventDispatcher dispatcher;
  {
    RouterLock lock(mutex_);
    // Close fixes the outbound sequence at its current length, only the first time; Flush then
    // sends the closure once the queue drains.
    if (!outbound_parcels_.final_length_known()) {
      outbound_parcels_.SetFinalSequenceLength(
          outbound_parcels_.GetCurrentSequenceLength());
    }
    // Removing traps queues their removal events, fired after the lock is released.
    traps_.RemoveAll(dispatcher);
  }
  Flush();
  dispatcher.DispatchAll();
  return kResultOk;
}

Result Router::MergeRoute(Router& other) {
  {
    Ref<Router> peer;
    {
      RouterLock lock(mutex_);
      peer = outward_edge_.GetLocalPeer();
    }
    // Merging a router with itself or with its own local peer is refused before any second lock is
    // taken.
    if (&other == this || peer.get() == &other) return kResultInvalidArgument;
  }
  {
    // Both locks are taken in address order so that two merges of the same pair from opposite
    // sides cannot deadlock.
    Router* first = std::min(this, &other);
    Router* second = std::max(this, &other);
    std::scoped_lock lock(first->mutex_, second->mutex_);
    mutex_.AssertHeld();
    other.mutex_.AssertHeld();
    // Only plain terminal routers can be bridged: no inward edge and no bridge on either side.
    if (inward_edge_ || bridge_ || other.inward_edge_ || other.bridge_) {
      return kResultInvalidArgument;
    }
    // Merging is allowed only before any parcel has been sent or read on either router.
    if (inbound_parcels_.current_sequence_number() != 0 ||
        outbound_parcels_.GetCurrentSequenceLength() != 0 ||
        other.inbound_parcels_.current_sequence_number() != 0 ||
        other.outbound_parcels_.GetCurrentSequenceLength() != 0) {
      return kResultFailedPrecondition;
    }
    bridge_ = std::make_unique<RouteEdge>();
    other.bridge_ = std::make_unique<RouteEdge>();
    // Bridge links start unstable; stability is decided later by the bypass logic.
    auto [link_a, link_b] = LocalRouterLink::CreatePair(
        LinkType::kBridge, WrapRefCounted(this), WrapRefCounted(&other),
        /*initially_stable=*/false);
    bridge_->SetPrimaryLink(std::move(link_a));
    other.bridge_->SetPrimaryLink(std::move(link_b));
  }
  // Flushing moves any parcels already queued across the new bridge.
  Flush();
  return kResultOk;
}

bool Router::AcceptInboundParcel(std::unique_ptr<Parcel> parcel) {
  TrapEventDispatcher dispatcher;
  bool accepted;
  {
    RouterLock lock(mutex_);
    const SequenceNumber n = parcel->sequence_number();
    accepted = inbound_parcels_.Push(n, std::move(parcel));
    // Traps are told only on a terminal router, and only when the new parcel lies within the
    // readable part of the sequence.
    if (accepted && !inward_edge_ &&
        n < inbound_parcels_.GetCurrentSequenceLength()) {
      traps_.UpdatePortalStatus(status_flags_, inbound_parcels_,
                                TrapSet::UpdateReason::kNewLocalParcel,
                                dispatcher);
    }
  }
  // Refused parcels, such as duplicates, do not trigger a flush.
  if (accepted) Flush();
  dispatcher.DispatchAll();
  return true;
}

bool Router::AcceptOutboundParcel(std::unique_ptr<Parcel> parcel) {
  bool accepted;
  {
    RouterLock lock(mutex_);
    const SequenceNumber n = parcel->sequence_number();
    accepted = outbound_parcels_.Push(n, std::move(parcel));
  }
  if (accepted) Flush();
  return true;
}

bool Router::AcceptRouteClosureFrom(LinkType link_type,
                                    SequenceNumber sequence_length) {
  TrapEventDispatcher dispatcher;
  {
    RouterLock lock(mutex_);
    // Closure from the outward side bounds the inbound sequence; a repeated closure is accepted if
    // it is not shorter than the known final length.
    if (link_type == LinkType::kCentral ||
        link_type == LinkType::kPeripheralOutward) {
      if (inbound_parcels_.final_length_known()) {
        return sequence_length >= inbound_parcels_.final_sequence_length();
      }
      if (!inbound_parcels_.SetFinalSequenceLength(sequence_length)) {
        return false;
      }
      // Only a terminal router exposes peer closure to traps; a proxy or bridge just forwards it
      // through Flush.
      if (!inward_edge_ && !bridge_) {
        peer_closed_seen_ = true;
        if (inbound_parcels_.IsSequenceFullyConsumed()) {
          status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
        }
        traps_.UpdatePortalStatus(status_flags_, inbound_parcels_,
                                  TrapSet::UpdateReason::kStatusChanged,
                                  dispatcher);
      }
    } else if (link_type == LinkType::kPeripheralInward) {
      if (outbound_parcels_.final_length_known()) {
        return sequence_length >= outbound_parcels_.final_sequence_length();
      }
      if (!outbound_parcels_.SetFinalSequenceLength(sequence_length)) {
        return false;
      }
    } else {
      // A bridge closure may come only once; it fixes the outbound length and drops the bridge.
      if (outbound_parcels_.final_length_known()) return false;
      if (!outbound_parcels_.SetFinalSequenceLength(sequence_length)) {
        return false;
      }
      bridge_.reset();
    }
  }
  Flush();
  dispatcher.DispatchAll();
  return true;
}

bool Router::AcceptRouteDisconnectedFrom(LinkType link_type) {
  TrapEventDispatcher dispatcher;
  std::vector<std::unique_ptr<Parcel>> dropped;
  std::vector<Ref<RouterLink>> links;
  {
    RouterLock lock(mutex_);
    // Marks the route dead so that SetOutwardLink refuses later links.
    disconnected_ = true;
    // Disconnect from the inward side ends the outbound sequence, otherwise the inbound one; the
    // parcels that can no longer be delivered are returned.
    dropped = link_type == LinkType::kPeripheralInward
                  ? outbound_parcels_.ForceTerminateSequence()
                  : inbound_parcels_.ForceTerminateSequence();
    // Every link is detached under the lock and notified after it is released, so the disconnect
    // spreads in both directions.
    links.push_back(outward_edge_.ReleasePrimaryLink());
    links.push_back(outward_edge_.ReleaseDecayingLink());
    if (inward_edge_) {
      links.push_back(inward_edge_->ReleasePrimaryLink());
      links.push_back(inward_edge_->ReleaseDecayingLink());
    } else if (bridge_) {
      links.push_back(bridge_->ReleasePrimaryLink());
      links.push_back(bridge_->ReleaseDecayingLink());
    } else {
      peer_closed_seen_ = true;
      if (inbound_parcels_.IsSequenceFullyConsumed()) {
        status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
      }
      traps_.UpdatePortalStatus(status_flags_, inbound_parcels_,
                                TrapSet::UpdateReason::kStatusChanged,
                                dispatcher);
    }
  }
  // Dropped parcels are destroyed outside the lock.
  dropped.clear();
  for (Ref<RouterLink>& link : links) {
    if (!link) continue;
    link->SendRouteDisconnected();
    link->Deactivate();
  }
  Flush();
  dispatcher.DispatchAll();
  return true;
}

void Router::NotifyLinkDisconnected(RouterLink& link) {
  {
    RouterLock lock(mutex_);
    // The disconnected link is detached from whichever slot holds it; a link in no slot changes
    // nothing here.
    if (outward_edge_.primary_link().get() == &link) {
      outward_edge_.ReleasePrimaryLink();
    } else if (outward_edge_.decaying_link() == &link) {
      outward_edge_.ReleaseDecayingLink();
    } else if (inward_edge_ && inward_edge_->primary_link().get() == &link) {
      inward_edge_->ReleasePrimaryLink();
    } else if (inward_edge_ && inward_edge_->decaying_link() == &link) {
      inward_edge_->ReleaseDecayingLink();
    }
  }
  const LinkType type = link.GetLinkType();
  // Inward and bridge links map to a disconnect from the inward side, all other types to the
  // outward side.
  AcceptRouteDisconnectedFrom(type == LinkType::kPeripheralInward ||
                                      type == LinkType::kBridge
                                  ? LinkType::kPeripheralInward
                                  : LinkType::kPeripheralOutward);
}

// static
void Router::CollectParcelsForEdge(ParcelQueue& queue, RouteEdge& edge,
                                   ParcelsToSend& parcels) {
  // Parcels leave strictly in sequence order; the loop stops at the first one no link can carry.
  // Example: with length_to 5, parcels 3 and 4 go on the decaying link and 5 waits until a primary
  // link exists.
  while (Parcel* head = queue.head_parcel()) {
    const SequenceNumber n = head->sequence_number();
    RouterLink* link = nullptr;
    if (edge.decaying_link() && edge.ShouldUseDecayingLink(n)) {
      link = edge.decaying_link();
    } else if (edge.primary_link() && !edge.ShouldUseDecayingLink(n)) {
      link = edge.primary_link().get();
    } else {
      break;
    }
    std::unique_ptr<Parcel> parcel;
    CHECK(queue.Pop(&parcel));
    parcels.emplace_back(WrapRefCounted(link), std::move(parcel));
  }
}

void Router::Flush(FlushBehavior behavior) {
  TrapEventDispatcher dispatcher;
  ParcelsToSend parcels;
  Ref<RouterLink> outward_link;
  Ref<RouterLink> inward_link;
  Ref<RouterLink> decaying_outward_link;
  Ref<RouterLink> decaying_inward_link;
  Ref<RouterLink> bridge_link;
  Ref<RouterLink> dead_outward_link;
  Ref<RouterLink> dead_inward_link;
  Ref<RouterLink> dead_bridge_link;
  // The final lengths are captured under the lock for closure messages sent after it is released.
  SequenceNumber final_outward_length = 0;
  SequenceNumber final_inward_length = 0;
  bool close_outward = false;
  bool outward_decay_finished = false;
  bool inward_decay_finished = false;
  bool marked_stable = false;
  bool outward_is_central = false;
  {
    RouterLock lock(mutex_);
    outward_link = outward_edge_.primary_link();
    if (inward_edge_) {
      inward_link = inward_edge_->primary_link();
      decaying_inward_link = WrapRefCounted(inward_edge_->decaying_link());
    }
    decaying_outward_link = WrapRefCounted(outward_edge_.decaying_link());
    if (bridge_) {
      bridge_link = bridge_->primary_link()
                        ? bridge_->primary_link()
                        : WrapRefCounted(bridge_->decaying_link());
    }
    outward_is_central =
        outward_link && outward_link->GetLinkType() == LinkType::kCentral;

    CollectParcelsForEdge(outbound_parcels_, outward_edge_, parcels);
    // Outward decay ends once outbound parcels passed length_to and the inbound length reached
    // length_from; inward decay checks the opposite queues.
    outward_decay_finished = outward_edge_.TryToFinishDecaying(
        outbound_parcels_.current_sequence_number(),
        inbound_parcels_.GetCurrentSequenceLength());
    if (inward_edge_) {
      CollectParcelsForEdge(inbound_parcels_, *inward_edge_, parcels);
      inward_decay_finished = inward_edge_->TryToFinishDecaying(
          inbound_parcels_.current_sequence_number(),
          outbound_parcels_.GetCurrentSequenceLength());
    } else if (bridge_link) {
      CollectParcelsForEdge(inbound_parcels_, *bridge_, parcels);
    }
    if (bridge_ && bridge_->TryToFinishDecaying(
                       inbound_parcels_.current_sequence_number(),
                       outbound_parcels_.current_sequence_number())) {
      bridge_.reset();
    }

    // Peer closed is raised once the closure was seen and all parcels arrived, even if some are
    // unread; dead follows only on full consumption.
    if (peer_closed_seen_ && !(status_flags_ & kPortalStatusPeerClosed) &&
        inbound_parcels_.final_length_known() &&
        inbound_parcels_.IsSequenceComplete()) {
      status_flags_ |= kPortalStatusPeerClosed;
      traps_.UpdatePortalStatus(status_flags_, inbound_parcels_,
                                TrapSet::UpdateReason::kStatusChanged,
                                dispatcher);
    }

    // Stability is marked only when a decay just finished and no other decay is still pending, so
    // a later bypass cannot overlap an unfinished decay.
    if (outward_link && outward_is_central &&
        (!decaying_outward_link || outward_decay_finished) &&
        (!decaying_inward_link || inward_decay_finished) &&
        (outward_decay_finished || inward_decay_finished)) {
      outward_link->MarkSideStable();
      marked_stable = true;
    }

    // The outward link is closed when the final outbound length is known and every parcel has
    // left; otherwise a complete inbound sequence makes it useless and it is dropped without a
    // closure.
    if (outward_link && outward_is_central &&
        outbound_parcels_.final_length_known() &&
        outbound_parcels_.window_empty() && outward_link->TryLockForClosure()) {
      dead_outward_link = outward_edge_.ReleasePrimaryLink();
      close_outward = true;
      final_outward_length = outbound_parcels_.final_sequence_length();
    } else if (outward_link && inbound_parcels_.IsSequenceComplete()) {
      dead_outward_link = outward_edge_.ReleasePrimaryLink();
    }

    // Once the application has read everything, the inward link or the bridge is closed with the
    // final inbound length.
    if (inbound_parcels_.IsSequenceFullyConsumed()) {
      final_inward_length = inbound_parcels_.final_sequence_length();
      if (inward_edge_) {
        dead_inward_link = inward_edge_->ReleasePrimaryLink();
      } else if (bridge_link) {
        bridge_.reset();
        dead_bridge_link = bridge_link;
      }
    }
  }

  // Sends run without the lock; the list keeps the order in which parcels were popped.
  for (auto& [link, parcel] : parcels) link->SendParcel(std::move(parcel));
  parcels.clear();

  if (outward_decay_finished && decaying_outward_link) {
    decaying_outward_link->Deactivate();
  }
  if (inward_decay_finished && decaying_inward_link) {
    decaying_inward_link->Deactivate();
  }
  // A bridged router with no inward link and no pending decay asks for both of its outward peers
  // to be joined directly.
  if (!inward_link && (!decaying_inward_link || inward_decay_finished) &&
      bridge_link && (!decaying_outward_link || outward_decay_finished) &&
      outward_link) {
    MaybeStartBridgeBypass();
  }
  if (dead_outward_link) {
    if (close_outward)
      dead_outward_link->SendRouteClosure(final_outward_length);
    dead_outward_link->Deactivate();
  }
  if (dead_inward_link) {
    dead_inward_link->SendRouteClosure(final_inward_length);
    dead_inward_link->Deactivate();
  }
  if (dead_bridge_link) dead_bridge_link->SendRouteClosure(final_inward_length);
  // Bypass is tried after a forced request or a fresh stability mark; a proxy first tries removing
  // itself, otherwise the other side is asked to flush.
  if (outward_link && !dead_outward_link && outward_is_central &&
      (behavior == FlushBehavior::kForceBypassAttempt || marked_stable)) {
    if (inward_link) {
      if (!MaybeStartSelfBypass()) outward_link->FlushOtherSideIfWaiting();
    } else {
      outward_link->FlushOtherSideIfWaiting();
    }
  }
  // Traps fire last, after every link operation and with no lock held.
  dispatcher.DispatchAll();
}

}  // namespace zavik
