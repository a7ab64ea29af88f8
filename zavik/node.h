// A node of the routing core: normally one per process. A broker names its
// clients and introduces nodes to each other; a non-broker reaches other
// nodes through its broker. The node keeps its links, the introductions it
// waits for and the callbacks waiting for its broker link.
#ifndef ZAVIK_NODE_H_
#define ZAVIK_NODE_H_

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "zavik/api_object.h"
#include "zavik/driver_object_holder.h"
#include "zavik/features.h"
#include "zavik/node_messages.h"

namespace zavik {

class DriverTransport;
class NodeConnector;
class NodeLink;
enum class NodeType : uint8_t;

template <typename H>
H AbslHashValue(H h, const NodeName& name) {
  return H::combine(std::move(h), name.words[0], name.words[1]);
}

class Node : public ApiObject {
 public:
  enum class Type { kBroker, kNonBroker };
  using EstablishLinkCallback = std::function<void(Ref<NodeLink>)>;
  using MemoryCallback = std::function<void(DriverMemory)>;

  struct Connection {
    Ref<NodeLink> link;
    Ref<NodeLink> broker;
  };

  // Copies at most the first 48 bytes of |options|.
  Node(Type type, const ZavikDriver* driver, const NodeOptions* options);

  Type type() const { return type_; }
  bool is_broker() const { return type_ == Type::kBroker; }
  NodeType node_type() const;
  const ZavikDriver* driver() const { return driver_; }
  const NodeOptions& options() const { return options_; }
  const Features& features() const { return features_; }

  NodeName GenerateRandomName() const;

  // Creates one portal per entry of |initial_portals| and starts connecting
  // over |transport|.
  Result ConnectNode(Ref<DriverTransport> transport, uint32_t flags,
                     std::span<Handle> initial_portals);

  NodeName GetAssignedName();
  Ref<NodeLink> GetBrokerLink();
  std::optional<Connection> GetConnection(const NodeName& name);
  Ref<NodeLink> GetLink(const NodeName& name);
  void SetAllocationDelegate(Ref<NodeLink> link);
  void AllocateSharedMemory(size_t size, MemoryCallback callback);
  void WaitForBrokerLinkAsync(EstablishLinkCallback callback);

  // A connection waiting for its peer's greeting, which closing the node
  // cancels. False when the node is closed already.
  bool AddPendingConnector(Ref<NodeConnector> connector);
  // The connection was decided (made, refused or failed).
  void RemovePendingConnector(NodeConnector* connector);

  // False when the node is closed; the link is then deactivated.
  bool AddConnection(const NodeName& name, Connection connection);
  void DropConnection(NodeLink& link);
  void ShutDown();

  void EstablishLink(const NodeName& name, EstablishLinkCallback callback);

  void HandleIntroductionRequest(NodeLink& from, const NodeName& name);
  bool HandleIndirectIntroductionRequest(NodeLink& from, const NodeName& first,
                                         const NodeName& second);
  void IntroduceRemoteNodes(NodeLink& first, NodeLink& second);
  void HandleIntroduction(NodeLink& from, const NodeName& name, LinkSide side,
                          NodeType remote_type, uint32_t protocol_version,
                          Ref<DriverTransport> transport,
                          DriverMemoryMapping buffer, Features remote_features);
  void NotifyIntroductionFailed(NodeLink& broker, const NodeName& name);
  bool HandleRelayRequest(NodeLink& from, Message& message);
  bool AcceptRelayedMessage(Message& message);

  std::vector<NodeName> ConnectedNamesForTesting();

  // ApiObject:
  Result Close() override;

 private:
  struct PendingIntroduction {
    absl::flat_hash_set<NodeName> brokers;
    std::vector<EstablishLinkCallback> callbacks;
  };

  ~Node() override;

  const Type type_;
  const ZavikDriver* const driver_;
  NodeOptions options_ = {};
  Features features_;

  std::mutex mutex_;
  NodeName assigned_name_;
  Ref<NodeLink> broker_link_;
  Ref<NodeLink> allocation_delegate_;
  absl::flat_hash_map<NodeName, Connection> connections_;
  absl::flat_hash_map<NodeName, PendingIntroduction> pending_introductions_;
  absl::flat_hash_set<std::pair<NodeName, NodeName>> introductions_in_progress_;
  std::vector<EstablishLinkCallback> broker_link_waiters_;
  absl::flat_hash_map<NodeName, Ref<NodeLink>> other_brokers_;
  // Connections whose peers have not greeted yet. The driver keeps each
  // one's transport, and through it the connector and this node, until the
  // peer greets or goes away; closing the node cancels them, since a peer
  // that does neither is no reason to keep a closed node.
  absl::flat_hash_map<NodeConnector*, Ref<NodeConnector>> pending_connectors_;
  // Set once the node's handle is closed: a connection that completes
  // afterwards is turned away, since nothing would ever drop it again.
  bool closed_ = false;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_H_
