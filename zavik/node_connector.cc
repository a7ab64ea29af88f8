#include "zavik/node_connector.h"

#include <algorithm>

#include "base/check.h"
#include "zavik/driver_transport.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/remote_router_link.h"
#include "zavik/router.h"

namespace zavik {

namespace {

constexpr uint32_t kProtocolVersion = 0;

// A buffer the peer attached to its greeting, mapped; an invalid mapping
// when it is missing or cannot be mapped.
DriverMemoryMapping MapAttachedBuffer(Message& message, uint32_t index) {
  DriverMemory memory(message.TakeDriverObject(index));
  return memory.Map();
}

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
    if (!memory) return false;
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, LinkSide::kA, broker_name_, client_name_, NodeType::kNonBroker,
         params.protocol_version, features, transport_, std::move(memory)});
    EstablishConnection(link, nullptr, params.num_initial_portals);
    return true;
  }

 private:
  const NodeName broker_name_;
  const NodeName client_name_;
  NodeLinkMemory::Allocation buffer_;
};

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
    Ref<NodeLink> link = NodeLink::CreateActive(
        {node_, LinkSide::kB, params.receiver_name, params.broker_name,
         NodeType::kBroker, params.protocol_version, features, transport_,
         std::move(memory)});
    if (flags_ & kConnectToBrokerAsAllocationDelegate) {
      node_->SetAllocationDelegate(link);
    }
    EstablishConnection(link, link, params.num_initial_portals);
    return true;
  }
};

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
    if (params.name == own_name_) return false;
    const LinkSide side = own_name_ > params.name ? LinkSide::kA : LinkSide::kB;
    DriverMemoryMapping mapping =
        side == LinkSide::kA ? std::move(buffer_.mapping)
                             : MapAttachedBuffer(message, params.link_buffer);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, side, features, std::move(mapping));
    if (!memory) return false;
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

}  // namespace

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
  if (share && (to_broker || inherit || broker)) return kResultInvalidArgument;
  if ((inherit || share) && (to_broker || broker)) {
    return kResultInvalidArgument;
  }
  if (!broker && !to_broker && !inherit && !share) {
    return kResultInvalidArgument;
  }
  // Referrals between non-brokers are not offered by this core.
  if (inherit || share) return kResultUnimplemented;

  NodeLinkMemory::Allocation buffer;
  if (broker) {
    buffer = NodeLinkMemory::AllocateMemory(node->driver());
    if (!buffer.memory.is_valid()) return kResultResourceExhausted;
  }
  Ref<NodeConnector> connector;
  if (broker && !to_broker) {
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
  transport->set_listener(connector);
  if (transport->Activate() != kResultOk) {
    connector->RejectConnection();
    transport->set_listener(nullptr);
    return kResultUnknown;
  }
  if (!connector->Connect()) return kResultUnknown;
  return kResultOk;
}

void NodeConnector::OnTransportError() {
  RejectConnection();
  transport_->Deactivate();
}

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

void NodeConnector::EstablishConnection(Ref<NodeLink> link,
                                        Ref<NodeLink> broker_link,
                                        uint32_t remote_num_portals) {
  node_->AddConnection(link->remote_name(), {link, std::move(broker_link)});
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) callback(link);
  const size_t n = std::min<size_t>(portals_.size(), remote_num_portals);
  for (size_t i = 0; i < portals_.size(); ++i) {
    Ref<Router>& portal = portals_[i];
    if (i >= n) {
      portal->AcceptRouteClosureFrom(LinkType::kCentral, 0);
      continue;
    }
    Ref<RemoteRouterLink> router_link = link->AddRemoteRouterLink(
        i, link->memory()->GetInitialRouterLinkState(i), LinkType::kCentral,
        link->side(), portal);
    if (router_link) {
      portal->SetOutwardLink(std::move(router_link));
    } else {
      portal->AcceptRouteDisconnectedFrom(LinkType::kCentral);
    }
  }
  portals_.clear();
}

}  // namespace zavik
