/*
 * Carries a router link's operations to a router on another node as messages on one sublink of a
 * NodeLink. A central link's state is a RouterLinkState in the node link's shared memory. If the
 * peer names a fragment that is not yet mapped, SetLinkState waits for the buffer and retries.
 * Callbacks registered through WhenLinkStateReady queue in waiters_ until the state is stored.
 * SendParcel sorts a parcel's attached objects into routers, driver objects and subparcels. It
 * sends the subparcels first as parcels with the same sequence number, then the delivery message,
 * and only then makes each attached router proxy to its new remote twin. The lock, flush and
 * bypass checks work on the shared state's bits from this link's side.
 */
#include "zavik/remote_router_link.h"

#include "base/check.h"
#include "zavik/box.h"
#include "zavik/driver_transport.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/parcel.h"
#include "zavik/parcel_object.h"
#include "zavik/router.h"

namespace zavik {

using msg::kHandleTypeBoxedDriverObject;
using msg::kHandleTypeBoxedSubparcel;
using msg::kHandleTypePortal;
using msg::kHandleTypeRelayedBoxedDriverObject;

// static
Ref<RemoteRouterLink>
RemoteRouterLink::Create(Ref<NodeLink> node_link, SublinkId sublink,
                         FragmentRef<RouterLinkState> link_state, LinkType type,
                         LinkSide side) {
  auto link = Ref<RemoteRouterLink>::Adopt(
      new RemoteRouterLink(std::move(node_link), sublink, type, side));
  // Only a central link takes a link state, and other types drop the argument.
  if (type == LinkType::kCentral) link->SetLinkState(std::move(link_state));
  return link;
}

RemoteRouterLink::RemoteRouterLink(Ref<NodeLink> node_link, SublinkId sublink,
                                   LinkType type, LinkSide side)
    : node_link_(std::move(node_link)), sublink_(sublink), type_(type),
      side_(side) {}

RemoteRouterLink::~RemoteRouterLink() = default;

void RemoteRouterLink::SetLinkState(FragmentRef<RouterLinkState> state) {
  // Takes the waiting path only for a non-null fragment whose buffer is not mapped here yet.
  if (!state.is_null() && !state.is_addressable()) {
    const FragmentDescriptor descriptor = state.fragment().descriptor();
    // The pending reference only names the buffer; the resolved one is
    // taken afresh when it arrives.
    state.release();
    // The peer named the buffer: a wait the link may not hold, or a buffer
    // that turns out not to hold the state, is that peer's violation, and
    // without the state the route could never be bypassed or closed.
    Ref<RemoteRouterLink> self = WrapRefCounted(this);
    Ref<NodeLinkMemory> memory = node_link_->memory();
    const bool waiting = memory->WaitForBufferAsync(
        descriptor.buffer_id, [self, memory, descriptor] {
          FragmentRef<RouterLinkState> resolved =
              memory->GetRouterLinkStateRef(descriptor);
          if (!resolved.is_addressable()) {
            self->node_link_->OnPeerViolation();
            return;
          }
          // The resolved fragment is addressable, so this call takes the direct path below. The
          // flush then forces a bypass attempt that had to wait for the state.
          self->SetLinkState(std::move(resolved));
          if (Ref<Router> router =
                  self->node_link_->GetRouter(self->sublink_)) {
            router->Flush(Router::FlushBehavior::kForceBypassAttempt);
          }
        });
    // A buffer that cannot be waited for is treated like a bad fragment from the peer.
    if (!waiting) node_link_->OnPeerViolation();
    return;
  }
  // Waiters are swapped out under the lock and run after it is dropped, so a callback can reenter
  // this link without deadlocking on mutex_.
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    link_state_fragment_ = std::move(state);
    // The release store pairs with the acquire load in GetLinkState.
    link_state_.store(link_state_fragment_.get(), std::memory_order_release);
    state_known_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter();
  // A MarkSideStable call made before the state existed only set the flag, and it takes effect
  // here.
  if (must_mark_stable_.load()) MarkSideStable();
}

RouterLinkState* RemoteRouterLink::GetLinkState() const {
  return link_state_.load(std::memory_order_acquire);
}

void RemoteRouterLink::WhenLinkStateReady(std::function<void()> callback) {
  {
    // The check and the enqueue share mutex_ with SetLinkState's swap. A callback is therefore
    // either queued and run by SetLinkState, or runs here, and is never lost.
    std::lock_guard lock(mutex_);
    if (!state_known_) {
      waiters_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void RemoteRouterLink::AllocateParcelBuffer(size_t num_bytes,
                                            bool allow_partial, bool zero_fill,
                                            Parcel& parcel) {
  // Shared memory on this node link is tried first, so the data can travel by fragment descriptor
  // instead of being copied.
  if (parcel.AllocateDataFragment(num_bytes, allow_partial,
                                  node_link_->memory().get())) {
    return;
  }
  // Data that travels inline is written straight into the message that is
  // to carry it.
  parcel.AllocateDataInMessage(NewNodeMessage<msg::ParcelDelivery>(), num_bytes,
                               zero_fill);
}

void RemoteRouterLink::SendParcel(std::unique_ptr<Parcel> parcel) {
  const DriverTransport& transport = *node_link_->transport();
  std::vector<Ref<Router>> routers;
  std::vector<DriverObjectHolder> driver_objects;
  std::vector<Ref<ParcelObject>> subparcels;
  std::vector<uint32_t> handle_types;
  bool objects_travel_separately = false;

  // Null objects and kinds other than portals and boxes add nothing to the message.
  for (Ref<ApiObject>& object : parcel->objects_view()) {
    if (!object) continue;
    switch (object->kind()) {
    case ApiObject::kPortal:
      // The extra router reference keeps each router alive until it begins proxying after
      // transmission.
      routers.push_back(WrapRefCounted(static_cast<Router*>(object.get())));
      handle_types.push_back(kHandleTypePortal);
      break;
    case ApiObject::kBox: {
      auto* box = static_cast<BoxObject*>(object.get());
      if (DriverObjectHolder* holder = box->driver_object()) {
        // One driver object that cannot cross this transport sends all of the parcel's driver
        // objects in a separate message.
        if (!holder->CanTransmitOn(transport)) objects_travel_separately = true;
        driver_objects.push_back(std::move(*holder));
        handle_types.push_back(kHandleTypeBoxedDriverObject);
      } else if (ApplicationObject* app = box->application_object()) {
        // An application object that cannot be serialized, or whose serialization yields nothing,
        // ends the call without sending this parcel.
        if (!app->IsSerializable()) return;
        Ref<ParcelObject> subparcel =
            app->SerializeToParcel(node_link_->memory().get());
        if (!subparcel) return;
        app->Release();
        subparcels.push_back(std::move(subparcel));
        handle_types.push_back(kHandleTypeBoxedSubparcel);
      } else if (Ref<ParcelObject>* subparcel = box->subparcel()) {
        subparcels.push_back(std::move(*subparcel));
        handle_types.push_back(kHandleTypeBoxedSubparcel);
      }
      break;
    }
    default:
      break;
    }
  }
  if (objects_travel_separately) {
    for (uint32_t& type : handle_types) {
      if (type == kHandleTypeBoxedDriverObject) {
        type = kHandleTypeRelayedBoxedDriverObject;
      }
    }
  }

  // A top-level parcel counts itself plus each subparcel, so two boxed subparcels give 3. A parcel
  // that is itself a subparcel keeps its count, which must fit the 32-bit field.
  uint64_t num_subparcels = parcel->num_subparcels();
  if (parcel->subparcel_index() == 0) {
    num_subparcels = subparcels.size() + 1;
    CHECK(num_subparcels <= 0xFFFFFFFF);
  }
  if (num_subparcels > 1) {
    // Each subparcel is sent before the main parcel, with the parent's sequence number, the total
    // count, and index i + 1. Index 0 is reserved for the main parcel.
    for (size_t i = 0; i < subparcels.size(); ++i) {
      std::unique_ptr<Parcel> sub = subparcels[i]->TakeParcel();
      if (!sub) continue;
      sub->set_sequence_number(parcel->sequence_number());
      sub->set_num_subparcels(num_subparcels);
      sub->set_subparcel_index(i + 1);
      SendParcel(std::move(sub));
    }
  }

  std::unique_ptr<Message> message;
  uint32_t data_array = 0;
  // Data that AllocateParcelBuffer wrote into a message reuses that message, and data_array names
  // its byte array.
  if (parcel->has_data_message()) {
    message = parcel->TakeDataMessage(&data_array);
  } else {
    message = NewNodeMessage<msg::ParcelDelivery>();
  }
  auto params = message->params<msg::ParcelDelivery>();
  params.sublink = sublink_;
  params.sequence_number = parcel->sequence_number();
  params.num_subparcels = static_cast<uint32_t>(num_subparcels);
  params.subparcel_index = static_cast<uint32_t>(parcel->subparcel_index());
  // Data travels in one of three ways: the reused message's array, a fragment of this node link's
  // memory sent by descriptor and released from the parcel, or a fresh copy appended to the
  // message.
  if (data_array != 0) {
    params.parcel_data = data_array;
  } else if (parcel->has_data_fragment() &&
             parcel->data_fragment_memory() == node_link_->memory().get()) {
    params.parcel_fragment = parcel->data_fragment().descriptor();
    parcel->ReleaseDataFragment();
  } else {
    params.parcel_data = message->AppendByteArray(parcel->data_view());
  }
  params.handle_types = message->AllocateArray<uint32_t>(handle_types.size());
  for (size_t i = 0; i < handle_types.size(); ++i) {
    message->SetArrayElement(params.handle_types, i, handle_types[i]);
  }
  params.new_routers = message->AllocateArray<RouterDescriptor>(routers.size());
  // Descriptors are kept because BeginProxyingToNewRouter needs them after the message has gone.
  std::vector<RouterDescriptor> descriptors(routers.size());
  for (size_t i = 0; i < routers.size(); ++i) {
    RouterDescriptor& descriptor = descriptors[i];
    descriptor = RouterDescriptor();
    routers[i]->SerializeNewRouter(*node_link_, descriptor);
    message->SetArrayElement(params.new_routers, i, descriptor);
  }
  // The driver object message is transmitted before the delivery message.
  if (objects_travel_separately) {
    auto objects_message = NewNodeMessage<msg::ParcelDriverObjects>();
    auto objects_params = objects_message->params<msg::ParcelDriverObjects>();
    objects_params.sublink = sublink_;
    objects_params.sequence_number = parcel->sequence_number();
    objects_params.driver_objects =
        objects_message->AppendDriverObjects(driver_objects);
    objects_message->set_params(objects_params);
    node_link_->Transmit(*objects_message);
  } else {
    params.driver_objects = message->AppendDriverObjects(driver_objects);
  }
  message->set_params(params);
  node_link_->Transmit(*message);

  // Proxying starts only after the delivery message that describes the new routers has been
  // transmitted.
  for (size_t i = 0; i < routers.size(); ++i) {
    routers[i]->BeginProxyingToNewRouter(*node_link_, descriptors[i]);
  }
  // The objects travelled: let go of them without closing them, as
  // destroying a parcel would.
  parcel->SetObjects({});
}

void RemoteRouterLink::SendRouteClosure(SequenceNumber sequence_length) {
  // This and the senders below fill one message with this link's sublink and the call's values,
  // then transmit it on the node link.
  auto message = NewNodeMessage<msg::RouteClosure>();
  auto params = message->params<msg::RouteClosure>();
  params.sublink = sublink_;
  params.sequence_length = sequence_length;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::SendRouteDisconnected() {
  auto message = NewNodeMessage<msg::RouteDisconnection>();
  auto params = message->params<msg::RouteDisconnection>();
  params.sublink = sublink_;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::MarkSideStable() {
  // The flag is set first so that SetLinkState can still apply the mark if the state is not yet
  // known.
  must_mark_stable_.store(true);
  if (RouterLinkState* state = GetLinkState()) state->MarkSideStable(side_);
}

bool RemoteRouterLink::TryLockForBypass(const NodeName& source) {
  RouterLinkState* state = GetLinkState();
  // The source is recorded only after this side wins the lock. The fence orders that write before
  // this thread's later writes.
  if (!state || !state->TryLock(side_)) return false;
  state->allowed_bypass_request_source = source;
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

bool RemoteRouterLink::TryLockForClosure() {
  RouterLinkState* state = GetLinkState();
  return state && state->TryLock(side_);
}

void RemoteRouterLink::UnlockLink() {
  if (RouterLinkState* state = GetLinkState()) state->Unlock(side_);
}

bool RemoteRouterLink::FlushOtherSideIfWaiting() {
  RouterLinkState* state = GetLinkState();
  // Only a waiting bit that this call actually cleared leads to a RouterFlush, so one wait yields
  // at most one flush.
  if (!state || !state->ResetWaitingBit(Opposite(side_))) return false;
  auto message = NewNodeMessage<msg::RouterFlush>();
  auto params = message->params<msg::RouterFlush>();
  params.sublink = sublink_;
  message->set_params(params);
  node_link_->Transmit(*message);
  return true;
}

bool RemoteRouterLink::CanNodeRequestBypass(const NodeName& source) {
  RouterLinkState* state = GetLinkState();
  if (!state) return false;
  const uint32_t status = state->status.load(std::memory_order_acquire);
  const uint32_t other_lock = RouterLinkState::LockBit(Opposite(side_));
  // A bypass request is honoured only while the other side holds the lock and names this source,
  // as recorded by its TryLockForBypass.
  return (status & other_lock) &&
         state->allowed_bypass_request_source == source;
}

void RemoteRouterLink::BypassPeer(const NodeName& target_node,
                                  SublinkId target_sublink) {
  auto message = NewNodeMessage<msg::BypassPeer>();
  auto params = message->params<msg::BypassPeer>();
  params.sublink = sublink_;
  params.reserved0 = 0;
  params.bypass_target_node = target_node;
  params.bypass_target_sublink = target_sublink;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::StopProxying(SequenceNumber inbound_length,
                                    SequenceNumber outbound_length) {
  auto message = NewNodeMessage<msg::ProxyStop>();
  auto params = message->params<msg::ProxyStop>();
  params.sublink = sublink_;
  params.proxy_inbound_sequence_length = inbound_length;
  params.proxy_outbound_sequence_length = outbound_length;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::ProxyWillStop(SequenceNumber inbound_length) {
  auto message = NewNodeMessage<msg::ProxyStopping>();
  auto params = message->params<msg::ProxyStopping>();
  params.sublink = sublink_;
  params.inbound_sequence_length = inbound_length;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::BypassPeerWithLink(
    SublinkId new_sublink, FragmentRef<RouterLinkState> new_link_state,
    SequenceNumber inbound_length) {
  auto message = NewNodeMessage<msg::BypassPeerWithNewLink>();
  auto params = message->params<msg::BypassPeerWithNewLink>();
  params.sublink = sublink_;
  params.new_sublink = new_sublink;
  params.new_link_state_fragment = new_link_state.fragment().descriptor();
  params.inbound_sequence_length = inbound_length;
  message->set_params(params);
  node_link_->Transmit(*message);
  // The reference travels with the message.
  new_link_state.release();
}

void RemoteRouterLink::StopProxyingToLocalPeer(SequenceNumber outbound_length) {
  auto message = NewNodeMessage<msg::LocalPeerProxyStop>();
  auto params = message->params<msg::LocalPeerProxyStop>();
  params.sublink = sublink_;
  params.outbound_sequence_length = outbound_length;
  message->set_params(params);
  node_link_->Transmit(*message);
}

void RemoteRouterLink::Deactivate() {
  // Removes this link from the node link's table for its sublink.
  node_link_->RemoveRemoteRouterLink(sublink_);
}

std::string RemoteRouterLink::Describe() const {
  // The top bit of the sublink marks side B and is printed as a suffix. For example, (1 << 63) | 5
  // gives "5.B".
  const bool side_b = sublink_ >> 63;
  return std::string(LinkTypeToString(type_)) + " link from " +
         node_link_->local_name().ToString() + " to " +
         node_link_->remote_name().ToString() + " via sublink " +
         std::to_string(sublink_ & ~(uint64_t{1} << 63)) +
         (side_b ? ".B" : ".A");
}

}  // namespace zavik
