/*
 * NodeLink carries node messages over one transport between two nodes. It sends introduction,
 * referral, memory, bypass and relay requests, and it checks each received message against the
 * peer's role before acting on it. Incoming parcels are routed to the router registered for their
 * sublink, but they may first have to be put back together: a parcel whose driver objects came
 * separately is merged with them by sublink and sequence number, subparcels are collected into
 * sets, parcels for an unknown sublink are held, and parcels whose data fragment lives in a buffer
 * not yet known wait for it. Most held bytes count against a budget. Deactivate or a transport
 * error swaps all pending state out under the mutex and tells routers, referral callbacks and the
 * node.
 */
#include "zavik/node_link.h"

#include <chrono>
#include <cstring>

#include "base/check.h"
#include "zavik/box.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/node_connector.h"
#include "zavik/node_link_memory.h"
#include "zavik/parcel.h"
#include "zavik/parcel_object.h"
#include "zavik/remote_router_link.h"
#include "zavik/router.h"
#include "zavik/router_link_state.h"

namespace zavik {

namespace {

// Retired sublink ids are kept in two generations, and a rotation drops the older one only when
// more than this many nanoseconds (300 s) have passed since the last rotation, so a retired id is
// remembered for at least one such period.
constexpr int64_t kRetiredSublinkRotationNs = 300'000'000'000;
// Upper bound on the subparcel count taken from the peer, so a set's slot vector cannot grow
// without bound before Hold accounts for it.
constexpr uint32_t kMaxSubparcels = 1024;

using msg::kHandleTypeBoxedDriverObject;
using msg::kHandleTypeBoxedSubparcel;
using msg::kHandleTypePortal;
using msg::kHandleTypeRelayedBoxedDriverObject;

// A monotonic clock, so rotation of retired sublinks does not jump when the wall clock is changed.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A box standing in for a subparcel that arrives in a message of its own.
Ref<ApiObject> NewSubparcelPlaceholder() {
  // The placeholder is a box around a ParcelObject that has no parcel; IsSubparcelPlaceholder
  // recognizes exactly this shape, and AcceptCompleteParcel swaps each one for its subparcel.
  return MakeRefCounted<BoxObject>(MakeRefCounted<ParcelObject>(nullptr));
}

// False for a null object or any kind other than a box; true only when the box's subparcel object
// exists but holds no parcel yet.
bool IsSubparcelPlaceholder(ApiObject* object) {
  if (!object || object->kind() != ApiObject::kBox) return false;
  Ref<ParcelObject>* subparcel = static_cast<BoxObject*>(object)->subparcel();
  return subparcel && *subparcel && !(*subparcel)->has_parcel();
}

}  // namespace

// static
Ref<NodeLink> NodeLink::CreateActive(Params params) {
  auto link =
      Ref<NodeLink>::Adopt(new NodeLink(std::move(params), State::kActive));
  // The listener and the memory are wired up here, but unlike Activate this does not call the
  // transport's own Activate.
  link->transport_->set_listener(link);
  link->memory_->SetNodeLink(link);
  return link;
}

// static
Ref<NodeLink> NodeLink::CreateInactive(Params params) {
  // The link neither listens on its transport nor is attached to its memory until Activate; a
  // Deactivate before then marks it disconnected, and a later Activate does nothing.
  return Ref<NodeLink>::Adopt(
      new NodeLink(std::move(params), State::kNeverActivated));
}

// available_features_ keeps only the features both the local node and the peer report, as the
// intersection of the two sets.
NodeLink::NodeLink(Params params, State state)
    : node_(std::move(params.node)), side_(params.side),
      local_name_(params.local_name), remote_name_(params.remote_name),
      remote_type_(params.remote_type),
      remote_protocol_version_(params.remote_protocol_version),
      remote_features_(params.remote_features),
      available_features_(node_->features().Intersect(params.remote_features)),
      transport_(std::move(params.transport)),
      memory_(std::move(params.memory)), state_(state),
      last_rotation_ns_(NowNs()) {}

// Destroying a link still marked active is a hard failure: Deactivate has to have run first.
NodeLink::~NodeLink() { CHECK(state_ != State::kActive); }

void NodeLink::Activate() {
  {
    // A link dropped before it was activated stays down: activated, it
    // would hold its node through the transport with nobody left to let go.
    std::lock_guard lock(mutex_);
    // Only the first Activate of a never-activated link goes on; a repeat call, or one after
    // Deactivate, returns here.
    if (state_ != State::kNeverActivated) return;
    state_ = State::kActive;
    // activating_ tells a Deactivate that races with this call that the transport is not up yet,
    // so that Deactivate leaves tearing it down to this call.
    activating_ = true;
  }
  // The listener and the memory link are set before the transport is activated, so a message
  // delivered as soon as it is up already finds this link.
  transport_->set_listener(WrapRefCounted(this));
  memory_->SetNodeLink(WrapRefCounted(this));
  // The transport is activated without mutex_ held, so handlers that lock it may run meanwhile.
  const bool activated = transport_->Activate() == kResultOk;
  bool dropped_meanwhile;
  {
    std::lock_guard lock(mutex_);
    activating_ = false;
    dropped_meanwhile = state_ == State::kDisconnected;
  }
  if (dropped_meanwhile) {
    // A Deactivate that came while the transport was being brought up left
    // letting go of it to this call, which set it up.
    transport_->Deactivate();
    memory_->SetNodeLink(nullptr);
    return;
  }
  // A transport that fails to come up gets the same disconnection cleanup as a transport error;
  // state_ stays kActive until Deactivate.
  if (!activated) OnTransportError();
}

void NodeLink::Deactivate() {
  // was_active is true only when the transport was fully brought up: during an Activate in
  // progress the activating call tears down, and a never-activated link has no transport running.
  bool was_active = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kDisconnected) return;
    was_active = state_ == State::kActive && !activating_;
    // Marking the link disconnected first makes a repeated Deactivate return early and makes
    // AddRemoteRouterLink refuse new sublinks.
    state_ = State::kDisconnected;
  }
  // Cleanup runs even for a link that was never activated, so the node drops it and pending
  // referral callbacks hear of the failure.
  RunDisconnectionCleanup();
  if (!was_active) return;
  transport_->Deactivate();
  memory_->SetNodeLink(nullptr);
}

