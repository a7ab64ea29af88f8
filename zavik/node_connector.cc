/*
 * Runs the handshake that turns a driver transport into a node link. ConnectNode checks the flag
 * combination and picks one connector kind; that connector sends its greeting through Connect and
 * builds the link when the peer's matching greeting arrives. A connector started through
 * ActivateAndConnect is registered with the node as pending while it waits. A single state, moved
 * once from pending to settled or cancelled under the connector's mutex, decides whether the
 * greeting, a transport error or the node's closing finishes it. Finishing means
 * EstablishConnection, which registers the link, hands it to the callback and ties the initial
 * portals to it, or RejectConnection, which hands the callback null and disconnects the portals;
 * referrals add a non-broker that hands a transport to its broker and the broker side that greets
 * the referred node.
 */
#include "zavik/node_connector.h"

#include <algorithm>
#include <atomic>

#include "base/check.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/remote_router_link.h"
#include "zavik/router.h"

namespace zavik {

namespace {

// Sent in every greeting built here, and given as the broker's version in a referral welcome.
constexpr uint32_t kProtocolVersion = 0;

// A buffer the peer attached to its greeting, mapped; an invalid mapping
// when it is missing or cannot be mapped.
DriverMemoryMapping MapAttachedBuffer(Message& message, uint32_t index) {
  DriverMemory memory(message.TakeDriverObject(index));
  return memory.Map();
}

// Broker side of a new client: the broker names the client with a random name, sends the buffer
// ConnectNode allocated in its BrokerConnect, and keeps the mapping for itself as side A.
class NodeConnectorForNewClient : public NodeConnector {
 public:
  NodeConnectorForNewClient(Ref<Node> node, Ref<DriverTransport> transport,
                            uint32_t flags, std::vector<Ref<Router>> portals,
                            Callback callback,
                            NodeLinkMemory::Allocation buffer)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(portals), std::move(callback)),
        broker_name_(node_->GetAssignedName()),
        client_name_(node_->GenerateRandomName()), buffer_(std::move(buffer)) {}

  bool Connect() override {
    auto message = NewNodeMessage<msg::BrokerConnect>();
    auto params = message->params<msg::BrokerConnect>();
    params.broker_name = broker_name_;
    params.receiver_name = client_name_;
    params.protocol_version = kProtocolVersion;
    params.num_initial_portals = num_portals_;
    // Taking the driver object hands the memory itself to the message; only buffer_.mapping stays
    // here, for the link's memory once the client answers.
    params.buffer =
        message->AppendDriverObject(buffer_.memory.TakeDriverObject());
    params.features = node_->features().Serialize(*message);
    message->set_params(params);
    return transport_->Transmit(*message) == kResultOk;
  }

  bool OnNonBrokerConnect(Message& message) override {
    const auto params = message.params<msg::NonBrokerConnect>();
    const Features features = Features::Deserialize(message, params.features);
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
        node_, LinkSide::kA, features, std::move(buffer_.mapping));
    // Returning before Settle leaves the connector pending, so a later transport error or the
    // node's closing still rejects it.
    if (!memory) return false;
    // Settle fails when a transport error or the node's closing has already decided this
    // connection; the greeting is then swallowed and no link is built.
    if (!Settle()) return true;
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, LinkSide::kA, broker_name_, client_name_, NodeType::kNonBroker,
         params.protocol_version, features, transport_, std::move(memory)});
    // No broker link is given, since this node is the broker itself.
    EstablishConnection(link, nullptr, params.num_initial_portals);
    return true;
  }

 private:
  const NodeName broker_name_;
  const NodeName client_name_;
  NodeLinkMemory::Allocation buffer_;
};

