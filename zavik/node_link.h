// One node's end of an established connection to another node: it owns the
// transport and the shared link memory, carries any number of routes as
// sublinks, numbers outgoing node messages, relays what its transport
// cannot carry through the broker, and handles every node message that
// arrives after the connection was set up.
#ifndef ZAVIK_NODE_LINK_H_
#define ZAVIK_NODE_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "zavik/driver_object_holder.h"
#include "zavik/features.h"
#include "zavik/fragment.h"
#include "zavik/node_messages.h"
#include "zavik/router_link.h"

namespace zavik {

class DriverTransport;
class Node;
class NodeLinkMemory;
class Parcel;
class RemoteRouterLink;
class Router;
struct RouterLinkState;

enum class NodeType : uint8_t { kBroker = 0, kNonBroker = 1 };

class NodeLink : public NodeMessageListener {
 public:
  struct Sublink {
    Ref<RemoteRouterLink> router_link;
    Ref<Router> receiver;
  };
  using ReferralCallback = std::function<void(Ref<NodeLink>, uint32_t)>;
  using MemoryCallback = std::function<void(DriverMemory)>;

  struct Params {
    Ref<Node> node;
    LinkSide side = LinkSide::kA;
    NodeName local_name;
    NodeName remote_name;
    NodeType remote_type = NodeType::kNonBroker;
    uint32_t remote_protocol_version = 0;
    Features remote_features;
    Ref<DriverTransport> transport;
    Ref<NodeLinkMemory> memory;
  };

  static Ref<NodeLink> CreateActive(Params params);
  static Ref<NodeLink> CreateInactive(Params params);

  void Activate();
  void Deactivate();

  const Ref<Node>& node() const { return node_; }
  LinkSide side() const { return side_; }
  const NodeName& local_name() const { return local_name_; }
  const NodeName& remote_name() const { return remote_name_; }
  NodeType remote_type() const { return remote_type_; }
  uint32_t remote_protocol_version() const { return remote_protocol_version_; }
  const Features& remote_features() const { return remote_features_; }
  const Features& available_features() const { return available_features_; }
  const Ref<DriverTransport>& transport() const { return transport_; }
  const Ref<NodeLinkMemory>& memory() const { return memory_; }

  Ref<RemoteRouterLink>
  AddRemoteRouterLink(SublinkId sublink,
                      FragmentRef<RouterLinkState> link_state, LinkType type,
                      LinkSide side, Ref<Router> router);
  void RemoveRemoteRouterLink(SublinkId sublink);
  std::optional<Sublink> GetSublink(SublinkId sublink);
  Ref<Router> GetRouter(SublinkId sublink);
  void DeliverParcelsAwaitingSublink(SublinkId sublink);
  size_t num_sublinks_for_testing();

  void RequestIntroduction(const NodeName& name);
  void AcceptIntroduction(const NodeName& name, LinkSide side,
                          NodeType node_type, uint32_t protocol_version,
                          Ref<DriverTransport> transport, DriverMemory memory,
                          Features features);
  void RejectIntroduction(const NodeName& name);
  // Asks the broker at the other end to take over the node at the far end
  // of |transport|; |callback| gets the new link to that node, or null.
  void ReferNonBroker(Ref<DriverTransport> transport,
                      uint32_t num_initial_portals, ReferralCallback callback);
  void RejectReferral(uint64_t referral_id);
  void AcceptBypassLink(const NodeName& current_peer_node,
                        SublinkId current_peer_sublink,
                        SequenceNumber inbound_sequence_length,
                        SublinkId new_sublink,
                        FragmentRef<RouterLinkState> link_state);
  void RequestMemory(size_t size, MemoryCallback callback);
  void AddBlockBuffer(BufferId id, uint32_t block_size, DriverMemory memory);
  void RelayMessage(const NodeName& destination, Message& message);
  Result Transmit(Message& message);

  // Used by the node for relayed messages whose source is this link's
  // remote node. False only for a relay that is itself malformed (the
  // relaying broker's fault); a relayed message this link refuses is a
  // violation of this link's peer.
  bool HandleRelayedMessage(Message& relay);

  // Removes and returns the callback of a referral this link asked for; an
  // empty one when the broker names a referral it never got.
  ReferralCallback TakePendingReferral(uint64_t referral_id);

  // The most bytes of parcel data that parcels waiting for their buffers
  // may name on one link. A well-behaved peer's block buffers come to a few
  // tens of megabytes in all (2 MiB of capacity per block size, each
  // growth step at most eight blocks), and a parcel waits only for one of
  // those that has not arrived yet.
  static constexpr size_t kMaxParcelBytesAwaitingBuffers = size_t{64} << 20;

  // The most a peer can make one link hold in parcels that wait for a part
  // it sends apart: their driver objects, the rest of their subparcel set,
  // or the route of their sublink. Each parcel counts its data and
  // kHeldParcelOverhead, each subparcel set its slots. A well-behaved
  // peer's parts follow each other closely, so little waits at any time.
  static constexpr size_t kMaxHeldParcelBytes = size_t{64} << 20;
  static constexpr size_t kHeldParcelOverhead = 256;

