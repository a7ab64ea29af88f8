/*
 * Joins two routers of the same node through one jointly owned SharedState. That state holds the
 * link type, the link state in place, and a reference to the router on each side. Each
 * LocalRouterLink knows its own side and reaches its peer by reading the router on the opposite
 * side, so parcels and route notices become direct calls on that router. Deactivate clears only
 * this side's router, after which the other link finds no peer and drops what it sends.
 */
#include "zavik/local_router_link.h"

#include <cstdio>
#include <mutex>

#include "zavik/parcel.h"
#include "zavik/router.h"
#include "zavik/router_link_state.h"

namespace zavik {

const char* LinkTypeToString(LinkType type) {
  // kCentral, like any value not listed, falls through to "central" after the switch.
  switch (type) {
  case LinkType::kPeripheralInward:
    return "peripheral-inward";
  case LinkType::kPeripheralOutward:
    return "peripheral-outward";
  case LinkType::kBridge:
    return "bridge";
  case LinkType::kCentral:
    break;
  }
  return "central";
}

class LocalRouterLink::SharedState : public RefCounted {
 public:
  SharedState(LinkType type, Ref<Router> a, Ref<Router> b)
      : type_(type), router_a_(std::move(a)), router_b_(std::move(b)) {
    // The link state is built in place inside the raw storage, which is aligned to 8 and sized to
    // fit it.
    RouterLinkState::Initialize(&link_state_storage_);
  }

  LinkType type() const { return type_; }
  RouterLinkState* link_state() {
    return reinterpret_cast<RouterLinkState*>(&link_state_storage_);
  }
  Ref<Router> GetRouter(LinkSide side) {
    std::lock_guard lock(mutex_);
    return side == LinkSide::kA ? router_a_ : router_b_;
  }
  // The router is moved out while the lock is held and released after the lock is dropped, so its
  // destruction never runs under the mutex.
  void ClearRouter(LinkSide side) {
    Ref<Router> router;
    {
      std::lock_guard lock(mutex_);
      router = std::move(side == LinkSide::kA ? router_a_ : router_b_);
    }
  }

 private:
  ~SharedState() override = default;

  const LinkType type_;
  std::mutex mutex_;
  alignas(8) uint8_t link_state_storage_[sizeof(RouterLinkState)];
  Ref<Router> router_a_;
  Ref<Router> router_b_;
};

// static
std::pair<Ref<LocalRouterLink>, Ref<LocalRouterLink>>
LocalRouterLink::CreatePair(LinkType type, Ref<Router> a, Ref<Router> b,
                            bool initially_stable) {
  auto state = MakeRefCounted<SharedState>(type, std::move(a), std::move(b));
  if (initially_stable) {
    // Relaxed ordering is enough because the state is new and neither link exists yet for another
    // thread to reach.
    state->link_state()->status.store(RouterLinkState::kBothStable,
                                      std::memory_order_relaxed);
  }
  auto link_a =
      Ref<LocalRouterLink>::Adopt(new LocalRouterLink(LinkSide::kA, state));
  // The second link takes the last local reference, so the state ends up owned only by the two
  // links.
  auto link_b = Ref<LocalRouterLink>::Adopt(
      new LocalRouterLink(LinkSide::kB, std::move(state)));
  return {std::move(link_a), std::move(link_b)};
}

LocalRouterLink::LocalRouterLink(LinkSide side, Ref<SharedState> state)
    : side_(side), state_(std::move(state)) {}

LocalRouterLink::~LocalRouterLink() = default;

LinkType LocalRouterLink::GetLinkType() const { return state_->type(); }

RouterLinkState* LocalRouterLink::GetLinkState() const {
  return state_->link_state();
}

void LocalRouterLink::WhenLinkStateReady(std::function<void()> callback) {
  // The link state lives in SharedState from construction, so the callback runs at once on the
  // caller's thread.
  callback();
}

Ref<Router> LocalRouterLink::GetLocalPeer() {
  return state_->GetRouter(Opposite(side_));
}

void LocalRouterLink::AllocateParcelBuffer(size_t num_bytes, bool allow_partial,
                                           bool zero_fill, Parcel& parcel) {
  parcel.AllocateData(num_bytes, allow_partial, nullptr, zero_fill);
}

void LocalRouterLink::SendParcel(std::unique_ptr<Parcel> parcel) {
  Ref<Router> peer = GetLocalPeer();
  if (!peer) return;  // The parcel goes with nobody to receive it.
  // Across a central link the parcel arrives as inbound for the peer; across any other type it
  // arrives as outbound.
  if (state_->type() == LinkType::kCentral) {
    peer->AcceptInboundParcel(std::move(parcel));
  } else {
    peer->AcceptOutboundParcel(std::move(parcel));
  }
}

void LocalRouterLink::SendRouteClosure(SequenceNumber sequence_length) {
  if (Ref<Router> peer = GetLocalPeer()) {
    peer->AcceptRouteClosureFrom(state_->type(), sequence_length);
  }
}

void LocalRouterLink::SendRouteDisconnected() {
  if (Ref<Router> peer = GetLocalPeer()) {
    peer->AcceptRouteDisconnectedFrom(state_->type());
  }
}

void LocalRouterLink::MarkSideStable() {
  state_->link_state()->MarkSideStable(side_);
}

bool LocalRouterLink::TryLockForBypass(const NodeName& bypass_request_source) {
  RouterLinkState* state = state_->link_state();
  // The bypass source is recorded only once this side holds the lock, and CanNodeRequestBypass on
  // the other side checks against it.
  if (!state->TryLock(side_)) return false;
  state->allowed_bypass_request_source = bypass_request_source;
  return true;
}

bool LocalRouterLink::TryLockForClosure() {
  return state_->link_state()->TryLock(side_);
}

void LocalRouterLink::UnlockLink() { state_->link_state()->Unlock(side_); }

bool LocalRouterLink::FlushOtherSideIfWaiting() {
  // Only if the opposite side's waiting bit was set, and is now reset, is its router flushed. The
  // function returns true even when that router is already gone.
  if (!state_->link_state()->ResetWaitingBit(Opposite(side_))) return false;
  if (Ref<Router> peer = GetLocalPeer()) {
    peer->Flush(Router::FlushBehavior::kForceBypassAttempt);
  }
  return true;
}

bool LocalRouterLink::CanNodeRequestBypass(const NodeName& source) {
  RouterLinkState* state = state_->link_state();
  const uint32_t other_lock = RouterLinkState::LockBit(Opposite(side_));
  // A bypass request is accepted only while the opposite side holds its lock and the requesting
  // node matches the source recorded by that side's TryLockForBypass.
  return (state->status.load(std::memory_order_acquire) & other_lock) &&
         state->allowed_bypass_request_source == source;
}

void LocalRouterLink::Deactivate() { state_->ClearRouter(side_); }

std::string LocalRouterLink::Describe() const {
  Ref<Router> peer = state_->GetRouter(Opposite(side_));
  char address[32];
  // The peer pointer prints as null once that side has been deactivated.
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(peer.get()));
  return std::string(LinkSideToString(side_)) + "-side link to local peer " +
         address + " on " + LinkSideToString(Opposite(side_)) + " side";
}

}  // namespace zavik