// Non-broker side of a connection to its own broker: it learns its own name from receiver_name in
// the broker's BrokerConnect and maps the buffer the broker attached, as side B.
class NodeConnectorForOwnBroker : public NodeConnector {
 public:
  NodeConnectorForOwnBroker(Ref<Node> node, Ref<DriverTransport> transport,
                            uint32_t flags, std::vector<Ref<Router>> portals,
                            Callback callback)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(portals), std::move(callback)) {}

  bool Connect() override {
    auto message = NewNodeMessage<msg::NonBrokerConnect>();
    auto params = message->params<msg::NonBrokerConnect>();
    params.protocol_version = kProtocolVersion;
    params.num_initial_portals = num_portals_;
    params.features = node_->features().Serialize(*message);
    message->set_params(params);
    return transport_->Transmit(*message) == kResultOk;
  }

  bool OnBrokerConnect(Message& message) override {
    const auto params = message.params<msg::BrokerConnect>();
    const Features features = Features::Deserialize(message, params.features);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, LinkSide::kB, features,
                               MapAttachedBuffer(message, params.buffer));
    if (!memory) return false;
    if (!Settle()) return true;
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, LinkSide::kB, params.receiver_name, params.broker_name,
         NodeType::kBroker, params.protocol_version, features, transport_,
         std::move(memory)});
    if (flags_ & kConnectToBrokerAsAllocationDelegate) {
      node_->SetAllocationDelegate(link);
    }
    // The new link is also this node's broker link.
    EstablishConnection(link, link, params.num_initial_portals);
    return true;
  }
};

// Two brokers greeting each other with the same message; each attaches a copy of its own buffer,
// and the names decide whose buffer the link uses.
class NodeConnectorForPeerBroker : public NodeConnector {
 public:
  NodeConnectorForPeerBroker(Ref<Node> node, Ref<DriverTransport> transport,
                             uint32_t flags, std::vector<Ref<Router>> portals,
                             Callback callback,
                             NodeLinkMemory::Allocation buffer)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(portals), std::move(callback)),
        own_name_(node_->GetAssignedName()), buffer_(std::move(buffer)) {}

  bool Connect() override {
    auto message = NewNodeMessage<msg::BrokerPeerConnect>();
    auto params = message->params<msg::BrokerPeerConnect>();
    params.name = own_name_;
    params.protocol_version = kProtocolVersion;
    params.num_initial_portals = num_portals_;
    // Cloned rather than taken, since this node keeps buffer_.mapping for the case where it ends
    // up as side A; a failed clone sends kNoDriverObject.
    DriverMemory copy = buffer_.memory.Clone();
    params.link_buffer =
        copy.is_valid() ? message->AppendDriverObject(copy.TakeDriverObject())
                        : msg::kNoDriverObject;
    params.features = node_->features().Serialize(*message);
    message->set_params(params);
    return transport_->Transmit(*message) == kResultOk;
  }

  bool OnBrokerPeerConnect(Message& message) override {
    const auto params = message.params<msg::BrokerPeerConnect>();
    const Features features = Features::Deserialize(message, params.features);
    // Equal names would give both brokers the same side, so the greeting is refused.
    if (params.name == own_name_) return false;
    // Both brokers compare the same two names, so exactly one becomes side A. If this name is
    // greater, this node is A and uses its own mapping; the peer, seeing its own name as smaller,
    // is B and maps the copy this node attached.
    const LinkSide side = own_name_ > params.name ? LinkSide::kA : LinkSide::kB;
    DriverMemoryMapping mapping =
        side == LinkSide::kA ? std::move(buffer_.mapping)
                             : MapAttachedBuffer(message, params.link_buffer);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, side, features, std::move(mapping));
    if (!memory) return false;
    if (!Settle()) return true;
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, side, own_name_, params.name, NodeType::kBroker,
         params.protocol_version, features, transport_, std::move(memory)});
    EstablishConnection(link, link, params.num_initial_portals);
    return true;
  }

 private:
  const NodeName own_name_;
  NodeLinkMemory::Allocation buffer_;
};

// A non-broker handing the node at the far end of a transport over to its
// own broker; the broker answers with a link to that node.
class NodeConnectorForReferrer : public NodeConnector {
 public:
  // The base gets no transport: this node never reads or writes on it, Cancel skips deactivation
  // when transport_ is null, and the transport is kept only to be handed to the broker.
  NodeConnectorForReferrer(Ref<Node> node, Ref<DriverTransport> transport,
                           uint32_t flags, std::vector<Ref<Router>> portals,
                           Callback callback)
      : NodeConnector(std::move(node), nullptr, flags, std::move(portals),
                      std::move(callback)),
        transport_to_refer_(std::move(transport)) {}

