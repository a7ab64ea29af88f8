/*
 * Keeps this node's links to other nodes by remote name, its link to a broker, and the
 * introductions it is waiting for, all guarded by mutex_. Callers get links through EstablishLink:
 * a known connection answers at once, otherwise a non-broker asks its broker, or a broker asks the
 * other brokers it knows, and HandleIntroduction later adds the link and runs the waiting
 * callbacks. Brokers pair two remote nodes in IntroduceRemoteNodes by handing each one end of a
 * new transport pair and a handle to one shared buffer. Methods copy what they need under the lock
 * and call into links and callbacks only after releasing it. Close marks the node closed so that
 * later connections and connectors are refused, then tears everything down.
 */
#include "zavik/node.h"

#include <algorithm>
#include <cstring>

#include "zavik/driver_transport.h"
#include "zavik/node_connector.h"
#include "zavik/node_link.h"
#include "zavik/node_link_memory.h"
#include "zavik/router.h"

namespace zavik {

// Copies at most options->size bytes, so a caller's smaller or larger options struct is accepted
// and fields it lacks keep the values options_ already had; size is then set to this struct's own
// size. A broker names itself here, while a non-broker takes its name from its broker link in
// AddConnection.
Node::Node(Type type, const ZavikDriver* driver, const NodeOptions* options)
    : ApiObject(kNode), type_(type), driver_(driver) {
  if (options) {
    std::memcpy(&options_, options,
                std::min<size_t>(sizeof(options_), options->size));
  }
  options_.size = sizeof(options_);
  features_ = Features::FromNodeOptions(options ? &options_ : nullptr);
  if (type_ == Type::kBroker) assigned_name_ = GenerateRandomName();
}

Node::~Node() = default;

NodeType Node::node_type() const {
  return is_broker() ? NodeType::kBroker : NodeType::kNonBroker;
}

NodeName Node::GenerateRandomName() const {
  NodeName name;
  // The name is filled with random bytes from the driver.
  driver_->table->GenerateRandomBytes(driver_, sizeof(name), 0, nullptr, &name);
  return name;
}

Result Node::ConnectNode(Ref<DriverTransport> transport, uint32_t flags,
                         std::span<Handle> initial_portals) {
  // One router per initial portal. The caller's handles are written only after the connect call
  // succeeds, so on failure the routers are released along with the vector.
  std::vector<Ref<Router>> portals;
  portals.reserve(initial_portals.size());
  for (size_t i = 0; i < initial_portals.size(); ++i) {
    portals.push_back(MakeRefCounted<Router>());
  }
  Ref<Node> self = WrapRefCounted(this);
  const Result result = NodeConnector::ConnectNode(
      self, std::move(transport), flags, portals,
      [self, flags](Ref<NodeLink> link) {
        // self keeps the node alive until the callback runs; a non-broker that fails to reach its
        // broker shuts down.
        if (!link && (flags & kConnectToBroker) && !self->is_broker()) {
          self->ShutDown();
        }
      });
  if (result != kResultOk) return result;
  for (size_t i = 0; i < portals.size(); ++i) {
    initial_portals[i] = ApiObject::ReleaseAsHandle(std::move(portals[i]));
  }
  return kResultOk;
}

NodeName Node::GetAssignedName() {
  std::lock_guard lock(mutex_);
  return assigned_name_;
}

Ref<NodeLink> Node::GetBrokerLink() {
  std::lock_guard lock(mutex_);
  return broker_link_;
}

std::optional<Node::Connection> Node::GetConnection(const NodeName& name) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(name);
  if (it == connections_.end()) return std::nullopt;
  // Returns a copy, so its links stay referenced after the lock is released.
  return it->second;
}

Ref<NodeLink> Node::GetLink(const NodeName& name) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(name);
  return it == connections_.end() ? nullptr : it->second.link;
}

void Node::SetAllocationDelegate(Ref<NodeLink> link) {
  std::lock_guard lock(mutex_);
  // Ignored once closed, so no delegate can be set after Close.
  if (closed_) return;
  allocation_delegate_ = std::move(link);
}