// state_ is not changed here; a later Deactivate runs the cleanup again, which then finds the
// swapped-out maps empty.
void NodeLink::OnTransportError() { RunDisconnectionCleanup(); }

namespace {

// A message of a link being handled on this thread. Handling one link's
// message can reach another link (a relayed message is handled by the
// link to its source), so these nest.
struct MessageInHand {
  // The link whose message this record stands for.
  const NodeLink* link;
  // Set by OnPeerViolation while the message is handled; it turns an accepted message into a
  // rejected one.
  bool violation;
  // The record of the message that was being handled when this one began, or null for the
  // outermost.
  MessageInHand* outer;
};

// Head of this thread's chain of messages in hand, innermost first.
thread_local MessageInHand* t_message_in_hand = nullptr;

}  // namespace

bool NodeLink::OnMessage(Message& message) {
  // The record is pushed before dispatch and popped after it, so a violation found while this
  // message is handled, even through another link, marks the message instead of failing the link
  // at once.
  MessageInHand in_hand{this, false, t_message_in_hand};
  t_message_in_hand = &in_hand;
  const bool accepted = DispatchMessage(message);
  t_message_in_hand = in_hand.outer;
  // A message the handler accepted is still reported as rejected when a violation was flagged
  // during its handling.
  return accepted && !in_hand.violation;
}

void NodeLink::OnPeerViolation() {
  // Walks outward from the innermost message; the first record for this link takes the violation.
  // With no record for this link, as in a callback that runs after a buffer wait, the link is
  // treated as having a transport error.
  for (MessageInHand* m = t_message_in_hand; m; m = m->outer) {
    if (m->link == this) {
      m->violation = true;
      return;
    }
  }
  OnTransportError();
}

void NodeLink::RunDisconnectionCleanup() {
  // Holding a reference keeps this link alive until cleanup returns, even if the calls below
  // release other references to it.
  Ref<NodeLink> self = WrapRefCounted(this);
  absl::flat_hash_map<SublinkId, Sublink> sublinks;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals;
  absl::flat_hash_map<ParcelKey, SubparcelSet> subparcels;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>> waiting;
  {
    std::lock_guard lock(mutex_);
    // Swapping the maps out under the lock empties the link's pending state in one step, so the
    // callbacks below run without mutex_ and cannot see half-cleared maps.
    sublinks.swap(sublinks_);
    referrals.swap(pending_referrals_);
    subparcels.swap(subparcel_sets_);
    waiting.swap(parcels_awaiting_sublink_);
    // Each subparcel set held its slot vector plus every part received, and each parcel awaiting a
    // sublink held its bytes; all of it goes back to the budget.
    for (const auto& [key, set] : subparcels) {
      Unhold(set.slots.size() * sizeof(set.slots[0]));
      for (const std::unique_ptr<Parcel>& part : set.slots) {
        if (part) Unhold(HeldBytes(*part));
      }
    }
    for (const auto& [id, parcels] : waiting) {
      for (const std::unique_ptr<Parcel>& parcel : parcels)
        Unhold(HeldBytes(*parcel));
    }
    // Retired ids are forgotten and the rotation clock restarts.
    retired_current_.clear();
    retired_previous_.clear();
    last_rotation_ns_ = NowNs();
  }
  for (auto& [id, sublink] : sublinks) {
    // Each router is told of the disconnect through the router link it was registered with.
    sublink.receiver->NotifyLinkDisconnected(*sublink.router_link);
  }
  // Pending referrals are answered with no link and zero portals, the same answer a rejection
  // gives.
  for (auto& [id, callback] : referrals) callback(nullptr, 0);
  node_->DropConnection(*this);
  memory_->DropBufferWaiters();
}

void NodeLink::MaybeRotateRetiredSublinks() {
  // With both generations empty, the clock is not read and the last rotation time is left as it
  // is.
  if (retired_current_.empty() && retired_previous_.empty()) return;
  const int64_t now = NowNs();
  // Example: with the last rotation at t = 0, a call at t = 200 s changes nothing, while one at t
  // = 301 s drops the previous generation and makes the current one previous.
  if (now - last_rotation_ns_ <= kRetiredSublinkRotationNs) return;
  retired_previous_.clear();
  retired_previous_.swap(retired_current_);
  last_rotation_ns_ = now;
}

// The sets are not locked here; its caller in this file holds mutex_.
bool NodeLink::IsRetired(SublinkId sublink) {
  MaybeRotateRetiredSublinks();
  return retired_current_.contains(sublink) ||
         retired_previous_.contains(sublink);
}

Ref<RemoteRouterLink> NodeLink::AddRemoteRouterLink(
    SublinkId sublink, FragmentRef<RouterLinkState> link_state, LinkType type,
    LinkSide side, Ref<Router> router) {
  // The router link is built before the lock is taken and is given up, with nullptr returned, when
  // the link is already disconnected or the sublink id is in use.
  Ref<RemoteRouterLink> link = RemoteRouterLink::Create(
      WrapRefCounted(this), sublink, std::move(link_state), type, side);
  std::lock_guard lock(mutex_);
  if (state_ == State::kDisconnected) return nullptr;
  auto [it, inserted] =
      sublinks_.try_emplace(sublink, Sublink{link, std::move(router)});
  // On a duplicate sublink id the existing entry stays in place.
  if (!inserted) return nullptr;
  return link;
}

void NodeLink::RemoveRemoteRouterLink(SublinkId sublink) {
  // Declared before the lock guard, so the removed entry's references are released after mutex_ is
  // unlocked.
  Sublink removed;
  std::lock_guard lock(mutex_);
  auto it = sublinks_.find(sublink);
  if (it == sublinks_.end()) return;
  removed = std::move(it->second);
  sublinks_.erase(it);
  MaybeRotateRetiredSublinks();
  // The id is remembered as retired so that parcels arriving late for it are dropped quietly
  // instead of being held as awaiting a sublink.
  retired_current_.insert(sublink);
}