  bool Connect() override {
    // Until the broker link exists there is nobody to ask; the request
    // goes out as soon as it does.
    Ref<NodeConnectorForReferrer> self = WrapRefCounted(this);
    // Capturing self keeps the connector alive until the broker link exists and the broker has
    // answered.
    node_->WaitForBrokerLinkAsync([self](Ref<NodeLink> broker_link) {
      self->broker_link_ = broker_link;
      broker_link->ReferNonBroker(
          std::move(self->transport_to_refer_), self->num_portals_,
          [self](Ref<NodeLink> link, uint32_t remote_num_portals) {
            // Settle lets only the first of this answer, a cancel or an error decide the
            // connection.
            if (!self->Settle()) return;
            // A null link means the broker could not complete the referral; the connector's
            // portals and callback then get the rejection.
            if (link) {
              self->EstablishConnection(link, self->broker_link_,
                                        remote_num_portals);
            } else {
              self->RejectConnection();
            }
          });
    });
    // Always succeeds here; any failure reaches the caller through RejectConnection.
    return true;
  }

 private:
  Ref<DriverTransport> transport_to_refer_;
  Ref<NodeLink> broker_link_;
};

// A node referred to a broker by a non-broker it is connected to: the
// transport leads to the broker now, and the broker's welcome brings the
// link back to the referrer.
class NodeConnectorForReferredClient : public NodeConnector {
 public:
  NodeConnectorForReferredClient(Ref<Node> node, Ref<DriverTransport> transport,
                                 uint32_t flags,
                                 std::vector<Ref<Router>> portals,
                                 Callback callback)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(portals), std::move(callback)) {}

  bool Connect() override {
    auto message = NewNodeMessage<msg::ReferredNodeConnect>();
    auto params = message->params<msg::ReferredNodeConnect>();
    params.protocol_version = kProtocolVersion;
    params.num_initial_portals = num_portals_;
    params.features = node_->features().Serialize(*message);
    message->set_params(params);
    return transport_->Transmit(*message) == kResultOk;
  }

  // The welcome carries two buffers and a transport: one pair for the link to the broker over
  // transport_, the other for a link straight to the referrer. This node is side B of both.
  bool OnReferredNodeWelcome(Message& message) override {
    const auto params = message.params<msg::ReferredNodeWelcome>();
    DriverMemoryMapping broker_mapping =
        MapAttachedBuffer(message, params.broker_link_buffer);
    DriverMemoryMapping referrer_mapping =
        MapAttachedBuffer(message, params.referrer_link_buffer);
    DriverObjectHolder referrer_transport =
        message.TakeDriverObject(params.referrer_transport);
    // Only the transport is checked here; a missing buffer shows up as a failed memory creation
    // below.
    if (!referrer_transport.is_valid()) return false;
    const Features broker_features =
        Features::Deserialize(message, params.broker_features);
    const Features referrer_features =
        Features::Deserialize(message, params.referrer_features);
    Ref<NodeLinkMemory> broker_memory = NodeLinkMemory::Create(
        node_, LinkSide::kB, broker_features, std::move(broker_mapping));
    Ref<NodeLinkMemory> referrer_memory = NodeLinkMemory::Create(
        node_, LinkSide::kB, referrer_features, std::move(referrer_mapping));
    if (!broker_memory || !referrer_memory) return false;
    if (!Settle()) return true;

    Ref<NodeLink> broker_link = NodeLink::CreateActive(
        {node_, LinkSide::kB, params.name, params.broker_name,
         NodeType::kBroker, params.broker_protocol_version, broker_features,
         transport_, std::move(broker_memory)});
    if (flags_ & kConnectToBrokerAsAllocationDelegate) {
      node_->SetAllocationDelegate(broker_link);
    }
    // If the node refuses the broker connection, the referral is rejected and no referrer link is
    // made.
    if (!node_->AddConnection(params.broker_name, {broker_link, broker_link})) {
      RejectConnection();
      return true;
    }

    // Created inactive and activated only after EstablishConnection registers it and links its
    // portals; a link the node refuses is never activated.
    Ref<NodeLink> referrer_link = NodeLink::CreateInactive(
        {node_, LinkSide::kB, params.name, params.referrer_name,
         NodeType::kNonBroker, params.referrer_protocol_version,
         referrer_features,
         DriverTransport::Create(std::move(referrer_transport)),
         std::move(referrer_memory)});
    if (EstablishConnection(referrer_link, broker_link,
                            params.referrer_num_initial_portals)) {
      referrer_link->Activate();
    }
    return true;
  }
};