void Node::AllocateSharedMemory(size_t size, MemoryCallback callback) {
  Ref<NodeLink> delegate;
  {
    std::lock_guard lock(mutex_);
    // The delegate is copied under the lock and asked outside it; with none, memory comes straight
    // from the driver.
    delegate = allocation_delegate_;
  }
  if (delegate) {
    delegate->RequestMemory(size, std::move(callback));
    return;
  }
  callback(DriverMemory(driver_, size));
}

void Node::WaitForBrokerLinkAsync(EstablishLinkCallback callback) {
  Ref<NodeLink> link;
  {
    std::lock_guard lock(mutex_);
    if (!broker_link_) {
      // A waiter queued here runs in AddConnection when a broker link arrives; ShutDown discards
      // queued waiters without calling them.
      broker_link_waiters_.push_back(std::move(callback));
      return;
    }
    link = broker_link_;
  }
  callback(std::move(link));
}

bool Node::AddPendingConnector(Ref<NodeConnector> connector) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  NodeConnector* key = connector.get();
  // Keyed by the raw pointer, so RemovePendingConnector can find the entry from the connector
  // alone; refused after Close.
  pending_connectors_.emplace(key, std::move(connector));
  return true;
}

void Node::RemovePendingConnector(NodeConnector* connector) {
  Ref<NodeConnector> removed;  // Let go of outside the lock.
  std::lock_guard lock(mutex_);
  auto it = pending_connectors_.find(connector);
  if (it == pending_connectors_.end()) return;
  removed = std::move(it->second);
  pending_connectors_.erase(it);
}

bool Node::AddConnection(const NodeName& name, Connection connection) {
  std::vector<EstablishLinkCallback> waiters;
  Ref<NodeLink> broker_link;
  // Loops until the name is free: a link already under the name is dropped outside the lock and
  // the insert retried. Once closed, nothing is inserted, the new link is deactivated and false is
  // returned.
  for (;;) {
    Ref<NodeLink> replaced;
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      // While closed, the pair stands for a failed insert with no existing entry to replace.
      auto [it, inserted] = closed_
                                ? std::pair{connections_.end(), false}
                                : connections_.try_emplace(name, connection);
      if (inserted) {
        const Ref<NodeLink>& link = connection.link;
        // A broker records a remote broker in other_brokers_; a non-broker takes it as its broker
        // link, takes its own assigned name from it, and collects the waiters to run after the
        // lock is released.
        if (link->remote_type() == NodeType::kBroker) {
          if (is_broker()) {
            other_brokers_[name] = link;
          } else {
            broker_link_ = link;
            broker_link = link;
            assigned_name_ = link->local_name();
            waiters = std::move(broker_link_waiters_);
            broker_link_waiters_.clear();
          }
        }
        break;
      }
      refused = closed_;
      if (!refused) replaced = it->second.link;
    }
    if (refused) {
      connection.link->Deactivate();
      return false;
    }
    DropConnection(*replaced);
  }
  // Waiters get the broker link outside the lock.
  for (EstablishLinkCallback& waiter : waiters) waiter(broker_link);
  return true;
}

void Node::DropConnection(NodeLink& link) {
  // held keeps link alive through Deactivate even if its map entry held the last reference.
  Ref<NodeLink> held = WrapRefCounted(&link);
  bool was_broker_link = false;
  std::vector<NodeName> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(link.remote_name());
    // A link no longer mapped under its remote name, or replaced by another, is left alone.
    if (it == connections_.end() || it->second.link.get() != &link) return;
    connections_.erase(it);
    if (broker_link_.get() == &link) {
      broker_link_.reset();
      was_broker_link = true;
    } else if (link.remote_type() == NodeType::kBroker) {
      other_brokers_.erase(link.remote_name());
    }
    if (allocation_delegate_.get() == &link) allocation_delegate_.reset();
    // Every pending name is collected; NotifyIntroductionFailed fails only those whose last asked
    // broker was this link.
    for (const auto& [name, record] : pending_introductions_) {
      pending.push_back(name);
    }
  }
  link.Deactivate();
  // Losing the broker link shuts the whole node down, and ShutDown fails the pending introductions
  // instead.
  if (was_broker_link) {
    ShutDown();
    return;
  }
  for (const NodeName& name : pending) NotifyIntroductionFailed(link, name);
}

