// The router's part in moving portals between nodes and in removing the
// proxies that moving leaves behind.
#include <algorithm>
#include <array>

#include "base/check.h"
#include "zavik/local_router_link.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/remote_router_link.h"
#include "zavik/router.h"
#include "zavik/router_link_state.h"

namespace zavik {

namespace {

// Locks up to four routers' mutexes in ascending address order.
// Takes a set of routers' locks in address order. The thread-safety
// analysis cannot follow a set, so each holder states the locks it holds
// with AssertHeld.
class MultiLock {
 public:
  // Collects each distinct, non-null mutex once and then sorts the pointers, so every MultiLock
  // over the same routers takes their locks in one global order, whatever order the caller lists
  // them in. For example, {&a, &b, &a} with b at the lower address locks b and then a, once each;
  // {&a, nullptr} locks only a.
  explicit MultiLock(std::initializer_list<RouterMutex*> mutexes) {
    for (RouterMutex* m : mutexes) {
      if (m && std::find(mutexes_.begin(), mutexes_.begin() + count_, m) ==
                   mutexes_.begin() + count_) {
        mutexes_[count_++] = m;
      }
    }
    std::sort(mutexes_.begin(), mutexes_.begin() + count_);
    for (size_t i = 0; i < count_; ++i) mutexes_[i]->lock();
  }
  // Releases in the reverse of the acquisition order; only the first count_ slots were ever
  // locked.
  ~MultiLock() {
    for (size_t i = count_; i > 0; --i) mutexes_[i - 1]->unlock();
  }