// The broker's side of a referral: it names the referred node, links to it
// and gives it and the referrer a fresh link of their own.
class NodeConnectorForReferral : public NodeConnector {
 public:
  // No flags, portals or callback: the broker attaches no portals to the referred node, so
  // RejectConnection and EstablishConnection have nothing to hand out.
  NodeConnectorForReferral(Ref<Node> node, Ref<DriverTransport> transport,
                           uint64_t referral_id, uint32_t referrer_num_portals,
                           Ref<NodeLink> referrer,
                           NodeLinkMemory::Allocation broker_buffer,
                           NodeLinkMemory::Allocation referrer_buffer)
      : NodeConnector(std::move(node), std::move(transport), 0, {}, nullptr),
        referral_id_(referral_id), referrer_num_portals_(referrer_num_portals),
        referrer_(std::move(referrer)), broker_name_(node_->GetAssignedName()),
        referred_name_(node_->GenerateRandomName()),
        broker_buffer_(std::move(broker_buffer)),
        referrer_buffer_(std::move(referrer_buffer)) {}

  // Nothing to send; the broker waits for the referred node's ReferredNodeConnect.
  bool Connect() override { return true; }

  // Beyond the base behaviour, a transport error also sends the referrer its one answer.
  void OnTransportError() override {
    if (!Settle()) return;
    RejectReferral();
    transport_->Deactivate();
  }

  void RejectReferral() {
    // The exchange makes sure the referrer gets at most one answer, whichever path rejects first.
    if (!answered_.exchange(true)) referrer_->RejectReferral(referral_id_);
  }

  bool OnReferredNodeConnect(Message& message) override {
    // Claims the single answer before anything else, so a later transport error cannot send a
    // rejection after acceptance, and a repeated greeting is refused.
    if (answered_.exchange(true)) return false;
    const auto params = message.params<msg::ReferredNodeConnect>();
    const Features features = Features::Deserialize(message, params.features);
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
        node_, LinkSide::kA, features, std::move(broker_buffer_.mapping));
    if (!memory) {
      // Called directly because answered_ is already claimed above.
      referrer_->RejectReferral(referral_id_);
      return false;
    }
    // Cancelled as this node closed: the referrer hears nothing more, and
    // its referral fails when its link to this node goes.
    if (!Settle()) return true;
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, LinkSide::kA, broker_name_, referred_name_,
         NodeType::kNonBroker, kProtocolVersion, features, transport_,
         std::move(memory)});
    // Zero remote portals, matching the absence of portals on this side.
    if (!EstablishConnection(link, nullptr, 0)) {
      referrer_->RejectReferral(referral_id_);
      return true;
    }

    // A fresh transport pair: one end goes to the referrer and the other to the referred node, so
    // the two can link directly.
    auto [referrer_end, referred_end] = DriverTransport::CreatePair(
        node_->driver(), referrer_->transport().get(), link->transport().get());
    // Copied before the original is taken into the welcome, so the referred node and the referrer
    // both receive this buffer: the original in ReferredNodeWelcome, the copy in ReferralAccepted.
    DriverMemory referrer_buffer_copy = referrer_buffer_.memory.Clone();

    // The welcome tells the referred node its name and the referrer's version, portal count and
    // features.
    auto welcome = NewNodeMessage<msg::ReferredNodeWelcome>();
    auto w = welcome->params<msg::ReferredNodeWelcome>();
    w.name = referred_name_;
    w.broker_name = broker_name_;
    w.referrer_name = referrer_->remote_name();
    w.broker_protocol_version = kProtocolVersion;
    w.referrer_protocol_version = referrer_->remote_protocol_version();
    w.referrer_num_initial_portals = referrer_num_portals_;
    w.broker_link_buffer =
        welcome->AppendDriverObject(broker_buffer_.memory.TakeDriverObject());
    w.referrer_transport =
        welcome->AppendDriverObject(referred_end->TakeDriverObject());
    w.referrer_link_buffer =
        welcome->AppendDriverObject(referrer_buffer_.memory.TakeDriverObject());
    w.broker_features = node_->features().Serialize(*welcome);
    w.referrer_features = referrer_->remote_features().Serialize(*welcome);
    welcome->set_params(w);
    link->Transmit(*welcome);

    // The referrer learns the referred node's name, version, portal count and features, and gets
    // the other transport end.
    auto accepted = NewNodeMessage<msg::ReferralAccepted>();
    auto a = accepted->params<msg::ReferralAccepted>();
    a.referral_id = referral_id_;
    a.protocol_version = params.protocol_version;
    a.num_initial_portals = params.num_initial_portals;
    a.name = referred_name_;
    a.transport =
        accepted->AppendDriverObject(referrer_end->TakeDriverObject());
    a.link_buffer = referrer_buffer_copy.is_valid()
                        ? accepted->AppendDriverObject(
                              referrer_buffer_copy.TakeDriverObject())
                        : msg::kNoDriverObject;
    a.features = features.Serialize(*accepted);
    accepted->set_params(a);
    referrer_->Transmit(*accepted);
    return true;
  }

 private:
  const uint64_t referral_id_;
  const uint32_t referrer_num_portals_;
  const Ref<NodeLink> referrer_;
  const NodeName broker_name_;
  const NodeName referred_name_;
  NodeLinkMemory::Allocation broker_buffer_;
  NodeLinkMemory::Allocation referrer_buffer_;
  // The referrer gets exactly one answer.
  std::atomic<bool> answered_{false};
};

}  // namespace