std::optional<NodeLink::Sublink> NodeLink::GetSublink(SublinkId sublink) {
  std::lock_guard lock(mutex_);
  auto it = sublinks_.find(sublink);
  if (it == sublinks_.end()) return std::nullopt;
  // A copy of the entry is returned so the caller can use the router and router link outside the
  // lock.
  return it->second;
}

Ref<Router> NodeLink::GetRouter(SublinkId sublink) {
  std::lock_guard lock(mutex_);
  auto it = sublinks_.find(sublink);
  return it == sublinks_.end() ? nullptr : it->second.receiver;
}

size_t NodeLink::num_sublinks_for_testing() {
  std::lock_guard lock(mutex_);
  return sublinks_.size();
}

// Sending.

void NodeLink::RequestIntroduction(const NodeName& name) {
  // Each sending method follows the same pattern: read the params, fill them, store them back into
  // the message, then Transmit.
  auto message = NewNodeMessage<msg::IntroductionRequest>();
  auto params = message->params<msg::IntroductionRequest>();
  params.name = name;
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::AcceptIntroduction(const NodeName& name, LinkSide side,
                                  NodeType node_type, uint32_t protocol_version,
                                  Ref<DriverTransport> transport,
                                  DriverMemory memory, Features features) {
  auto message = NewNodeMessage<msg::Introduction>();
  auto params = message->params<msg::Introduction>();
  params.name = name;
  params.link_side = static_cast<uint8_t>(side);
  params.node_type = static_cast<uint8_t>(node_type);
  params.protocol_version = protocol_version;
  // The transport's and the memory's driver objects are taken out of them and moved into the
  // message.
  params.transport = message->AppendDriverObject(transport->TakeDriverObject());
  params.link_buffer = message->AppendDriverObject(memory.TakeDriverObject());
  params.features = features.Serialize(*message);
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::RejectIntroduction(const NodeName& name) {
  auto message = NewNodeMessage<msg::IntroductionRejected>();
  auto params = message->params<msg::IntroductionRejected>();
  params.name = name;
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::ReferNonBroker(Ref<DriverTransport> transport,
                              uint32_t num_initial_portals,
                              ReferralCallback callback) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // Ids still pending are skipped, so a counter that wraps around cannot overwrite a callback
    // still waiting for its answer.
    do {
      id = next_referral_id_++;
    } while (pending_referrals_.contains(id));
    // The callback is registered before the request is sent, so an answer that comes back quickly
    // already finds it.
    pending_referrals_.emplace(id, std::move(callback));
  }
  auto message = NewNodeMessage<msg::ReferralRequest>();
  auto params = message->params<msg::ReferralRequest>();
  params.referral_id = id;
  params.num_initial_portals = num_initial_portals;
  params.transport = message->AppendDriverObject(transport->TakeDriverObject());
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::RejectReferral(uint64_t referral_id) {
  auto message = NewNodeMessage<msg::ReferralRejected>();
  auto params = message->params<msg::ReferralRejected>();
  params.referral_id = referral_id;
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::AcceptBypassLink(const NodeName& current_peer_node,
                                SublinkId current_peer_sublink,
                                SequenceNumber inbound_sequence_length,
                                SublinkId new_sublink,
                                FragmentRef<RouterLinkState> link_state) {
  auto message = NewNodeMessage<msg::BypassLinkOffer>();
  auto params = message->params<msg::BypassLinkOffer>();
  params.current_peer_node = current_peer_node;
  params.current_peer_sublink = current_peer_sublink;
  params.inbound_sequence_length_from_bypassed_link = inbound_sequence_length;
  params.new_sublink = new_sublink;
  params.new_link_state_fragment = link_state.fragment().descriptor();
  message->set_params(params);
  Transmit(*message);
  link_state.release();
}

void NodeLink::RequestMemory(size_t size, MemoryCallback callback) {
  // The size has to fit in 32 bits, because requests are queued and matched by that 32-bit value.
  CHECK(size <= 0xFFFFFFFF);
  const uint32_t size32 = static_cast<uint32_t>(size);
  {
    std::lock_guard lock(mutex_);
    // Callbacks queue per size, and a grant goes to the oldest request of its size, so requests of
    // different sizes may be answered in either order.
    memory_requests_[size32].push_back(std::move(callback));
  }
  auto message = NewNodeMessage<msg::MemoryRequest>();
  auto params = message->params<msg::MemoryRequest>();
  params.size = size32;
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::AddBlockBuffer(BufferId id, uint32_t block_size,
                              DriverMemory memory) {
  auto message = NewNodeMessage<msg::NewBlockBuffer>();
  auto params = message->params<msg::NewBlockBuffer>();
  params.buffer_id = id;
  params.block_size = block_size;
  params.buffer = message->AppendDriverObject(memory.TakeDriverObject());
  message->set_params(params);
  Transmit(*message);
}

void NodeLink::RelayMessage(const NodeName& destination, Message& message) {
  auto relay = NewNodeMessage<msg::RelayRequest>();
  auto params = relay->params<msg::RelayRequest>();
  params.destination = destination;
  const std::span<const uint8_t> bytes = message.data();
  params.data = relay->AllocateArray<uint8_t>(bytes.size());
  // An empty payload gives a zero-length array, and the copy is skipped.
  if (!bytes.empty()) {
    std::memcpy(relay->MutableArrayBytes(params.data).data(), bytes.data(),
                bytes.size());
  }
  std::vector<DriverObjectHolder> objects;
  // Every driver object is moved out of the original message into the relay.
  for (uint32_t i = 0; i < message.num_driver_objects(); ++i) {
    objects.push_back(message.TakeDriverObject(i));
  }
  params.driver_objects = relay->AppendDriverObjects(objects);
  relay->set_params(params);
  Transmit(*relay);
}

Result NodeLink::Transmit(Message& message) {
  // A message that cannot travel on this transport goes to the peer by way of the broker,
  // addressed to remote_name_; without a broker link it is dropped. kResultOk is returned either
  // way.
  if (!message.CanTransmitOn(*transport_)) {
    if (Ref<NodeLink> broker = node_->GetBrokerLink()) {
      broker->RelayMessage(remote_name_, message);
    }
    return kResultOk;
  }
  // fetch_add gives each message sent directly a distinct, increasing sequence number even when
  // senders run concurrently; relayed messages take none from this counter.
  message.set_sequence_number(next_outgoing_sequence_number_.fetch_add(1));
  return transport_->Transmit(message);
}

// Receiving.

bool NodeLink::OnReferralRequest(Message& message) {
  // Only a broker takes referrals, and only from a non-broker peer; any other case is a violation.
  if (remote_type_ != NodeType::kNonBroker || !node_->is_broker()) {
    return false;
  }
  const auto params = message.params<msg::ReferralRequest>();
  DriverObjectHolder transport = message.TakeDriverObject(params.transport);
  if (!transport.is_valid()) return false;
  NodeLinkMemory::Allocation broker_buffer =
      NodeLinkMemory::AllocateMemory(node_->driver());
  NodeLinkMemory::Allocation referrer_buffer =
      NodeLinkMemory::AllocateMemory(node_->driver());
  // A failed allocation is not the referrer's fault: the referral is rejected and the request
  // still counts as accepted.
  if (!broker_buffer.memory.is_valid() || !referrer_buffer.memory.is_valid()) {
    RejectReferral(params.referral_id);
    return true;
  }
  // A referred node that cannot be reached is the referral's failure, not
  // bad traffic from the referrer: the connector answers with a rejection.
  NodeConnector::ConnectReferredNode(
      node_, DriverTransport::Create(std::move(transport)), params.referral_id,
      params.num_initial_portals, WrapRefCounted(this),
      std::move(broker_buffer), std::move(referrer_buffer));
  return true;
}

NodeLink::ReferralCallback NodeLink::TakePendingReferral(uint64_t referral_id) {
  std::lock_guard lock(mutex_);
  auto it = pending_referrals_.find(referral_id);
  // Null for an unknown id or one already answered, so the reply handlers treat a duplicate answer
  // as a violation.
  if (it == pending_referrals_.end()) return nullptr;
  ReferralCallback callback = std::move(it->second);
  pending_referrals_.erase(it);
  return callback;
}

bool NodeLink::OnReferralAccepted(Message& message) {
  if (remote_type_ != NodeType::kBroker) return false;
  const auto params = message.params<msg::ReferralAccepted>();
  ReferralCallback callback = TakePendingReferral(params.referral_id);
  if (!callback) return false;
  DriverMemory memory(message.TakeDriverObject(params.link_buffer));
  DriverObjectHolder transport = message.TakeDriverObject(params.transport);
  const Features features = Features::Deserialize(message, params.features);
  Ref<NodeLinkMemory> link_memory;
  // Link memory is set up only when a transport came along; otherwise the referral ends as a
  // failure and the reply is still accepted.
  if (transport.is_valid()) {
    link_memory =
        NodeLinkMemory::Create(node_, LinkSide::kA, features, memory.Map());
  }
  if (!link_memory) {
    callback(nullptr, 0);
    return true;
  }
  // The link is created inactive so the callback can set it up before the transport delivers
  // anything; Activate is called only after the callback returns.
  Ref<NodeLink> link = NodeLink::CreateInactive(
      {node_, LinkSide::kA, local_name_, params.name, NodeType::kNonBroker, 0,
       features, DriverTransport::Create(std::move(transport)),
       std::move(link_memory)});
  callback(link, params.num_initial_portals);
  link->Activate();
  return true;
}

bool NodeLink::OnReferralRejected(Message& message) {
  if (remote_type_ != NodeType::kBroker) return false;
  const auto params = message.params<msg::ReferralRejected>();
  ReferralCallback callback = TakePendingReferral(params.referral_id);
  if (!callback) return false;
  callback(nullptr, 0);
  return true;
}

bool NodeLink::OnIntroductionRequest(Message& message) {
  if (!node_->is_broker()) return false;
  const auto params = message.params<msg::IntroductionRequest>();
  node_->HandleIntroductionRequest(*this, params.name);
  return true;
}

bool NodeLink::OnIntroduction(Message& message) {
  if (remote_type_ != NodeType::kBroker) return false;
  const auto params = message.params<msg::Introduction>();
  // A broker introduced by another broker accepts only non-broker nodes.
  if (node_->is_broker() &&
      params.node_type != static_cast<uint8_t>(NodeType::kNonBroker)) {
    return false;
  }
  // Both fields must be 0 or 1 before they are cast to the enums.
  if (params.link_side > 1 || params.node_type > 1) return false;
  DriverMemory memory(message.TakeDriverObject(params.link_buffer));
  DriverMemoryMapping mapping = memory.Map();
  // The link buffer has to map and be at least the primary buffer's size.
  if (!mapping.is_valid() ||
      mapping.size() < NodeLinkMemory::kPrimaryBufferSize) {
    return false;
  }
  DriverObjectHolder transport = message.TakeDriverObject(params.transport);
  if (!transport.is_valid()) return false;
  node_->HandleIntroduction(
      *this, params.name, static_cast<LinkSide>(params.link_side),
      static_cast<NodeType>(params.node_type), params.protocol_version,
      DriverTransport::Create(std::move(transport)), std::move(mapping),
      Features::Deserialize(message, params.features));
  return true;
}

bool NodeLink::OnIntroductionRejected(Message& message) {
  if (remote_type_ != NodeType::kBroker) return false;
  const auto params = message.params<msg::IntroductionRejected>();
  node_->NotifyIntroductionFailed(*this, params.name);
  return true;
}

bool NodeLink::OnIndirectIntroductionRequest(Message& message) {
  // Indirect introductions are taken only from a broker, by a broker, on a link where this node is
  // side kA.
  if (remote_type_ != NodeType::kBroker || !node_->is_broker() ||
      side_ != LinkSide::kA) {
    return false;
  }
  const auto params = message.params<msg::IndirectIntroductionRequest>();
  return node_->HandleIndirectIntroductionRequest(*this, params.source_node,
                                                  params.target_node);
}

bool NodeLink::OnNewBlockBuffer(Message& message) {
  const auto params = message.params<msg::NewBlockBuffer>();
  DriverMemory memory(message.TakeDriverObject(params.buffer));
  DriverMemoryMapping mapping = memory.Map();
  if (!mapping.is_valid()) return false;
  return memory_->AddBlockBuffer(params.buffer_id, params.block_size,
                                 std::move(mapping));
}

bool NodeLink::OnParcelDelivery(Message& message) {
  const auto params = message.params<msg::ParcelDelivery>();
  std::vector<uint32_t> handle_types;
  std::vector<RouterDescriptor> descriptors;
  if (!message.GetArray(params.handle_types, &handle_types) ||
      !message.GetArray(params.new_routers, &descriptors)) {
    return false;
  }
  std::vector<DriverObjectHolder> driver_objects =
      message.TakeDriverObjects(params.driver_objects);

  std::vector<Ref<ApiObject>> objects;
  objects.reserve(handle_types.size());
  size_t next_descriptor = 0;
  size_t next_object = 0;
  bool valid = true;
  bool split = false;
  // Handle types are consumed in order: a portal takes the next router descriptor, a boxed driver
  // object the next driver object; a relayed driver object leaves an empty slot for objects that
  // arrive in their own message, and a boxed subparcel leaves a placeholder.
  for (uint32_t type : handle_types) {
    switch (type) {
    case kHandleTypePortal: {
      Ref<Router> router;
      if (next_descriptor < descriptors.size()) {
        router = Router::Deserialize(descriptors[next_descriptor++], *this,
                                     params.sublink);
      }
      // A portal that fails to deserialize marks the parcel invalid but the loop goes on; the
      // rejection comes after the parcel has taken every object built so far.
      if (!router) valid = false;
      objects.push_back(std::move(router));
      break;
    }
    case kHandleTypeBoxedDriverObject:
      // A driver object that is missing is rejected at once.
      if (next_object >= driver_objects.size()) return false;
      objects.push_back(
          MakeRefCounted<BoxObject>(std::move(driver_objects[next_object++])));
      break;
    case kHandleTypeRelayedBoxedDriverObject:
      objects.push_back(nullptr);
      split = true;
      break;
    case kHandleTypeBoxedSubparcel:
      objects.push_back(NewSubparcelPlaceholder());
      break;
    default:
      valid = false;
      objects.push_back(nullptr);
      break;
    }
  }
  // The counts have to match exactly: a descriptor or driver object left unused is a violation
  // too.
  if (next_descriptor != descriptors.size() ||
      next_object != driver_objects.size()) {
    valid = false;
  }
  // Example: a parcel split into 3 takes indices 0 to 2; a count of 0 fails because no index is
  // below it, and a count of 1025 fails the bound.
  if (!(params.subparcel_index < params.num_subparcels &&
        params.num_subparcels <= kMaxSubparcels)) {
    return false;
  }
  auto parcel = std::make_unique<Parcel>(params.sequence_number);
  parcel->set_num_subparcels(params.num_subparcels);
  parcel->set_subparcel_index(params.subparcel_index);
  // Objects and envelope go into the parcel before validity is checked, so on a false return they
  // are released together with it.
  parcel->SetObjects(std::move(objects));
  parcel->SetEnvelope(message.TakeEnvelope());
  if (!valid) return false;

  if (params.parcel_fragment.is_null()) {
    std::span<const uint8_t> data;
    // A data offset of 0 means there is no data array, and data stays empty.
    if (params.parcel_data != 0 &&
        !message.GetArrayView(params.parcel_data, 1, &data)) {
      return false;
    }
    if (!data.empty() && message.has_received_data()) {
      // The parcel keeps the received block and reads its data in place.
      const size_t offset = data.data() - message.data().data();
      Message::ReceivedData block = message.TakeReceivedData();
      uint8_t* const start = block.bytes.get() + offset;
      parcel->SetReceivedData(std::move(block.bytes), {start, data.size()});
    } else {
      // Otherwise the data is copied into a fresh allocation, which is empty when there is no
      // data.
      parcel->AllocateData(data.size(), false, nullptr);
      if (!data.empty()) {
        std::memcpy(parcel->data_view().data(), data.data(), data.size());
      }
    }
  } else {
    const Fragment fragment = memory_->GetFragment(params.parcel_fragment);
    // The fragment names a buffer this side does not have yet, so the parcel waits for it.
    if (fragment.is_pending()) {
      return WaitForParcelFragmentToResolve(params.sublink, std::move(parcel),
                                            params.parcel_fragment, split);
    }
    if (!parcel->AdoptDataFragment(memory_, fragment)) return false;
  }
  return DeliverBuiltParcel(params.sublink, std::move(parcel), split);
}

bool NodeLink::DeliverBuiltParcel(SublinkId sublink,
                                  std::unique_ptr<Parcel> parcel, bool split) {
  // A split parcel first has to be merged with driver objects that arrive in a message of their
  // own.
  if (split)
    return AcceptParcelWithoutDriverObjects(sublink, std::move(parcel));
  return AcceptCompleteParcel(sublink, std::move(parcel));
}

// A parcel waiting for its fragment's buffer, and its share of what the
// link holds for it, given back however the wait ends (run, dropped with
// the link, or refused).
struct NodeLink::ParcelAwaitingBuffer {
  ParcelAwaitingBuffer(Ref<NodeLink> link, std::unique_ptr<Parcel> parcel,
                       size_t bytes)
      : link(std::move(link)), parcel(std::move(parcel)), bytes(bytes) {}
  ParcelAwaitingBuffer(const ParcelAwaitingBuffer&) = delete;
  ParcelAwaitingBuffer& operator=(const ParcelAwaitingBuffer&) = delete;
  ~ParcelAwaitingBuffer();

  Ref<NodeLink> link;
  std::unique_ptr<Parcel> parcel;
  size_t bytes;
};

bool NodeLink::WaitForParcelFragmentToResolve(
    SublinkId sublink, std::unique_ptr<Parcel> parcel,
    const FragmentDescriptor& descriptor, bool split) {
  // The wait counts against a budget of its own, charged with the fragment's size.
  const size_t bytes = descriptor.size;
  {
    std::lock_guard lock(mutex_);
    // Written as a subtraction so the sum cannot overflow. Example: with the budget at M and M -
    // 10 already waiting, an 11-byte fragment is refused.
    if (bytes > kMaxParcelBytesAwaitingBuffers - parcel_bytes_awaiting_buffers_)
      return false;
    parcel_bytes_awaiting_buffers_ += bytes;
  }
  // The shared holder is captured by the callback; when the callback and every copy of it are
  // destroyed, whether it ran or not, the destructor returns the bytes.
  auto waiting = std::make_shared<ParcelAwaitingBuffer>(
      WrapRefCounted(this), std::move(parcel), bytes);
  return memory_->WaitForBufferAsync(
      descriptor.buffer_id, [waiting, descriptor, sublink, split] {
        NodeLink* self = waiting->link.get();
        // The parcel is moved out so it is delivered at most once; a second run finds it null and
        // counts as a violation.
        std::unique_ptr<Parcel> parcel = std::move(waiting->parcel);
        const Fragment fragment = self->memory_->GetFragment(descriptor);
        // Failures here happen outside message handling, so OnPeerViolation usually finds no
        // message in hand and handles the link as a transport error.
        if (!parcel || !fragment.is_addressable() ||
            !parcel->AdoptDataFragment(self->memory_, fragment) ||
            !self->DeliverBuiltParcel(sublink, std::move(parcel), split)) {
          self->OnPeerViolation();
        }
      });
}

NodeLink::ParcelAwaitingBuffer::~ParcelAwaitingBuffer() {
  link->ReleaseParcelBytesAwaitingBuffers(bytes);
}

void NodeLink::ReleaseParcelBytesAwaitingBuffers(size_t bytes) {
  std::lock_guard lock(mutex_);
  parcel_bytes_awaiting_buffers_ -= bytes;
}

// The message carries only the driver objects of a split parcel; they are boxed in order and
// matched to the parcel by sublink and sequence number.
bool NodeLink::OnParcelDriverObjects(Message& message) {
  const auto params = message.params<msg::ParcelDriverObjects>();
  std::vector<DriverObjectHolder> driver_objects =
      message.TakeDriverObjects(params.driver_objects);
  std::vector<Ref<ApiObject>> boxes;
  for (DriverObjectHolder& object : driver_objects) {
    boxes.push_back(MakeRefCounted<BoxObject>(std::move(object)));
  }
  auto parcel = std::make_unique<Parcel>(params.sequence_number);
  parcel->SetObjects(std::move(boxes));
  return AcceptParcelDriverObjects(params.sublink, std::move(parcel));
}

namespace {

// Fills the empty object slots of |main| with the boxes of |objects|.
bool MergeDriverObjects(Parcel& main, Parcel& objects) {
  // Each empty slot takes the next box in order, and the counts must match. Example: slots
  // [portal, null, null] with boxes [a, b] give [portal, a, b]; three boxes, or only one, give
  // false.
  std::span<Ref<ApiObject>> boxes = objects.objects_view();
  std::vector<Ref<ApiObject>> merged;
  size_t next = 0;
  for (Ref<ApiObject>& slot : main.objects_view()) {
    if (slot) {
      merged.push_back(std::move(slot));
      continue;
    }
    if (next >= boxes.size()) return false;
    merged.push_back(std::move(boxes[next++]));
  }
  if (next != boxes.size()) return false;
  main.SetObjects(std::move(merged));
  return true;
}

}  // namespace

// static
size_t NodeLink::HeldBytes(const Parcel& parcel) {
  // Each held parcel costs a fixed overhead on top of its data, so even empty parcels count
  // against the budget.
  return kHeldParcelOverhead + parcel.data_size();
}

bool NodeLink::Hold(size_t bytes) {
  // Written as a subtraction so the sum cannot overflow; every caller in this file holds mutex_.
  if (bytes > kMaxHeldParcelBytes - held_parcel_bytes_) return false;
  held_parcel_bytes_ += bytes;
  return true;
}

void NodeLink::Unhold(size_t bytes) { held_parcel_bytes_ -= bytes; }

bool NodeLink::AcceptParcelWithoutDriverObjects(
    SublinkId sublink, std::unique_ptr<Parcel> parcel) {
  // Whichever half arrives first is held under its sublink and sequence number; the other half,
  // when it comes, takes it back out and merges.
  std::unique_ptr<Parcel> objects;
  {
    std::lock_guard lock(mutex_);
    const ParcelKey key{sublink, parcel->sequence_number()};
    auto it = parcels_awaiting_driver_objects_.find(key);
    if (it == parcels_awaiting_driver_objects_.end()) {
      // The first half's bytes count against the budget until its partner arrives.
      if (!Hold(HeldBytes(*parcel))) return false;
      parcels_awaiting_driver_objects_.emplace(key, std::move(parcel));
      return true;
    }
    objects = std::move(it->second);
    Unhold(HeldBytes(*objects));
    parcels_awaiting_driver_objects_.erase(it);
  }
  if (!MergeDriverObjects(*parcel, *objects)) return false;
  return AcceptCompleteParcel(sublink, std::move(parcel));
}

bool NodeLink::AcceptParcelDriverObjects(SublinkId sublink,
                                         std::unique_ptr<Parcel> objects) {
  std::unique_ptr<Parcel> parcel;
  {
    std::lock_guard lock(mutex_);
    const ParcelKey key{sublink, objects->sequence_number()};
    auto it = parcels_awaiting_driver_objects_.find(key);
    // Same pairing as above, seen from the driver-object half.
    if (it == parcels_awaiting_driver_objects_.end()) {
      if (!Hold(HeldBytes(*objects))) return false;
      parcels_awaiting_driver_objects_.emplace(key, std::move(objects));
      return true;
    }
    parcel = std::move(it->second);
    Unhold(HeldBytes(*parcel));
    parcels_awaiting_driver_objects_.erase(it);
  }
  if (!MergeDriverObjects(*parcel, *objects)) return false;
  return AcceptCompleteParcel(sublink, std::move(parcel));
}

bool NodeLink::AcceptCompleteParcel(SublinkId sublink,
                                    std::unique_ptr<Parcel> parcel) {
  // The first lookup takes no lock; on a miss the lock is taken for the retired check and the
  // recheck.
  std::optional<Sublink> route = GetSublink(sublink);
  if (!route) {
    std::lock_guard lock(mutex_);
    // Parcels for a sublink that was removed are dropped, but they are not a violation.
    if (IsRetired(sublink)) return true;
    // Check again: the route may have been registered meanwhile.
    auto it = sublinks_.find(sublink);
    if (it == sublinks_.end()) {
      // The parcel is held until DeliverParcelsAwaitingSublink runs for this sublink.
      if (!Hold(HeldBytes(*parcel))) return false;
      parcels_awaiting_sublink_[sublink].push_back(std::move(parcel));
      return true;
    }
    route = it->second;
  }
  if (parcel->num_subparcels() >= 2) {
    std::vector<std::unique_ptr<Parcel>> parts;
    {
      std::lock_guard lock(mutex_);
      const ParcelKey key{sublink, parcel->sequence_number()};
      auto [it, inserted] = subparcel_sets_.try_emplace(key);
      SubparcelSet& set = it->second;
      // The slot vector itself is charged to the budget for as long as the set is incomplete.
      const size_t slot_bytes = parcel->num_subparcels() * sizeof(set.slots[0]);
      if (inserted) {
        if (!Hold(slot_bytes)) {
          subparcel_sets_.erase(it);
          return false;
        }
        set.slots.resize(parcel->num_subparcels());
      } else if (set.slots.size() != parcel->num_subparcels()) {
        return false;
      }
      const uint64_t index = parcel->subparcel_index();
      // A second part with the same index is a violation.
      if (set.slots[index]) return false;
      if (!Hold(HeldBytes(*parcel))) return false;
      set.slots[index] = std::move(parcel);
      // Example: with 3 parts, the first two return here as held and the third completes the set.
      if (++set.received < set.slots.size()) return true;
      Unhold(slot_bytes);
      for (const std::unique_ptr<Parcel>& part : set.slots)
        Unhold(HeldBytes(*part));
      parts = std::move(set.slots);
      subparcel_sets_.erase(it);
    }
    // Part 0 is the main parcel, and each placeholder among its objects takes the next part in
    // order. Example: 3 parts with two placeholders fill them from parts 1 and 2; with only one
    // placeholder, part 2 is left over and the parcel is rejected.
    parcel = std::move(parts[0]);
    size_t next = 1;
    for (Ref<ApiObject>& object : parcel->objects_view()) {
      if (!IsSubparcelPlaceholder(object.get())) continue;
      if (next >= parts.size()) return false;
      std::unique_ptr<Parcel> part = std::move(parts[next++]);
      // Each part becomes a parcel of its own, boxed into the main parcel's object slot.
      part->set_num_subparcels(1);
      part->set_subparcel_index(0);
      object = MakeRefCounted<BoxObject>(
          MakeRefCounted<ParcelObject>(std::move(part)));
    }
    if (next != parts.size()) return false;
    parcel->set_num_subparcels(1);
  }
  parcel->set_remote_source(transport_);
  const LinkType type = route->router_link->GetLinkType();
  // An outward link type hands the parcel to the receiver as inbound; any other type hands it over
  // as outbound.
  if (IsOutwardLinkType(type)) {
    return route->receiver->AcceptInboundParcel(std::move(parcel));
  }
  return route->receiver->AcceptOutboundParcel(std::move(parcel));
}

void NodeLink::DeliverParcelsAwaitingSublink(SublinkId sublink) {
  std::vector<std::unique_ptr<Parcel>> parcels;
  {
    std::lock_guard lock(mutex_);
    auto it = parcels_awaiting_sublink_.find(sublink);
    if (it == parcels_awaiting_sublink_.end()) return;
    parcels = std::move(it->second);
    parcels_awaiting_sublink_.erase(it);
    for (const std::unique_ptr<Parcel>& parcel : parcels)
      Unhold(HeldBytes(*parcel));
  }
  // A parcel the route refuses now was the peer's violation when it came;
  // the others still reach the route.
  bool refused = false;
  for (auto& parcel : parcels) {
    if (!AcceptCompleteParcel(sublink, std::move(parcel))) refused = true;
  }
  if (refused) OnPeerViolation();
}

bool NodeLink::OnRouteClosure(Message& message) {
  const auto params = message.params<msg::RouteClosure>();
  std::optional<Sublink> route = GetSublink(params.sublink);
  // A message for an unknown sublink is ignored without counting as a violation; the handlers
  // below do the same.
  if (!route) return true;
  return route->receiver->AcceptRouteClosureFrom(
      route->router_link->GetLinkType(), params.sequence_length);
}

bool NodeLink::OnRouteDisconnection(Message& message) {
  const auto params = message.params<msg::RouteDisconnection>();
  std::optional<Sublink> route = GetSublink(params.sublink);
  if (!route) return true;
  return route->receiver->AcceptRouteDisconnectedFrom(
      route->router_link->GetLinkType());
}

bool NodeLink::OnBypassPeer(Message& message) {
  const auto params = message.params<msg::BypassPeer>();
  std::optional<Sublink> route = GetSublink(params.sublink);
  if (!route) return true;
  return route->receiver->BypassPeer(*route->router_link,
                                     params.bypass_target_node,
                                     params.bypass_target_sublink);
}

bool NodeLink::AcceptBypassLinkFor(Ref<Router> router, SublinkId new_sublink,
                                   const FragmentDescriptor& descriptor,
                                   SequenceNumber inbound_length) {
  FragmentRef<RouterLinkState> state =
      memory_->GetRouterLinkStateRef(descriptor);
  if (state.is_null()) return false;
  return router->AcceptBypassLink(*this, new_sublink, std::move(state),
                                  inbound_length);
}

bool NodeLink::OnBypassLinkOffer(Message& message) {
  const auto params = message.params<msg::BypassLinkOffer>();
  // The offer names a route on another link, found there by the peer node's name and its sublink.
  Ref<NodeLink> link = node_->GetLink(params.current_peer_node);
  if (!link) return true;
  Ref<Router> router = link->GetRouter(params.current_peer_sublink);
  if (!router) return true;
  return AcceptBypassLinkFor(std::move(router), params.new_sublink,
                             params.new_link_state_fragment,
                             params.inbound_sequence_length_from_bypassed_link);
}

bool NodeLink::OnProxyStop(Message& message) {
  const auto params = message.params<msg::ProxyStop>();
  Ref<Router> router = GetRouter(params.sublink);
  if (!router) return true;
  return router->StopProxying(params.proxy_inbound_sequence_length,
                              params.proxy_outbound_sequence_length);
}

bool NodeLink::OnProxyStopping(Message& message) {
  const auto params = message.params<msg::ProxyStopping>();
  Ref<Router> router = GetRouter(params.sublink);
  if (!router) return true;
  return router->NotifyProxyWillStop(params.inbound_sequence_length);
}

bool NodeLink::OnBypassPeerWithNewLink(Message& message) {
  const auto params = message.params<msg::BypassPeerWithNewLink>();
  Ref<Router> router = GetRouter(params.sublink);
  if (!router) return true;
  return AcceptBypassLinkFor(std::move(router), params.new_sublink,
                             params.new_link_state_fragment,
                             params.inbound_sequence_length);
}

bool NodeLink::OnLocalPeerProxyStop(Message& message) {
  const auto params = message.params<msg::LocalPeerProxyStop>();
  Ref<Router> router = GetRouter(params.sublink);
  if (!router) return true;
  return router->StopProxyingToLocalPeer(params.outbound_sequence_length);
}

bool NodeLink::OnRouterFlush(Message& message) {
  const auto params = message.params<msg::RouterFlush>();
  if (Ref<Router> router = GetRouter(params.sublink)) {
    router->Flush(Router::FlushBehavior::kForceBypassAttempt);
  }
  return true;
}

bool NodeLink::OnMemoryRequest(Message& message) {
  const auto params = message.params<msg::MemoryRequest>();
  // A request for zero bytes is a violation.
  if (params.size == 0) return false;
  DriverMemory memory(node_->driver(), params.size);
  auto grant = NewNodeMessage<msg::MemoryGrant>();
  auto out = grant->params<msg::MemoryGrant>();
  out.size = params.size;
  // A failed allocation is still answered, with no buffer, so the requester's queued callback gets
  // its answer.
  out.buffer = memory.is_valid()
                   ? grant->AppendDriverObject(memory.TakeDriverObject())
                   : msg::kNoDriverObject;
  grant->set_params(out);
  Transmit(*grant);
  return true;
}

bool NodeLink::OnMemoryGrant(Message& message) {
  const auto params = message.params<msg::MemoryGrant>();
  MemoryCallback callback;
  {
    std::lock_guard lock(mutex_);
    auto it = memory_requests_.find(params.size);
    // A grant for a size with no pending request is a violation.
    if (it == memory_requests_.end()) return false;
    callback = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty()) memory_requests_.erase(it);
  }
  callback(DriverMemory(message.TakeDriverObject(params.buffer)));
  return true;
}

bool NodeLink::OnRelayRequest(Message& message) {
  // Relaying is done only by a broker, and only for a non-broker peer.
  if (!node_->is_broker() || remote_type_ != NodeType::kNonBroker) {
    return false;
  }
  return node_->HandleRelayRequest(*this, message);
}

bool NodeLink::OnRelayedMessage(Message& message) {
  if (remote_type_ != NodeType::kBroker) return false;
  return node_->AcceptRelayedMessage(message);
}

bool NodeLink::HandleRelayedMessage(Message& relay) {
  const auto params = relay.params<msg::RelayedMessage>();
  std::span<const uint8_t> bytes;
  // A relay without readable data is malformed by the broker, so it counts against the broker's
  // link.
  if (params.data == 0 || !relay.GetArrayView(params.data, 1, &bytes)) {
    return false;
  }
  // The bytes and driver objects inside are the source node's, passed on
  // unread by the broker: what is wrong with them is a violation of this
  // link's peer, not of the broker whose link carried them.
  const bool accepted = [&] {
    if (bytes.size() < sizeof(MessageHeader)) return false;
    // The byte at offset 2 of the inner bytes is read as the inner message's id.
    const uint8_t inner_id = bytes[2];
    // Only these two inner message kinds are acted on here; any other inner message is accepted
    // and ignored.
    if (inner_id != msg::kNewBlockBuffer &&
        inner_id != msg::kParcelDriverObjects) {
      return true;
    }
    const NodeMessageInfo* info = FindNodeMessageInfo(inner_id);
    Message inner;
    if (!inner.DeserializeFromRelay(
            bytes, relay.TakeDriverObjects(params.driver_objects),
            info->versions)) {
      return false;
    }
    return inner_id == msg::kNewBlockBuffer ? OnNewBlockBuffer(inner)
                                            : OnParcelDriverObjects(inner);
  }();
  // The relay itself stays accepted for the broker, and the fault is charged to this link; unless
  // a message of this link is in hand, that is handled as a transport error.
  if (!accepted) OnPeerViolation();
  return true;
}

}  // namespace zavik