// Everything is swapped out under the lock and torn down after it, so Deactivate and callbacks
// never run with mutex_ held. Pending introduction callbacks get null, while broker waiters are
// destroyed without a call. closed_ is left as it is; only Close sets it.
void Node::ShutDown() {
  absl::flat_hash_map<NodeName, Connection> connections;
  Ref<NodeLink> broker_link;
  Ref<NodeLink> delegate;
  std::vector<EstablishLinkCallback> waiters;
  absl::flat_hash_map<NodeName, PendingIntroduction> pending;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
    broker_link = std::move(broker_link_);
    delegate = std::move(allocation_delegate_);
    waiters.swap(broker_link_waiters_);
    other_brokers_.clear();
    pending.swap(pending_introductions_);
    assigned_name_ = NodeName();
  }
  for (auto& [name, connection] : connections) connection.link->Deactivate();
  if (broker_link) broker_link->Deactivate();
  for (auto& [name, introduction] : pending) {
    for (EstablishLinkCallback& callback : introduction.callbacks) {
      callback(nullptr);
    }
  }
  waiters.clear();
}

void Node::EstablishLink(const NodeName& name, EstablishLinkCallback callback) {
  std::vector<Ref<NodeLink>> brokers;
  Ref<NodeLink> existing;
  bool send = false;
  {
    // A known link answers at once. Otherwise a non-broker asks its broker and a broker asks every
    // other broker it knows; only the first request for a name is sent, and later callers join its
    // callback list. With no broker to ask, the callback gets null.
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(name); it != connections_.end()) {
      existing = it->second.link;
    } else {
      if (!is_broker()) {
        if (broker_link_) brokers.push_back(broker_link_);
      } else {
        for (const auto& [broker_name, link] : other_brokers_) {
          brokers.push_back(link);
        }
      }
      if (!brokers.empty()) {
        auto [it, inserted] = pending_introductions_.try_emplace(name);
        it->second.callbacks.push_back(std::move(callback));
        if (inserted) {
          for (const Ref<NodeLink>& broker : brokers) {
            // The asked brokers are recorded, so the request fails only after each of them has
            // reported failure.
            it->second.brokers.insert(broker->remote_name());
          }
          send = true;
        }
      }
    }
  }
  if (existing) {
    callback(std::move(existing));
    return;
  }
  if (brokers.empty()) {
    callback(nullptr);
    return;
  }
  if (send) {
    for (const Ref<NodeLink>& broker : brokers) {
      broker->RequestIntroduction(name);
    }
  }
}

void Node::HandleIntroductionRequest(NodeLink& from, const NodeName& name) {
  std::optional<Connection> connection = GetConnection(name);
  // An unknown target is linked first through EstablishLink and the request then handled again; if
  // that fails, the requester gets a rejection.
  if (!connection) {
    Ref<NodeLink> requester = WrapRefCounted(&from);
    Ref<Node> self = WrapRefCounted(this);
    EstablishLink(name, [self, requester, name](Ref<NodeLink> link) {
      if (link) {
        self->HandleIntroductionRequest(*requester, name);
      } else {
        requester->RejectIntroduction(name);
      }
    });
    return;
  }
  const Ref<NodeLink>& link = connection->link;
  const Ref<NodeLink>& broker = connection->broker;
  // When the connection's broker is the link itself and a broker is asking, nothing is done.
  if (link == broker && from.remote_type() == NodeType::kBroker) return;
  // If the target came through another broker, the requester is a non-broker, and that broker's
  // link is side B here, the request goes to that broker as an indirect request naming both nodes.
  if (broker && broker != link && from.remote_type() == NodeType::kNonBroker &&
      broker->side() == LinkSide::kB) {
    auto message = NewNodeMessage<msg::IndirectIntroductionRequest>();
    auto params = message->params<msg::IndirectIntroductionRequest>();
    params.source_node = from.remote_name();
    params.target_node = name;
    message->set_params(params);
    broker->Transmit(*message);
    return;
  }
  // Otherwise this node introduces the requester and the target to each other.
  IntroduceRemoteNodes(from, *link);
}