// num_portals_ is read before portals is moved and keeps the count announced in the greeting after
// portals_ is cleared.
NodeConnector::NodeConnector(Ref<Node> node, Ref<DriverTransport> transport,
                             uint32_t flags, std::vector<Ref<Router>> portals,
                             Callback callback)
    : node_(std::move(node)), transport_(std::move(transport)), flags_(flags),
      num_portals_(static_cast<uint32_t>(portals.size())),
      portals_(std::move(portals)), callback_(std::move(callback)) {}

NodeConnector::~NodeConnector() = default;

// static
Result NodeConnector::ConnectNode(Ref<Node> node,
                                  Ref<DriverTransport> transport,
                                  uint32_t flags,
                                  std::vector<Ref<Router>> portals,
                                  Callback callback) {
  const bool broker = node->is_broker();
  const bool to_broker = flags & kConnectToBroker;
  const bool inherit = flags & kConnectInheritBroker;
  const bool share = flags & kConnectShareBroker;
  // Valid combinations: broker alone (new client), broker with kConnectToBroker (peer broker), and
  // a non-broker with exactly one of kConnectToBroker, kConnectInheritBroker or
  // kConnectShareBroker.
  if (share && (to_broker || inherit || broker)) return kResultInvalidArgument;
  if ((inherit || share) && (to_broker || broker)) {
    return kResultInvalidArgument;
  }
  if (!broker && !to_broker && !inherit && !share) {
    return kResultInvalidArgument;
  }

  NodeLinkMemory::Allocation buffer;
  // Only a broker allocates; the buffer stays empty for the other kinds. Failing to allocate it
  // fails the whole call.
  if (broker) {
    buffer = NodeLinkMemory::AllocateMemory(node->driver());
    if (!buffer.memory.is_valid()) return kResultResourceExhausted;
  }
  Ref<NodeConnector> connector;
  // A referrer skips ActivateAndConnect: it never listens on the transport and is not registered
  // as pending.
  if (share) {
    // Nothing travels on the transport until the broker hands it on.
    connector = MakeRefCounted<NodeConnectorForReferrer>(
        node, transport, flags, std::move(portals), std::move(callback));
    return connector->Connect() ? kResultOk : kResultUnknown;
  }
  if (inherit) {
    connector = MakeRefCounted<NodeConnectorForReferredClient>(
        node, transport, flags, std::move(portals), std::move(callback));
  } else if (broker && !to_broker) {
    connector = MakeRefCounted<NodeConnectorForNewClient>(
        node, transport, flags, std::move(portals), std::move(callback),
        std::move(buffer));
  } else if (broker) {
    connector = MakeRefCounted<NodeConnectorForPeerBroker>(
        node, transport, flags, std::move(portals), std::move(callback),
        std::move(buffer));
  } else {
    connector = MakeRefCounted<NodeConnectorForOwnBroker>(
        node, transport, flags, std::move(portals), std::move(callback));
  }
  return connector->ActivateAndConnect();
}

// static
void NodeConnector::ConnectReferredNode(
    Ref<Node> node, Ref<DriverTransport> transport, uint64_t referral_id,
    uint32_t referrer_num_portals, Ref<NodeLink> referrer,
    NodeLinkMemory::Allocation broker_buffer,
    NodeLinkMemory::Allocation referrer_buffer) {
  auto connector = MakeRefCounted<NodeConnectorForReferral>(
      std::move(node), std::move(transport), referral_id, referrer_num_portals,
      std::move(referrer), std::move(broker_buffer),
      std::move(referrer_buffer));
  // If activation fails, the referrer still hears a rejection; answered_ keeps it to one.
  if (connector->ActivateAndConnect() != kResultOk) connector->RejectReferral();
}