 private:
  // Only the first count_ entries are meaningful; the rest stay null.
  std::array<RouterMutex*, 4> mutexes_ = {};
  size_t count_ = 0;
};

// Maps a null link to null; otherwise narrows whatever AsRemoteLink reports, so callers get null
// for links that are not remote.
RemoteRouterLink* AsRemote(RouterLink* link) {
  return link ? static_cast<RemoteRouterLink*>(link->AsRemoteLink()) : nullptr;
}

// A second reference to a shared link state, to travel in a message while
// the sender keeps its own.
FragmentRef<RouterLinkState>
ShareLinkState(NodeLinkMemory& memory,
               const FragmentRef<RouterLinkState>& state) {
  // Each FragmentRef over the state accounts for one count, so the count is raised before building
  // the second reference over the same fragment; the caller's own reference is left untouched.
  state->ref_count.fetch_add(1, std::memory_order_relaxed);
  return FragmentRef<RouterLinkState>(WrapRefCounted(&memory),
                                      state.fragment());
}

}  // namespace

bool Router::has_inward_edge_for_testing() {
  // Read under the router's mutex because other threads replace inward_edge_ during serialization
  // and proxying.
  RouterLock lock(mutex_);
  return inward_edge_ != nullptr;
}

// Traps are removed under the lock but their events are only dispatched at the end, after every
// router lock has been dropped. The outward link is locked for bypass in favour of the node that
// will receive this router. With a local peer and that lock taken, the fast path links the peer
// straight to the new router. If it fails, serialization falls back to a proxy that still starts a
// bypass, because the bypass lock is already held.
void Router::SerializeNewRouter(NodeLink& node_link,
                                RouterDescriptor& descriptor) {
  TrapEventDispatcher dispatcher;
  Ref<Router> local_peer;
  bool locked = false;
  {
    RouterLock lock(mutex_);
    traps_.RemoveAll(dispatcher);
    local_peer = outward_edge_.GetLocalPeer();
    if (const Ref<RouterLink>& outward = outward_edge_.primary_link()) {
      locked = outward->TryLockForBypass(node_link.remote_name());
    }
  }
  // Without a local peer, initiate_bypass equals whether the outward link was locked; a proxy that
  // failed to lock it asks for no bypass.
  if (local_peer && locked) {
    if (SerializeWithLocalPeerBypass(node_link, descriptor, local_peer)) {
      // The peer's outward link has just been released, so the flush runs only after both router
      // locks are gone.
      local_peer->Flush(FlushBehavior::kForceBypassAttempt);
    } else {
      SerializeAsProxy(node_link, descriptor, /*initiate_bypass=*/true);
    }
  } else {
    SerializeAsProxy(node_link, descriptor, locked);
  }
  dispatcher.DispatchAll();
}

bool Router::SerializeWithLocalPeerBypass(NodeLink& node_link,
                                          RouterDescriptor& descriptor,
                                          Ref<Router> local_peer) {
  // The caller holds no router lock here; both mutexes are taken together in address order.
  Router& peer = *local_peer;
  MultiLock lock({&mutex_, &peer.mutex_});
  mutex_.AssertHeld();
  peer.mutex_.AssertHeld();
  // The peer may have been relinked since the unlocked read in SerializeNewRouter; only a peer
  // that still points back at this router can be handed over.
  if (peer.outward_edge_.GetLocalPeer().get() != this) return false;
  FragmentRef<RouterLinkState> state =
      node_link.memory()->TryAllocateRouterLinkState();
  // A state that is not addressable yet cannot be shared through the descriptor, so the caller
  // falls back to proxying.
  if (!state.is_addressable()) return false;

  // p bounds the parcels the peer has already sent towards this router; they still reach the new
  // router through this router over the decaying link, while later ones use the new central link.
  const SequenceNumber p = peer.outbound_parcels_.current_sequence_number();
  Ref<RouterLink> old_link = peer.outward_edge_.ReleasePrimaryLink();
  // Two consecutive ids: s carries the central link between the peer and the new router, s + 1 the
  // decaying link through this router.
  const SublinkId s = node_link.memory()->AllocateSublinkIds(2);
  descriptor.new_link_state_fragment = state.fragment().descriptor();
  FragmentRef<RouterLinkState> shared =
      ShareLinkState(*node_link.memory(), state);
  // The peer's new link is set when the parcel is out; until then the peer
  // has no outward link and queues what it sends.
  Ref<RemoteRouterLink> new_link = node_link.AddRemoteRouterLink(
      s, std::move(state), LinkType::kCentral, LinkSide::kA, local_peer);
  // Links the new router back to this router, which now acts only as a proxy for the parcels
  // already in flight.
  Ref<RemoteRouterLink> decaying =
      node_link.AddRemoteRouterLink(s + 1, {}, LinkType::kPeripheralInward,
                                    LinkSide::kA, WrapRefCounted(this));
  // The receiver adopts the shared reference.
  shared.release();

  // These fields let Deserialize rebuild both links and both sequences; Deserialize rejects a
  // bypassed descriptor whose two sublinks are equal.
  descriptor.new_sublink = s;
  descriptor.new_decaying_sublink = s + 1;
  descriptor.flags |= RouterDescriptor::kProxyAlreadyBypassed;
  descriptor.next_outgoing_sequence_number =
      outbound_parcels_.GetCurrentSequenceLength();
  descriptor.next_incoming_sequence_number =
      inbound_parcels_.current_sequence_number();
  // Deserialize treats a zero here as unset and falls back to next_incoming_sequence_number, so a
  // peer that has sent nothing yet gets the same limit either way.
  descriptor.decaying_incoming_sequence_length = p;
  // The peer's final length travels too, so the new router can tell when its inbound sequence is
  // complete.
  if (inbound_parcels_.final_length_known()) {
    descriptor.flags |= RouterDescriptor::kPeerClosed;
    descriptor.closed_peer_sequence_length =
        inbound_parcels_.final_sequence_length();
  }
  // The inward edge starts decaying with both limits already known. The decaying link is installed
  // as primary later, in BeginProxyingToNewRouter. Its limits mirror the new router's outward
  // edge: length_to here equals p, which the new router uses as length_from, and length_from here
  // equals the outbound length, which the new router uses as length_to.
  inward_edge_ = std::make_unique<RouteEdge>();
  inward_edge_->BeginPrimaryLinkDecay();
  inward_edge_->set_length_to_decaying_link(p);
  inward_edge_->set_length_from_decaying_link(
      outbound_parcels_.GetCurrentSequenceLength());
  return true;
}

void Router::SerializeAsProxy(NodeLink& node_link, RouterDescriptor& descriptor,
                              bool initiate_bypass) {
  // Only one sublink is needed, because the new router talks only to this proxy.
  const SublinkId s = node_link.memory()->AllocateSublinkIds(1);
  Ref<RouterLink> to_unlock;
  {
    RouterLock lock(mutex_);
    descriptor.new_sublink = s;
    // Clearing the fragment and the bypass flag matters: Deserialize rejects a non-bypassed
    // descriptor that still names a link-state fragment.
    descriptor.new_link_state_fragment = FragmentDescriptor();
    descriptor.flags &= ~RouterDescriptor::kProxyAlreadyBypassed;
    descriptor.next_outgoing_sequence_number =
        outbound_parcels_.GetCurrentSequenceLength();
    descriptor.next_incoming_sequence_number =
        inbound_parcels_.current_sequence_number();
    inward_edge_ = std::make_unique<RouteEdge>();
    // Once the peer is closed and its final length is known, the inward link only has to carry
    // parcels up to that length, so it decays at once with both limits fixed.
    if (peer_closed_seen_ && inbound_parcels_.final_length_known()) {
      descriptor.flags |= RouterDescriptor::kPeerClosed;
      descriptor.closed_peer_sequence_length =
          inbound_parcels_.final_sequence_length();
      inward_edge_->BeginPrimaryLinkDecay();
      inward_edge_->set_length_to_decaying_link(
          inbound_parcels_.final_sequence_length());
      inward_edge_->set_length_from_decaying_link(
          outbound_parcels_.current_sequence_number());
    } else if (initiate_bypass && outward_edge_.primary_link()) {
      RouterLink* outward = outward_edge_.primary_link().get();
      if (RemoteRouterLink* remote = AsRemote(outward)) {
        descriptor.proxy_peer_node_name = remote->node_link()->remote_name();
        descriptor.proxy_peer_sublink = remote->sublink();
        inward_edge_->BeginPrimaryLinkDecay();
        outward_edge_.BeginPrimaryLinkDecay();
      } else {
        // A local outward peer cannot be bypassed from here. The bypass lock taken by the caller
        // is released once this router's mutex is dropped.
        to_unlock = outward_edge_.primary_link();
      }
    }
    // The new router reaches this proxy through sublink s as its peripheral outward link.
    node_link.AddRemoteRouterLink(s, {}, LinkType::kPeripheralInward,
                                  LinkSide::kA, WrapRefCounted(this));
  }
  if (to_unlock) to_unlock->UnlockLink();
}

// Runs once the descriptor has been sent. It installs the links that were created during
// serialization, or tears the route down if they have vanished. In the bypassed case the local
// peer, which has had no outward link since serialization and has been queuing parcels, finally
// gets the new central link.
void Router::BeginProxyingToNewRouter(NodeLink& node_link,
                                      const RouterDescriptor& descriptor) {
  const bool bypassed =
      descriptor.flags & RouterDescriptor::kProxyAlreadyBypassed;
  Ref<RouterLink> new_link;
  Ref<RouterLink> decaying_link;
  if (auto sublink = node_link.GetSublink(descriptor.new_sublink)) {
    new_link = sublink->router_link;
  }
  if (bypassed) {
    if (auto sublink = node_link.GetSublink(descriptor.new_decaying_sublink)) {
      decaying_link = sublink->router_link;
    }
  }
  // The sublink can disappear, for example if the node link dropped it, so the inward side is
  // treated as disconnected.
  if (!new_link) {
    AcceptRouteDisconnectedFrom(LinkType::kPeripheralInward);
    Flush(FlushBehavior::kForceBypassAttempt);
    return;
  }

  Ref<Router> peer;
  Ref<RouterLink> old_outward;
  bool ok = false;
  if (bypassed) {
    {
      RouterLock lock(mutex_);
      // The outward link was released from the peer in SerializeWithLocalPeerBypass, not from this
      // router. Here this router's own link to that peer is removed; the peer is found through
      // that link.
      old_outward = outward_edge_.ReleasePrimaryLink();
      peer = old_outward ? old_outward->GetLocalPeer() : nullptr;
      // Every condition must hold to commit; otherwise the failure path below disconnects
      // everything that was set up.
      if (peer && decaying_link && !disconnected_ && inward_edge_) {
        inward_edge_->SetPrimaryLink(decaying_link);
        ok = true;
      }
    }
    if (ok) {
      // Both flushes run after the lock is gone so that each router can forward the parcels it
      // queued meanwhile.
      if (old_outward) old_outward->Deactivate();
      peer->SetOutwardLink(new_link);
      Flush(FlushBehavior::kForceBypassAttempt);
      peer->Flush(FlushBehavior::kForceBypassAttempt);
      return;
    }
  } else {
    {
      RouterLock lock(mutex_);
      // A router whose outbound sequence is already final, or that is disconnected, does not start
      // proxying.
      if (!outbound_parcels_.final_length_known() && !disconnected_ &&
          inward_edge_) {
        inward_edge_->SetPrimaryLink(new_link);
        const Ref<RouterLink>& outward = outward_edge_.primary_link();
        // The outward link is marked stable only when neither edge is in the middle of a decay.
        if (outward && !outward_edge_.is_decaying() &&
            !inward_edge_->is_decaying()) {
          outward->MarkSideStable();
        }
        ok = true;
      }
    }
    if (ok) {
      Flush(FlushBehavior::kForceBypassAttempt);
      return;
    }
  }
  // On failure, each link that was set up tells its far side the route is gone, so the new router
  // does not wait forever, and then stops being used.
  for (Ref<RouterLink>* link : {&new_link, &decaying_link}) {
    if (!*link) continue;
    (*link)->SendRouteDisconnected();
    (*link)->Deactivate();
  }
  if (old_outward) old_outward->Deactivate();
  Flush(FlushBehavior::kForceBypassAttempt);
  if (peer) {
    // The peer lost its outward link during serialization, so it is told its central side is
    // disconnected.
    peer->AcceptRouteDisconnectedFrom(LinkType::kCentral);
    peer->Flush(FlushBehavior::kForceBypassAttempt);
  }
}

// static
Ref<Router> Router::Deserialize(const RouterDescriptor& descriptor,
                                NodeLink& node_link, SublinkId carrier) {
  // Checks that the descriptor is consistent before anything is built: the new sublink must differ
  // from the carrier's, and a bypassed descriptor needs a distinct decaying sublink and a
  // resolvable link state. Any mismatch returns null.
  if (descriptor.new_sublink == carrier) return nullptr;
  const bool bypassed =
      descriptor.flags & RouterDescriptor::kProxyAlreadyBypassed;
  FragmentRef<RouterLinkState> state;
  if (bypassed) {
    if (descriptor.new_decaying_sublink == descriptor.new_sublink ||
        descriptor.new_decaying_sublink == carrier) {
      return nullptr;
    }
    state = node_link.memory()->GetRouterLinkStateRef(
        descriptor.new_link_state_fragment);
    if (state.is_null()) return nullptr;
  } else if (!descriptor.new_link_state_fragment.is_null()) {
    return nullptr;
  }

  Ref<Router> router = MakeRefCounted<Router>();
  bool bound = true;
  {
    RouterLock lock(router->mutex_);
    // Both sequences continue from where the serialized router left off.
    router->outbound_parcels_.ResetInitialSequenceNumber(
        descriptor.next_outgoing_sequence_number);
    router->inbound_parcels_.ResetInitialSequenceNumber(
        descriptor.next_incoming_sequence_number);
    if (descriptor.flags & RouterDescriptor::kPeerClosed) {
      router->peer_closed_seen_ = true;
      // A final length the inbound sequence rejects invalidates the whole descriptor.
      if (!router->inbound_parcels_.SetFinalSequenceLength(
              descriptor.closed_peer_sequence_length)) {
        return nullptr;
      }
      // If every parcel up to the final length has already been consumed, the portal is reported
      // dead right away.
      if (router->inbound_parcels_.IsSequenceFullyConsumed()) {
        router->status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
      }
    }
    if (bypassed) {
      // The decaying link is installed as primary first, so that BeginPrimaryLinkDecay moves it
      // into the decaying slot; the central link then becomes the primary. The reverse order would
      // leave the central link decaying.
      Ref<RemoteRouterLink> decaying = node_link.AddRemoteRouterLink(
          descriptor.new_decaying_sublink, {}, LinkType::kPeripheralOutward,
          LinkSide::kB, router);
      if (!decaying) return nullptr;
      router->outward_edge_.SetPrimaryLink(decaying);
      router->outward_edge_.BeginPrimaryLinkDecay();
      router->outward_edge_.set_length_to_decaying_link(
          descriptor.next_outgoing_sequence_number);
      // Zero is read as "not given" and falls back to the incoming start; this matches the proxy
      // side, which set its inward limit to p.
      router->outward_edge_.set_length_from_decaying_link(
          descriptor.decaying_incoming_sequence_length != 0
              ? descriptor.decaying_incoming_sequence_length
              : descriptor.next_incoming_sequence_number);
      Ref<RemoteRouterLink> link = node_link.AddRemoteRouterLink(
          descriptor.new_sublink, std::move(state), LinkType::kCentral,
          LinkSide::kB, router);
      if (!link) {
        // Removes the decaying link that was already registered, so no sublink points at the
        // discarded router.
        node_link.RemoveRemoteRouterLink(descriptor.new_decaying_sublink);
        return nullptr;
      }
      router->outward_edge_.SetPrimaryLink(link);
    } else {
      Ref<RemoteRouterLink> link = node_link.AddRemoteRouterLink(
          descriptor.new_sublink, {}, LinkType::kPeripheralOutward,
          LinkSide::kB, router);
      if (link) {
        router->outward_edge_.SetPrimaryLink(link);
      } else {
        // The router is still returned, but its route is disconnected once the lock is released.
        bound = false;
      }
    }
  }
  // Parcels that arrived for these sublinks before the router existed are delivered now, outside
  // the router's lock.
  node_link.DeliverParcelsAwaitingSublink(descriptor.new_sublink);
  if (bypassed) {
    node_link.DeliverParcelsAwaitingSublink(descriptor.new_decaying_sublink);
  }
  if (!bound) {
    router->AcceptRouteDisconnectedFrom(LinkType::kPeripheralOutward);
  } else if (descriptor.proxy_peer_node_name.is_valid()) {
    Ref<RouterLink> outward = router->outward_link_for_testing();
    if (outward) {
      router->BypassPeer(*outward, descriptor.proxy_peer_node_name,
                         descriptor.proxy_peer_sublink);
    }
  }
  router->Flush(FlushBehavior::kForceBypassAttempt);
  return router;
}

// Replaces this router's outward link to a proxy with a direct link to the target the proxy names.
// It returns true when there is nothing to do because no outward link remains. It returns false
// when the request did not come through the current outward link.
bool Router::BypassPeer(RouterLink& requestor, const NodeName& target_node,
                        SublinkId target_sublink) {
  {
    RouterLock lock(mutex_);
    const Ref<RouterLink>& outward = outward_edge_.primary_link();
    if (!outward) return true;
    if (outward.get() != &requestor) return false;
  }
  RemoteRouterLink* remote = AsRemote(&requestor);
  if (!remote) return false;
  const Ref<NodeLink>& from = remote->node_link();
  // A target on this very node is another local router, which needs no new node link.
  if (target_node == from->local_name()) {
    return BypassPeerWithNewLocalLink(requestor, target_sublink);
  }
  Ref<Node> node = from->node();
  Ref<RouterLink> requestor_ref = WrapRefCounted(&requestor);
  // An existing node link is reused; otherwise one is established, and the bypass continues in the
  // callback.
  if (Ref<NodeLink> link = node->GetLink(target_node)) {
    FragmentRef<RouterLinkState> state =
        link->memory()->TryAllocateRouterLinkState();
    return BypassPeerWithNewRemoteLink(std::move(requestor_ref), link,
                                       target_sublink, std::move(state));
  }
  Ref<Router> self = WrapRefCounted(this);
  node->EstablishLink(
      target_node, [self, requestor_ref, target_sublink](Ref<NodeLink> link) {
        // If the target node cannot be reached, this router's outward side is treated as
        // disconnected.
        if (!link) {
          self->AcceptRouteDisconnectedFrom(LinkType::kPeripheralOutward);
          return;
        }
        FragmentRef<RouterLinkState> state =
            link->memory()->TryAllocateRouterLinkState();
        self->BypassPeerWithNewRemoteLink(requestor_ref, link, target_sublink,
                                          std::move(state));
      });
  return true;
}

bool Router::BypassPeerWithNewRemoteLink(
    Ref<RouterLink> requestor, Ref<NodeLink> node_link,
    SublinkId target_sublink, FragmentRef<RouterLinkState> link_state) {
  // Without a link state, one is allocated asynchronously and the call repeats with it; the
  // captured references keep the router, link and node link alive until then.
  if (link_state.is_null()) {
    Ref<Router> self = WrapRefCounted(this);
    node_link->memory()->AllocateRouterLinkState(
        [self, requestor, node_link,
         target_sublink](FragmentRef<RouterLinkState> state) {
          // A memory that cannot grow will not give a state on a retry
          // either: the route falls back to disconnection.
          if (state.is_null()) {
            self->AcceptRouteDisconnectedFrom(LinkType::kCentral);
            return;
          }
          self->BypassPeerWithNewRemoteLink(requestor, node_link,
                                            target_sublink, std::move(state));
        });
    return true;
  }
  RemoteRouterLink* proxy_link = AsRemote(requestor.get());
  if (!proxy_link) return false;
  // The sublink id is taken before locking, so the allocator is not called under the router's
  // mutex.
  const SublinkId n = node_link->memory()->AllocateSublinkIds(1);
  SequenceNumber length_to;
  Ref<RemoteRouterLink> new_link;
  FragmentRef<RouterLinkState> shared;
  {
    RouterLock lock(mutex_);
    // A router that has lost its outward link or been disconnected has nothing to bypass, and that
    // counts as handled. An edge that is already decaying means another bypass is under way, which
    // is rejected.
    if (!outward_edge_.primary_link() || disconnected_) return true;
    if (outward_edge_.is_decaying()) return false;
    // Parcels below length_to keep going through the proxy; the peer uses this value as its
    // inbound length from the proxy.
    length_to = outbound_parcels_.current_sequence_number();
    outward_edge_.BeginPrimaryLinkDecay();
    outward_edge_.set_length_to_decaying_link(length_to);
    if (link_state.is_addressable()) {
      shared = ShareLinkState(*node_link->memory(), link_state);
    }
    const FragmentDescriptor descriptor = link_state.fragment().descriptor();
    new_link = node_link->AddRemoteRouterLink(n, std::move(link_state),
                                              LinkType::kCentral, LinkSide::kA,
                                              WrapRefCounted(this));
    // A state that is not addressable yet travels as a pending descriptor instead of a counted
    // second reference.
    if (!shared.is_addressable()) {
      shared =
          FragmentRef<RouterLinkState>(nullptr, Fragment::Pending(descriptor));
    }
  }
  if (!new_link) {
    shared.reset();
    AcceptRouteDisconnectedFrom(LinkType::kCentral);
    return true;
  }
  // Asks the target node to accept link n in place of its link to the proxy, naming the proxy's
  // node so that the target can check the proxy's bypass lock.
  node_link->AcceptBypassLink(proxy_link->node_link()->remote_name(),
                              target_sublink, length_to, n, std::move(shared));
  SetOutwardLink(new_link);
  return true;
}

// Bypasses a proxy whose peer lives on this node. Both routers switch to a new pair of local
// links, and the peer's old link tells the proxy where to stop.
bool Router::BypassPeerWithNewLocalLink(RouterLink& requestor,
                                        SublinkId target_sublink) {
  RemoteRouterLink* remote = AsRemote(&requestor);
  if (!remote) return false;
  Ref<Router> target = remote->node_link()->GetRouter(target_sublink);
  // The target router is gone, so the outward side is treated as disconnected.
  if (!target) {
    AcceptRouteDisconnectedFrom(LinkType::kPeripheralOutward);
    return true;
  }
  if (target.get() == this) return false;
  Router& y = *target;
  Ref<RouterLink> y_old_link;
  SequenceNumber q_base;
  SequenceNumber y_base;
  {
    MultiLock lock({&mutex_, &y.mutex_});
    mutex_.AssertHeld();
    y.mutex_.AssertHeld();
    // Either router being disconnected or without an outward link ends the attempt quietly; a
    // decay already under way on either side is refused.
    if (!outward_edge_.primary_link() || !y.outward_edge_.primary_link() ||
        disconnected_ || y.disconnected_) {
      return true;
    }
    if (outward_edge_.is_decaying() || y.outward_edge_.is_decaying()) {
      return false;
    }
    // The limits are crossed between the two edges. If this router has sent 10 parcels and y has
    // sent 7, this edge decays with to=10 and from=7, and y's with to=7 and from=10.
    q_base = outbound_parcels_.current_sequence_number();
    y_base = y.outbound_parcels_.current_sequence_number();
    outward_edge_.BeginPrimaryLinkDecay();
    outward_edge_.set_length_to_decaying_link(q_base);
    outward_edge_.set_length_from_decaying_link(y_base);
    y.outward_edge_.BeginPrimaryLinkDecay();
    y.outward_edge_.set_length_to_decaying_link(y_base);
    y.outward_edge_.set_length_from_decaying_link(q_base);
    // After BeginPrimaryLinkDecay, y's former link to the proxy is its decaying link; it is kept
    // to send the stop.
    y_old_link = WrapRefCounted(y.outward_edge_.decaying_link());
    auto [a, b] = LocalRouterLink::CreatePair(LinkType::kCentral,
                                              WrapRefCounted(this), target,
                                              /*initially_stable=*/false);
    outward_edge_.SetPrimaryLink(std::move(a));
    y.outward_edge_.SetPrimaryLink(std::move(b));
  }
  // The proxy learns both limits: what it should still pass towards y and what it should still
  // pass away from y.
  y_old_link->StopProxying(y_base, q_base);
  Flush();
  y.Flush();
  return true;
}

// Runs on the proxy's peer when a router that bypassed the proxy offers it a direct link. It
// switches to that link and tells the proxy the limits of what it still has to forward. q is how
// much the bypassing router still sends through the proxy.
bool Router::AcceptBypassLink(NodeLink& node_link, SublinkId new_sublink,
                              FragmentRef<RouterLinkState> link_state,
                              SequenceNumber inbound_length_from_proxy) {
  const SequenceNumber q = inbound_length_from_proxy;
  Ref<RouterLink> old_link;
  Ref<RemoteRouterLink> new_link;
  SequenceNumber p;
  {
    RouterLock lock(mutex_);
    if (disconnected_) return false;
    old_link = outward_edge_.primary_link();
    RemoteRouterLink* remote = AsRemote(old_link.get());
    if (!remote) return false;
    // A request over another node link is accepted only if the proxy's link was locked for bypass
    // in favour of that node.
    if (remote->node_link().get() != &node_link &&
        !remote->CanNodeRequestBypass(node_link.remote_name())) {
      return false;
    }
    p = outbound_parcels_.current_sequence_number();
    // This fails when a decay is already under way, so a duplicate request is refused.
    if (!outward_edge_.BeginPrimaryLinkDecay()) return false;
    new_link = node_link.AddRemoteRouterLink(new_sublink, std::move(link_state),
                                             LinkType::kCentral, LinkSide::kB,
                                             WrapRefCounted(this));
    if (new_link) {
      outward_edge_.set_length_to_decaying_link(p);
      outward_edge_.set_length_from_decaying_link(q);
      outward_edge_.SetPrimaryLink(new_link);
    }
  }
  if (!new_link) {
    AcceptRouteDisconnectedFrom(LinkType::kCentral);
    return true;
  }
  // If the proxy sits on the same node link as the new link, the old link tells the proxy to stop
  // forwarding to its local peer. Otherwise the proxy receives both limits, and the bypassing
  // router learns p through the new link.
  if (AsRemote(old_link.get())->node_link().get() == &node_link) {
    old_link->StopProxyingToLocalPeer(p);
  } else {
    old_link->StopProxying(p, q);
    new_link->ProxyWillStop(p);
  }
  Flush();
  return true;
}

// Runs on a proxy once its peers have agreed on the limits. It records them on both decaying edges
// so that the proxy can finish forwarding and let both links go. Each length is the to-limit on
// one edge and the from-limit on the other, because what the proxy receives on one side it passes
// out of the other.
bool Router::StopProxying(SequenceNumber inbound_length,
                          SequenceNumber outbound_length) {
  Ref<Router> bridge_peer;
  {
    RouterLock lock(mutex_);
    if (bridge_) bridge_peer = bridge_->GetDecayingLocalPeer();
  }
  // A bridged proxy must set the limits on both bridge routers at once.
  if (bridge_peer) {
    return StopProxyingWithBridge(*bridge_peer, inbound_length,
                                  outbound_length);
  }
  {
    RouterLock lock(mutex_);
    if (!outward_edge_.is_decaying() || bridge_) return false;
    if (!inward_edge_ || !inward_edge_->is_decaying()) return false;
    // Limits that are already set mean a stop has already been applied, so a duplicate stop is
    // refused.
    if (inward_edge_->has_length_to_decaying_link() ||
        inward_edge_->has_length_from_decaying_link() ||
        outward_edge_.has_length_to_decaying_link() ||
        outward_edge_.has_length_from_decaying_link()) {
      return false;
    }
    inward_edge_->set_length_to_decaying_link(inbound_length);
    inward_edge_->set_length_from_decaying_link(outbound_length);
    outward_edge_.set_length_to_decaying_link(outbound_length);
    outward_edge_.set_length_from_decaying_link(inbound_length);
  }
  Flush();
  return true;
}

// Like StopProxying, but for a bridge: both bridge edges and both outward edges must be decaying
// with no limits yet. The limits are written in mirror image on the two routers, so that every
// parcel that crosses the bridge is accounted for.
bool Router::StopProxyingWithBridge(Router& other,
                                    SequenceNumber inbound_length,
                                    SequenceNumber outbound_length) {
  if (&other == this) return false;
  {
    MultiLock lock({&mutex_, &other.mutex_});
    mutex_.AssertHeld();
    other.mutex_.AssertHeld();
    auto undecided = [](const RouteEdge* edge) {
      return edge && edge->is_decaying() &&
             !edge->has_length_to_decaying_link() &&
             !edge->has_length_from_decaying_link();
    };
    // Also requires that this bridge still leads to other; a relinked bridge makes the stop
    // inapplicable.
    if (!undecided(bridge_.get()) || !undecided(other.bridge_.get()) ||
        !undecided(&outward_edge_) || !undecided(&other.outward_edge_) ||
        bridge_->GetDecayingLocalPeer().get() != &other) {
      return false;
    }
    bridge_->set_length_to_decaying_link(inbound_length);
    bridge_->set_length_from_decaying_link(outbound_length);
    outward_edge_.set_length_to_decaying_link(outbound_length);
    outward_edge_.set_length_from_decaying_link(inbound_length);
    other.bridge_->set_length_to_decaying_link(outbound_length);
    other.bridge_->set_length_from_decaying_link(inbound_length);
    other.outward_edge_.set_length_to_decaying_link(inbound_length);
    other.outward_edge_.set_length_from_decaying_link(outbound_length);
  }
  Flush();
  other.Flush();
  return true;
}

// If the outward edge is not decaying, the notice counts as handled only when the router has
// already been disconnected. A from-limit that is already set refuses a duplicate notice.
bool Router::NotifyProxyWillStop(SequenceNumber inbound_length) {
  {
    RouterLock lock(mutex_);
    if (!outward_edge_.is_decaying()) return disconnected_;
    if (outward_edge_.has_length_from_decaying_link()) return false;
    outward_edge_.set_length_from_decaying_link(inbound_length);
  }
  Flush();
  return true;
}

// Runs on a proxy whose local outward peer has been bypassed by a router on another node. Only the
// peer's parcels already heading through this proxy remain, and outbound_length bounds them on all
// three edges they touch.
bool Router::StopProxyingToLocalPeer(SequenceNumber outbound_length) {
  Ref<Router> peer;
  Ref<Router> bridge_peer;
  {
    RouterLock lock(mutex_);
    if (bridge_) {
      bridge_peer = bridge_->GetDecayingLocalPeer();
      // A bridge whose decaying side is no longer a local peer cannot take this stop.
      if (!bridge_peer) return false;
    } else {
      peer = outward_edge_.GetDecayingLocalPeer();
    }
  }
  if (bridge_peer) {
    return StopProxyingToLocalPeerWithBridge(std::move(bridge_peer),
                                             outbound_length);
  }
  if (!peer || peer.get() == this) return false;
  {
    MultiLock lock({&mutex_, &peer->mutex_});
    mutex_.AssertHeld();
    peer->mutex_.AssertHeld();
    RouteEdge& peer_edge = peer->outward_edge_;
    // The peer must still be decaying towards this router, and none of the three limits may be set
    // yet; otherwise the stop is stale or a duplicate.
    if (!peer_edge.is_decaying() ||
        peer_edge.GetDecayingLocalPeer().get() != this || !inward_edge_ ||
        !inward_edge_->is_decaying() ||
        peer_edge.has_length_from_decaying_link() ||
        outward_edge_.has_length_to_decaying_link() ||
        inward_edge_->has_length_from_decaying_link()) {
      return false;
    }
    peer_edge.set_length_from_decaying_link(outbound_length);
    outward_edge_.set_length_to_decaying_link(outbound_length);
    inward_edge_->set_length_from_decaying_link(outbound_length);
  }
  Flush();
  peer->Flush();
  return true;
}

// The far end of a bridge whose other router handed its local outward peer
// a link to this router's outward peer: parcels already sent towards this
// router still pass over the bridge to that local peer.
bool Router::StopProxyingToLocalPeerWithBridge(Ref<Router> bridge_peer,
                                               SequenceNumber outbound_length) {
  Router& f = *bridge_peer;
  if (&f == this) return false;
  Ref<Router> e;
  {
    RouterLock lock(f.mutex_);
    e = f.outward_edge_.GetDecayingLocalPeer();
  }
  // f's decaying local peer must be a third, distinct router; otherwise the three-way lock and the
  // checks below make no sense.
  if (!e || e.get() == this || e.get() == &f) return false;
  {
    MultiLock lock({&mutex_, &f.mutex_, &e->mutex_});
    mutex_.AssertHeld();
    f.mutex_.AssertHeld();
    e->mutex_.AssertHeld();
    RouteEdge& e_edge = e->outward_edge_;
    // All five edges on the path from e through f, across the bridge and out of this router must
    // be decaying with the relevant limit unset.
    if (!bridge_ || !bridge_->is_decaying() || !f.bridge_ ||
        !f.bridge_->is_decaying() || !outward_edge_.is_decaying() ||
        !f.outward_edge_.is_decaying() || !e_edge.is_decaying() ||
        f.outward_edge_.GetDecayingLocalPeer() != e ||
        e_edge.has_length_from_decaying_link() ||
        outward_edge_.has_length_from_decaying_link() ||
        bridge_->has_length_to_decaying_link() ||
        f.outward_edge_.has_length_to_decaying_link() ||
        f.bridge_->has_length_from_decaying_link()) {
      return false;
    }
    // The same length bounds e's remaining parcels at each hop: out of e, into f's side, across
    // the bridge and out of this router.
    e_edge.set_length_from_decaying_link(outbound_length);
    outward_edge_.set_length_from_decaying_link(outbound_length);
    bridge_->set_length_to_decaying_link(outbound_length);
    f.outward_edge_.set_length_to_decaying_link(outbound_length);
    f.bridge_->set_length_from_decaying_link(outbound_length);
  }
  Flush();
  e->Flush();
  f.Flush();
  return true;
}

// Starts removing this router from the route when both edges are settled and the inward link is
// remote. Locking the outward link for the inward node reserves the bypass. A local outward peer
// is relinked directly; a remote one is asked, through the inward link, to link to the outward
// peer.
bool Router::MaybeStartSelfBypass() {
  Ref<RouterLink> inward;
  Ref<RouterLink> outward;
  {
    RouterLock lock(mutex_);
    if (!inward_edge_ || !inward_edge_->primary_link() ||
        inward_edge_->is_decaying() || !outward_edge_.primary_link()) {
      return false;
    }
    inward = inward_edge_->primary_link();
    outward = outward_edge_.primary_link();
  }
  RemoteRouterLink* inward_remote = AsRemote(inward.get());
  if (!inward_remote) return false;
  const NodeName inward_node = inward_remote->node_link()->remote_name();
  if (!outward->TryLockForBypass(inward_node)) return false;

  if (Ref<Router> peer = outward->GetLocalPeer()) {
    FragmentRef<RouterLinkState> state =
        inward_remote->node_link()->memory()->TryAllocateRouterLinkState();
    // The state is allocated from the inward node link's memory because the new link runs over
    // that node link.
    return StartSelfBypassToLocalPeer(std::move(peer), inward,
                                      std::move(state));
  }
  RemoteRouterLink* outward_remote = AsRemote(outward.get());
  if (!outward_remote) return false;
  {
    RouterLock lock(mutex_);
    // The edges are checked again because they could have changed while no lock was held.
    if (!inward_edge_ || inward_edge_->primary_link() != inward ||
        outward_edge_.primary_link() != outward) {
      return false;
    }
    outward_edge_.BeginPrimaryLinkDecay();
    inward_edge_->BeginPrimaryLinkDecay();
  }
  // Both edges decay without limits; those arrive later through StopProxying.
  inward->BypassPeer(outward_remote->node_link()->remote_name(),
                     outward_remote->sublink());
  return true;
}

// Gives this proxy's local outward peer y a direct link to the router behind the inward link, and
// tells that router where the proxy's forwarding ends.
bool Router::StartSelfBypassToLocalPeer(
    Ref<Router> local_peer, Ref<RouterLink> inward_link,
    FragmentRef<RouterLinkState> link_state) {
  RemoteRouterLink* inward_remote = AsRemote(inward_link.get());
  if (!inward_remote) return false;
  Ref<NodeLink> node_link = inward_remote->node_link();
  // With no state, one is allocated asynchronously and the call repeats; a null result disconnects
  // the central side.
  if (link_state.is_null()) {
    Ref<Router> self = WrapRefCounted(this);
    node_link->memory()->AllocateRouterLinkState(
        [self, local_peer, inward_link](FragmentRef<RouterLinkState> state) {
          if (state.is_null()) {
            self->AcceptRouteDisconnectedFrom(LinkType::kCentral);
            return;
          }
          self->StartSelfBypassToLocalPeer(local_peer, inward_link,
                                           std::move(state));
        });
    return true;
  }
  const SublinkId n = node_link->memory()->AllocateSublinkIds(1);
  Router& y = *local_peer;
  SequenceNumber p;
  Ref<RemoteRouterLink> new_link;
  FragmentRef<RouterLinkState> shared;
  {
    MultiLock lock({&mutex_, &y.mutex_});
    mutex_.AssertHeld();
    y.mutex_.AssertHeld();
    if (!outward_edge_.primary_link() || !y.outward_edge_.primary_link() ||
        disconnected_ || y.disconnected_ || !inward_edge_ ||
        outward_edge_.is_decaying() || y.outward_edge_.is_decaying() ||
        inward_edge_->is_decaying()) {
      return false;
    }
    // p is y's current outbound sequence length: the first p parcels from y still go through this
    // proxy, and later ones use the new link. The same p limits y's outward edge, this router's
    // outward edge as a from-limit, and its inward edge as a to-limit.
    p = y.outbound_parcels_.current_sequence_number();
    y.outward_edge_.BeginPrimaryLinkDecay();
    y.outward_edge_.set_length_to_decaying_link(p);
    outward_edge_.BeginPrimaryLinkDecay();
    outward_edge_.set_length_from_decaying_link(p);
    inward_edge_->BeginPrimaryLinkDecay();
    inward_edge_->set_length_to_decaying_link(p);
    shared = ShareLinkState(*node_link->memory(), link_state);
    new_link = node_link->AddRemoteRouterLink(
        n, std::move(link_state), LinkType::kCentral, LinkSide::kA, local_peer);
  }
  if (!new_link) {
    shared.reset();
    AcceptRouteDisconnectedFrom(LinkType::kCentral);
    return false;
  }
  // The remote router receives the new sublink, its share of the state and p; y then sends on the
  // new link.
  inward_link->BypassPeerWithLink(n, std::move(shared), p);
  y.SetOutwardLink(new_link);
  return true;
}

// Tries to remove a bridge between this router and r2 by linking their outward peers to each
// other. The method picks the case by whether each outward peer is local or remote. Both links are
// locked for bypass first; every later failure that finds the route changed releases those locks.
void Router::MaybeStartBridgeBypass() {
  Ref<Router> second;
  {
    RouterLock lock(mutex_);
    if (!bridge_ || !bridge_->primary_link() || bridge_->is_decaying()) return;
    second = bridge_->GetLocalPeer();
  }
  if (!second || second.get() == this) return;
  Router& r2 = *second;
  Ref<RouterLink> link1;
  Ref<RouterLink> link2;
  {
    MultiLock lock({&mutex_, &r2.mutex_});
    mutex_.AssertHeld();
    r2.mutex_.AssertHeld();
    link1 = outward_edge_.primary_link();
    link2 = r2.outward_edge_.primary_link();
  }
  if (!link1 || !link2) return;
  Ref<Router> p1 = link1->GetLocalPeer();
  Ref<Router> p2 = link2->GetLocalPeer();
  RemoteRouterLink* remote1 = AsRemote(link1.get());
  RemoteRouterLink* remote2 = AsRemote(link2.get());
  // A link that is neither local nor remote cannot take part.
  if ((!p1 && !remote1) || (!p2 && !remote2)) return;
  // A local peer contributes an empty node name to the other link's bypass lock.
  const NodeName node1 =
      remote1 ? remote1->node_link()->remote_name() : NodeName();
  const NodeName node2 =
      remote2 ? remote2->node_link()->remote_name() : NodeName();
  if (!link1->TryLockForBypass(node2)) return;
  // The first lock is undone when the second cannot be taken, so neither link stays locked.
  if (!link2->TryLockForBypass(node1)) {
    link1->UnlockLink();
    return;
  }

  // A route that changed while nothing was locked stays as it is.
  auto unlock_links = [&] {
    link1->UnlockLink();
    link2->UnlockLink();
  };
  // Both peers are local, so all four routers are locked and p1 and p2 are linked directly.
  if (p1 && p2) {
    bool changed = false;
    {
      MultiLock lock({&mutex_, &r2.mutex_, &p1->mutex_, &p2->mutex_});
      mutex_.AssertHeld();
      r2.mutex_.AssertHeld();
      p1->mutex_.AssertHeld();
      p2->mutex_.AssertHeld();
      // Anything that moved since the unlocked reads leaves the route as it is.
      if (!bridge_ || !r2.bridge_ || bridge_->is_decaying() ||
          r2.bridge_->is_decaying() || outward_edge_.primary_link() != link1 ||
          r2.outward_edge_.primary_link() != link2 ||
          p1->outward_edge_.is_decaying() || p2->outward_edge_.is_decaying() ||
          !p1->outward_edge_.primary_link() ||
          !p2->outward_edge_.primary_link()) {
        changed = true;
      } else {
        const SequenceNumber a =
            p1->outbound_parcels_.current_sequence_number();
        const SequenceNumber b =
            p2->outbound_parcels_.current_sequence_number();
        auto decay = [](RouteEdge& edge, SequenceNumber to,
                        SequenceNumber from) {
          edge.BeginPrimaryLinkDecay();
          edge.set_length_to_decaying_link(to);
          edge.set_length_from_decaying_link(from);
        };
        // Every edge that carries p1's parcels towards p2 gets a as its to-limit and b as its
        // from-limit: p1's outward edge, this side of the bridge and r2's outward edge. The three
        // mirror edges get the reverse.
        decay(p1->outward_edge_, a, b);
        decay(r2.outward_edge_, a, b);
        decay(p2->outward_edge_, b, a);
        decay(outward_edge_, b, a);
        decay(*bridge_, a, b);
        decay(*r2.bridge_, b, a);
        auto [new_a, new_b] =
            LocalRouterLink::CreatePair(LinkType::kCentral, p1, p2,
                                        /*initially_stable=*/false);
        p1->outward_edge_.SetPrimaryLink(std::move(new_a));
        p2->outward_edge_.SetPrimaryLink(std::move(new_b));
      }
    }
    if (changed) {
      unlock_links();
      return;
    }
    Flush();
    r2.Flush();
    p1->Flush();
    p2->Flush();
    return;
  }
  if (p1) {
    // Only p1 is local: its new link must run over r2's remote node link, so the state comes from
    // that memory.
    StartBridgeBypassFromLocalPeer(
        remote2->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }
  if (p2) {
    // Only p2 is local: the roles swap, and r2 drives the bypass over this router's remote node
    // link.
    r2.StartBridgeBypassFromLocalPeer(
        remote1->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }
  bool changed = false;
  {
    MultiLock lock({&mutex_, &r2.mutex_});
    mutex_.AssertHeld();
    r2.mutex_.AssertHeld();
    // Both peers are remote: the four edges decay without limits, which the stop from the far peer
    // supplies later.
    if (!bridge_ || !r2.bridge_ || bridge_->is_decaying() ||
        r2.bridge_->is_decaying() || outward_edge_.primary_link() != link1 ||
        r2.outward_edge_.primary_link() != link2) {
      changed = true;
    } else {
      outward_edge_.BeginPrimaryLinkDecay();
      r2.outward_edge_.BeginPrimaryLinkDecay();
      bridge_->BeginPrimaryLinkDecay();
      r2.bridge_->BeginPrimaryLinkDecay();
    }
  }
  if (changed) {
    unlock_links();
    return;
  }
  // The second router's peer links to the first one's directly; the first
  // router learns the limits from the stop that peer then sends.
  link2->BypassPeer(node1, remote1->sublink());
}

// This side's outward peer p1 is local, while r2's outward link m is remote. p1 gets a direct link
// over m's node link, and the remote peer is told where forwarding through the bridge ends.
void Router::StartBridgeBypassFromLocalPeer(
    FragmentRef<RouterLinkState> link_state) {
  Ref<Router> p1;
  Ref<Router> r2;
  {
    RouterLock lock(mutex_);
    if (!bridge_ || !bridge_->primary_link() || bridge_->is_decaying()) return;
    r2 = bridge_->GetLocalPeer();
    p1 = outward_edge_.GetLocalPeer();
  }
  if (!p1 || !r2 || r2.get() == this || p1.get() == this) return;
  Ref<RouterLink> m;
  {
    RouterLock lock(r2->mutex_);
    m = r2->outward_edge_.primary_link();
  }
  RemoteRouterLink* m_remote = AsRemote(m.get());
  if (!m_remote) return;
  Ref<NodeLink> node_link = m_remote->node_link();
  // The retry captures only this router and recomputes p1, r2 and m, since they may change before
  // the allocation completes.
  if (link_state.is_null()) {
    Ref<Router> self = WrapRefCounted(this);
    node_link->memory()->AllocateRouterLinkState(
        [self](FragmentRef<RouterLinkState> state) {
          // Memory that cannot grow gives no state on a retry either.
          if (state.is_null()) {
            self->AcceptRouteDisconnectedFrom(LinkType::kCentral);
            return;
          }
          self->StartBridgeBypassFromLocalPeer(std::move(state));
        });
    return;
  }
  const SublinkId n = node_link->memory()->AllocateSublinkIds(1);
  SequenceNumber b;
  Ref<RemoteRouterLink> new_link;
  FragmentRef<RouterLinkState> shared;
  {
    MultiLock lock({&mutex_, &r2->mutex_, &p1->mutex_});
    mutex_.AssertHeld();
    r2->mutex_.AssertHeld();
    p1->mutex_.AssertHeld();
    // All three routers are checked again under their locks; a moved link or a decay already under
    // way drops the attempt.
    if (!bridge_ || !r2->bridge_ || bridge_->is_decaying() ||
        r2->bridge_->is_decaying() || r2->outward_edge_.primary_link() != m ||
        !outward_edge_.primary_link() || outward_edge_.is_decaying() ||
        !p1->outward_edge_.primary_link() || p1->outward_edge_.is_decaying()) {
      return;
    }
    // b bounds the parcels p1 has already sent through the bridge. It is the to-limit on each edge
    // from p1 towards the far peer and the from-limit on the edges facing back towards p1.
    b = p1->outbound_parcels_.current_sequence_number();
    p1->outward_edge_.BeginPrimaryLinkDecay();
    p1->outward_edge_.set_length_to_decaying_link(b);
    r2->outward_edge_.BeginPrimaryLinkDecay();
    r2->outward_edge_.set_length_to_decaying_link(b);
    bridge_->BeginPrimaryLinkDecay();
    bridge_->set_length_to_decaying_link(b);
    outward_edge_.BeginPrimaryLinkDecay();
    outward_edge_.set_length_from_decaying_link(b);
    r2->bridge_->BeginPrimaryLinkDecay();
    r2->bridge_->set_length_from_decaying_link(b);
    shared = ShareLinkState(*node_link->memory(), link_state);
    new_link = node_link->AddRemoteRouterLink(
        n, std::move(link_state), LinkType::kCentral, LinkSide::kA, p1);
  }
  if (!new_link) {
    shared.reset();
    AcceptRouteDisconnectedFrom(LinkType::kCentral);
    return;
  }
  // The remote peer receives the new sublink, its share of the state and b; p1 then sends on the
  // new link.
  m->BypassPeerWithLink(n, std::move(shared), b);
  p1->SetOutwardLink(new_link);
  Flush();
  r2->Flush();
  p1->Flush();
}

}  // namespace zavik