bool Node::HandleIndirectIntroductionRequest(NodeLink& from,
                                             const NodeName& first,
                                             const NodeName& second) {
  // Always returns true. If the second node is not linked, it is linked first and the request
  // retried; on failure the first node, if still linked, gets a rejection. If the first node is
  // unknown, the second gets it.
  Ref<NodeLink> second_link = GetLink(second);
  Ref<NodeLink> first_link = GetLink(first);
  if (!second_link) {
    Ref<NodeLink> requester = WrapRefCounted(&from);
    Ref<Node> self = WrapRefCounted(this);
    EstablishLink(second, [self, requester, first, second](Ref<NodeLink> link) {
      if (link) {
        self->HandleIndirectIntroductionRequest(*requester, first, second);
      } else if (Ref<NodeLink> first_link = self->GetLink(first)) {
        first_link->RejectIntroduction(second);
      }
    });
    return true;
  }
  if (first_link) {
    IntroduceRemoteNodes(*first_link, *second_link);
  } else {
    second_link->RejectIntroduction(first);
  }
  return true;
}

void Node::IntroduceRemoteNodes(NodeLink& first, NodeLink& second) {
  // minmax orders the names, so A-with-B and B-with-A share one key and a concurrent second
  // introduction of the pair returns at once.
  const std::pair<NodeName, NodeName> key =
      std::minmax(first.remote_name(), second.remote_name());
  {
    std::lock_guard lock(mutex_);
    if (!introductions_in_progress_.insert(key).second) return;
  }
  // One shared buffer, cloned so each side gets its own handle, plus a new transport pair; if the
  // buffer or the clone is invalid, neither side is told anything.
  NodeLinkMemory::Allocation buffer = NodeLinkMemory::AllocateMemory(driver_);
  if (buffer.memory.is_valid()) {
    DriverMemory copy = buffer.memory.Clone();
    auto [transport_a, transport_b] = DriverTransport::CreatePair(
        driver_, first.transport().get(), second.transport().get());
    if (copy.is_valid()) {
      // first becomes side A with the original buffer; second becomes side B with the clone.
      first.AcceptIntroduction(
          second.remote_name(), LinkSide::kA, second.remote_type(),
          second.remote_protocol_version(), std::move(transport_a),
          std::move(buffer.memory), second.remote_features());
      second.AcceptIntroduction(
          first.remote_name(), LinkSide::kB, first.remote_type(),
          first.remote_protocol_version(), std::move(transport_b),
          std::move(copy), first.remote_features());
    }
  }
  // The key is released even when nothing was sent, so a later request can try again.
  std::lock_guard lock(mutex_);
  introductions_in_progress_.erase(key);
}