Result NodeConnector::ActivateAndConnect() {
  {
    std::lock_guard lock(mutex_);
    // Tells Cancel that the transport is not active yet, so Cancel leaves deactivation to this
    // method.
    activating_ = true;
  }
  // Registered first, so that closing the node can cancel the connector from here on.
  if (!node_->AddPendingConnector(WrapRefCounted(this))) {
    // The node is closed: nothing would ever let go of the transport.
    if (Settle()) RejectConnection();
    return kResultUnknown;
  }
  transport_->set_listener(WrapRefCounted(this));
  // The greeting goes out before anything can arrive: once the peer's
  // greeting is handled, the new link may send at once (a referral waiting
  // for the broker link does), and nothing may overtake the greeting.
  const bool sent = Connect();
  const bool activated = transport_->Activate() == kResultOk;
  bool cancelled_meanwhile;
  {
    std::lock_guard lock(mutex_);
    activating_ = false;
    // Cancel may have run between the two locked blocks; it then skipped deactivation, which is
    // done below.
    cancelled_meanwhile = state_ == State::kCancelled;
  }
  // The transport never became active; the connector is rejected and the listener released.
  if (!activated) {
    if (Settle()) RejectConnection();
    transport_->set_listener(nullptr);
    return kResultUnknown;
  }
  if (cancelled_meanwhile) transport_->Deactivate();
  // A failed send leaves the transport active and the connector pending, to be settled by an
  // error, a greeting or the node's closing.
  return sent ? kResultOk : kResultUnknown;
}

// The single transition out of pending; only the caller that gets true may finish the connection.
// A cancelled connector is never settled.
bool NodeConnector::Settle() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kPending) return false;
    state_ = State::kSettled;
  }
  node_->RemovePendingConnector(this);
  return true;
}

void NodeConnector::Cancel() {
  bool deactivate;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kPending) return;
    state_ = State::kCancelled;
    // While ActivateAndConnect is still activating, deactivating here could race with activation;
    // it deactivates afterward instead.
    deactivate = !activating_;
  }
  RejectConnection();
  if (deactivate && transport_) transport_->Deactivate();
}

void NodeConnector::OnTransportError() {
  // Once settled otherwise, the transport is the new link's or is being let
  // go of already.
  if (!Settle()) return;
  RejectConnection();
  transport_->Deactivate();
}

// Moving the callback and portals out before use makes a second call a no-op.
void NodeConnector::RejectConnection() {
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) callback(nullptr);
  std::vector<Ref<Router>> portals = std::move(portals_);
  portals_.clear();
  for (Ref<Router>& portal : portals) {
    portal->AcceptRouteDisconnectedFrom(LinkType::kCentral);
  }
}

bool NodeConnector::EstablishConnection(Ref<NodeLink> link,
                                        Ref<NodeLink> broker_link,
                                        uint32_t remote_num_portals) {
  // Fails when the node is closed; the connection is then rejected.
  if (!node_->AddConnection(link->remote_name(),
                            {link, std::move(broker_link)})) {
    RejectConnection();
    return false;
  }
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) callback(link);
  // Only portals both sides created are linked: with 3 local and 2 remote, portals 0 and 1 get
  // router links and portal 2 is closed.
  const size_t n = std::min<size_t>(portals_.size(), remote_num_portals);
  for (size_t i = 0; i < portals_.size(); ++i) {
    Ref<Router>& portal = portals_[i];
    if (i >= n) {
      portal->AcceptRouteClosureFrom(LinkType::kCentral, 0);
      continue;
    }
    // Sublink i uses the initial router link state i from the shared memory, so both sides pair
    // portals by index.
    Ref<RemoteRouterLink> router_link = link->AddRemoteRouterLink(
        i, link->memory()->GetInitialRouterLinkState(i), LinkType::kCentral,
        link->side(), portal);
    if (router_link) {
      portal->SetOutwardLink(std::move(router_link));
    } else {
      // Without a router link the portal sees its route disconnected, as on rejection.
      portal->AcceptRouteDisconnectedFrom(LinkType::kCentral);
    }
  }
  portals_.clear();
  return true;
}

}  // namespace zavik
