// The greeting exchange that turns a fresh transport between two nodes
// into a node link: a broker meeting a new client, a client meeting its
// broker, two brokers meeting each other, or a referral: a non-broker
// hands a node it is connected to over to its own broker, which names the
// new node and links it to both.
#ifndef ZAVIK_NODE_CONNECTOR_H_
#define ZAVIK_NODE_CONNECTOR_H_

#include <functional>
#include <mutex>
#include <vector>

#include "zavik/driver_object_holder.h"
#include "zavik/node_link_memory.h"
#include "zavik/node_messages.h"
#include "zavik/ref_counted.h"

namespace zavik {

class DriverTransport;
class Node;
class NodeLink;
class Router;

inline constexpr uint32_t kConnectToBroker = 1;
inline constexpr uint32_t kConnectInheritBroker = 2;
inline constexpr uint32_t kConnectShareBroker = 4;
inline constexpr uint32_t kConnectToBrokerAsAllocationDelegate = 8;

class NodeConnector : public NodeMessageListener {
 public:
  using Callback = std::function<void(Ref<NodeLink>)>;

  static Result ConnectNode(Ref<Node> node, Ref<DriverTransport> transport,
                            uint32_t flags, std::vector<Ref<Router>> portals,
                            Callback callback);

  // The broker's side of a referral: takes over the node at the far end of
  // |transport| on behalf of the non-broker at |referrer|. Failures are
  // answered to the referrer with a rejection.
  static void ConnectReferredNode(Ref<Node> node,
                                  Ref<DriverTransport> transport,
                                  uint64_t referral_id,
                                  uint32_t referrer_num_portals,
                                  Ref<NodeLink> referrer,
                                  NodeLinkMemory::Allocation broker_buffer,
                                  NodeLinkMemory::Allocation referrer_buffer);

  // The node closed before the peer greeted: the connection is rejected and
  // the transport let go of, with nothing more said to the peer. Nothing
  // when the connection was decided already.
  void Cancel();

  // NodeMessageListener:
  void OnTransportError() override;

 protected:
  NodeConnector(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                std::vector<Ref<Router>> portals, Callback callback);
  ~NodeConnector() override;

  virtual bool Connect() = 0;
  // Starts listening on the transport and sends the greeting.
  Result ActivateAndConnect();

  // Claims the outcome of the connection: true for the first caller only
  // (the peer's greeting or a failure), false once it is decided or
  // cancelled. Only the caller that settled may go on to establish or
  // reject.
  bool Settle();

  // Registers the link with the node, reports it and binds the initial
  // portals to it. False when the node is closed: the connection is then
  // rejected. Only after Settle.
  bool EstablishConnection(Ref<NodeLink> link, Ref<NodeLink> broker_link,
                           uint32_t remote_num_portals);
  // The callback hears of no link and the initial portals are failed. Only
  // after Settle.
  void RejectConnection();

  const Ref<Node> node_;
  const Ref<DriverTransport> transport_;
  const uint32_t flags_;
  // The greeting may be answered before it is sent (the peer's greeting can
  // arrive once the transport is active), so the count is kept apart from
  // the portals that the answer takes.
  const uint32_t num_portals_;
  std::vector<Ref<Router>> portals_;
  Callback callback_;

 private:
  enum class State { kPending, kSettled, kCancelled };

  std::mutex mutex_;
  State state_ = State::kPending;
  // While the transport is being brought up, a Cancel leaves letting go of
  // it to the activation, which deactivates it once it is up.
  bool activating_ = false;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_CONNECTOR_H_