void Node::HandleIntroduction(NodeLink& from, const NodeName& name,
                              LinkSide side, NodeType remote_type,
                              uint32_t protocol_version,
                              Ref<DriverTransport> transport,
                              DriverMemoryMapping buffer,
                              Features remote_features) {
  // The memory and the inactive link are built before the lock is taken; if the memory cannot be
  // set up, the introduction is dropped.
  Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
      WrapRefCounted(this), side, remote_features, std::move(buffer));
  if (!memory) return;
  Ref<NodeLink> link = NodeLink::CreateInactive(
      {WrapRefCounted(this), side, GetAssignedName(), name, remote_type,
       protocol_version, remote_features, std::move(transport),
       std::move(memory)});
  std::vector<EstablishLinkCallback> callbacks;
  bool inserted = false;
  {
    std::lock_guard lock(mutex_);
    // Accepted only while open, with a broker role or a broker link, and when no connection to the
    // name exists; from is stored as the connection's broker, and callbacks waiting on the name
    // are taken.
    if (!closed_ && (is_broker() || broker_link_) &&
        !connections_.contains(name)) {
      connections_.emplace(name, Connection{link, WrapRefCounted(&from)});
      if (remote_type == NodeType::kBroker && is_broker()) {
        other_brokers_[name] = link;
      }
      inserted = true;
      if (auto it = pending_introductions_.find(name);
          it != pending_introductions_.end()) {
        callbacks = std::move(it->second.callbacks);
        pending_introductions_.erase(it);
      }
    }
  }
  if (!inserted) {
    // Never activated: the transport closes with the link.
    return;
  }
  // Activation and callbacks happen only after the lock is released.
  link->Activate();
  for (EstablishLinkCallback& callback : callbacks) callback(link);
}

void Node::NotifyIntroductionFailed(NodeLink& broker, const NodeName& name) {
  std::vector<EstablishLinkCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_introductions_.find(name);
    if (it == pending_introductions_.end()) return;
    // The failing broker is struck off the asked set; callbacks get null only once no asked broker
    // remains.
    it->second.brokers.erase(broker.remote_name());
    if (!it->second.brokers.empty()) return;
    callbacks = std::move(it->second.callbacks);
    pending_introductions_.erase(it);
  }
  for (EstablishLinkCallback& callback : callbacks) callback(nullptr);
}

bool Node::HandleRelayRequest(NodeLink& from, Message& message) {
  const auto params = message.params<msg::RelayRequest>();
  Ref<NodeLink> link = GetLink(params.destination);
  // An unknown destination drops the request but still returns true; only an array that fails its
  // checks returns false.
  if (!link) return true;
  std::vector<uint8_t> data;
  if (!message.GetArray(params.data, &data)) return false;
  auto relayed = NewNodeMessage<msg::RelayedMessage>();
  // out is a local copy: the offsets assigned below reach the message only through set_params
  // after all allocations.
  auto out = relayed->params<msg::RelayedMessage>();
  out.source = from.remote_name();
  out.data = relayed->AllocateArray<uint8_t>(data.size());
  // Empty data allocates no array and leaves offset 0, so there is nothing to copy.
  if (!data.empty()) {
    std::memcpy(relayed->MutableArrayBytes(out.data).data(), data.data(),
                data.size());
  }
  std::vector<DriverObjectHolder> objects =
      message.TakeDriverObjects(params.driver_objects);
  out.driver_objects = relayed->AppendDriverObjects(objects);
  relayed->set_params(out);
  link->Transmit(*relayed);
  return true;
}

bool Node::AcceptRelayedMessage(Message& message) {
  const auto params = message.params<msg::RelayedMessage>();
  Ref<NodeLink> link = GetLink(params.source);
  // A source with no link drops the message and returns true; otherwise that link handles it.
  if (!link) return true;
  return link->HandleRelayedMessage(message);
}

std::vector<NodeName> Node::ConnectedNamesForTesting() {
  std::lock_guard lock(mutex_);
  std::vector<NodeName> names;
  for (const auto& [name, connection] : connections_) names.push_back(name);
  return names;
}

Result Node::Close() {
  absl::flat_hash_map<NodeConnector*, Ref<NodeConnector>> connectors;
  {
    std::lock_guard lock(mutex_);
    // closed_ is set before ShutDown, so connections and connectors arriving meanwhile are
    // refused; connectors are cancelled after the lock is released.
    closed_ = true;
    connectors.swap(pending_connectors_);
  }
  ShutDown();
  for (auto& [key, connector] : connectors) connector->Cancel();
  return kResultOk;
}

}  // namespace zavik