  // Fails this link for a protocol violation of its peer that came to light
  // outside the result of a handler: while a message of this link is being
  // handled on this thread, that message is refused (which fails the link
  // as every refusal does); otherwise the link fails at once. No other link
  // is touched.
  void OnPeerViolation();

  // NodeMessageListener:
  void OnTransportError() override;
  bool OnMessage(Message& message) override;
  bool OnReferralRequest(Message& message) override;
  bool OnReferralAccepted(Message& message) override;
  bool OnReferralRejected(Message& message) override;
  bool OnIntroductionRequest(Message& message) override;
  bool OnIntroduction(Message& message) override;
  bool OnIntroductionRejected(Message& message) override;
  bool OnIndirectIntroductionRequest(Message& message) override;
  bool OnNewBlockBuffer(Message& message) override;
  bool OnParcelDelivery(Message& message) override;
  bool OnParcelDriverObjects(Message& message) override;
  bool OnRouteClosure(Message& message) override;
  bool OnRouteDisconnection(Message& message) override;
  bool OnBypassPeer(Message& message) override;
  bool OnBypassLinkOffer(Message& message) override;
  bool OnProxyStop(Message& message) override;
  bool OnProxyStopping(Message& message) override;
  bool OnBypassPeerWithNewLink(Message& message) override;
  bool OnLocalPeerProxyStop(Message& message) override;
  bool OnRouterFlush(Message& message) override;
  bool OnMemoryRequest(Message& message) override;
  bool OnMemoryGrant(Message& message) override;
  bool OnRelayRequest(Message& message) override;
  bool OnRelayedMessage(Message& message) override;

  // Parcel reception.
  bool AcceptParcelWithoutDriverObjects(SublinkId sublink,
                                        std::unique_ptr<Parcel> parcel);
  bool AcceptParcelDriverObjects(SublinkId sublink,
                                 std::unique_ptr<Parcel> parcel);
  bool AcceptCompleteParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel);

 private:
  enum class State { kNeverActivated, kActive, kDisconnected };
  using ParcelKey = std::pair<SublinkId, SequenceNumber>;
  struct SubparcelSet {
    uint64_t received = 0;
    std::vector<std::unique_ptr<Parcel>> slots;
  };

  struct ParcelAwaitingBuffer;

  NodeLink(Params params, State state);
  ~NodeLink() override;

  void RunDisconnectionCleanup();
  void MaybeRotateRetiredSublinks();
  bool IsRetired(SublinkId sublink);
  // False when the parcel would take the link past what it may hold for a
  // peer (kMaxParcelBytesAwaitingBuffers, BufferPool::kMaxWaiters).
  bool WaitForParcelFragmentToResolve(SublinkId sublink,
                                      std::unique_ptr<Parcel> parcel,
                                      const FragmentDescriptor& descriptor,
                                      bool split);
  void ReleaseParcelBytesAwaitingBuffers(size_t bytes);
  // What |parcel| counts against kMaxHeldParcelBytes while it waits.
  static size_t HeldBytes(const Parcel& parcel);
  // Counts |bytes| more as held; false, counting nothing, when that would
  // pass the bound. Both need |mutex_|.
  bool Hold(size_t bytes);
  void Unhold(size_t bytes);
  bool DeliverBuiltParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                          bool split);
  bool AcceptBypassLinkFor(Ref<Router> router, SublinkId new_sublink,
                           const FragmentDescriptor& descriptor,
                           SequenceNumber inbound_length);

  const Ref<Node> node_;
  const LinkSide side_;
  const NodeName local_name_;
  const NodeName remote_name_;
  const NodeType remote_type_;
  const uint32_t remote_protocol_version_;
  const Features remote_features_;
  const Features available_features_;
  const Ref<DriverTransport> transport_;
  const Ref<NodeLinkMemory> memory_;

  std::atomic<uint64_t> next_outgoing_sequence_number_{0};

  std::mutex mutex_;
  State state_;
  // True while Activate brings the transport up; a Deactivate meanwhile
  // leaves the transport to it.
  bool activating_ = false;
  absl::flat_hash_map<SublinkId, Sublink> sublinks_;
  absl::flat_hash_set<SublinkId> retired_current_;
  absl::flat_hash_set<SublinkId> retired_previous_;
  int64_t last_rotation_ns_;
  absl::flat_hash_map<uint32_t, std::vector<MemoryCallback>> memory_requests_;
  absl::flat_hash_map<ParcelKey, std::unique_ptr<Parcel>>
      parcels_awaiting_driver_objects_;
  absl::flat_hash_map<ParcelKey, SubparcelSet> subparcel_sets_;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>>
      parcels_awaiting_sublink_;
  // The data bytes named by the parcels whose fragment's buffer has not
  // arrived.
  size_t parcel_bytes_awaiting_buffers_ = 0;
  // The bytes counted for the parcels (and subparcel sets) held in the three
  // maps above.
  size_t held_parcel_bytes_ = 0;
  uint64_t next_referral_id_ = 0;
  absl::flat_hash_map<uint64_t, ReferralCallback> pending_referrals_;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_LINK_H_
