// The messages that nodes exchange: identifiers, parameter layouts with
// their versions and validation data, and the listener through which a
// received message reaches its handler.
#ifndef ZAVIK_NODE_MESSAGES_H_
#define ZAVIK_NODE_MESSAGES_H_

#include <cstdint>
#include <memory>
#include <span>

#include "zavik/features.h"
#include "zavik/fragment.h"
#include "zavik/message.h"
#include "zavik/ref_counted.h"

namespace zavik {

class DriverTransport;

using SublinkId = uint64_t;
using SequenceNumber = uint64_t;

// id, name.
#define ZAVIK_NODE_MESSAGES(X)                                                 \
  X(0, BrokerConnect)                                                          \
  X(1, NonBrokerConnect)                                                       \
  X(2, ReferralRequest)                                                        \
  X(3, ReferredNodeConnect)                                                    \
  X(4, ReferredNodeWelcome)                                                    \
  X(5, ReferralAccepted)                                                       \
  X(6, ReferralRejected)                                                       \
  X(7, BrokerPeerConnect)                                                      \
  X(10, IntroductionRequest)                                                   \
  X(11, Introduction)                                                          \
  X(12, IntroductionRejected)                                                  \
  X(13, IndirectIntroductionRequest)                                           \
  X(14, NewBlockBuffer)                                                        \
  X(20, ParcelDelivery)                                                        \
  X(21, ParcelDriverObjects)                                                   \
  X(22, RouteClosure)                                                          \
  X(23, RouteDisconnection)                                                    \
  X(30, BypassPeer)                                                            \
  X(31, BypassLinkOffer)                                                       \
  X(32, ProxyStop)                                                             \
  X(33, ProxyStopping)                                                         \
  X(34, BypassPeerWithNewLink)                                                 \
  X(35, LocalPeerProxyStop)                                                    \
  X(36, RouterFlush)                                                           \
  X(64, MemoryRequest)                                                         \
  X(65, MemoryGrant)                                                           \
  X(66, RelayRequest)                                                          \
  X(67, RelayedMessage)

namespace msg {

// Defines msg::k<Name> as each message's id; the structs' kId members come from these.
#define ZAVIK_DECLARE_ID(id, name) inline constexpr uint8_t k##name = id;
ZAVIK_NODE_MESSAGES(ZAVIK_DECLARE_ID)
#undef ZAVIK_DECLARE_ID

inline constexpr uint32_t kNoDriverObject = kInvalidDriverObjectIndex;

// What a parcel's object is, one entry per object in a ParcelDelivery's
// handle types.
inline constexpr uint32_t kHandleTypePortal = 0;
// The object travels inside the same ParcelDelivery's driver objects.
inline constexpr uint32_t kHandleTypeBoxedDriverObject = 1;
// A boxed driver object that follows in a ParcelDriverObjects message.
inline constexpr uint32_t kHandleTypeRelayedBoxedDriverObject = 2;
// Like the other handle types, this is one value of a handle_types element, which is 4 bytes wide
// per its array metadata.
inline constexpr uint32_t kHandleTypeBoxedSubparcel = 3;

// Parameter blocks, laid out as they travel. Each starts with the struct
// header; the block sizes are the sizes of these structures.
struct BrokerConnect {
  static constexpr uint8_t kId = kBrokerConnect;
  StructHeader header;
  NodeName broker_name;
  NodeName receiver_name;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  // A driver object index, checked as version 0's only object field at block offset 48.
  uint32_t buffer;
  // Keeps features at 56, so version 1 starts right where version 0's 48 bytes end.
  uint32_t padding;
  // The offset of a features array of 8-byte elements. Without version 1 it is not read and the
  // features are empty.
  uint32_t features;  // Version 1.
  uint32_t padding2;
};
struct NonBrokerConnect {
  static constexpr uint8_t kId = kNonBrokerConnect;
  StructHeader header;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  // Version 1 starts at 16, after the 8 bytes of version 0.
  uint32_t features;  // Version 1.
  uint32_t padding;
};
struct ReferralRequest {
  static constexpr uint8_t kId = kReferralRequest;
  StructHeader header;
  uint64_t referral_id;
  uint32_t num_initial_portals;
  // A driver object index at offset 20, validated as Object(12) of version 0.
  uint32_t transport;
};
struct ReferredNodeConnect {
  static constexpr uint8_t kId = kReferredNodeConnect;
  StructHeader header;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  uint32_t features;  // Version 1.
  uint32_t padding;
};
struct ReferredNodeWelcome {
  static constexpr uint8_t kId = kReferredNodeWelcome;
  StructHeader header;
  NodeName name;
  NodeName broker_name;
  NodeName referrer_name;
  uint32_t broker_protocol_version;
  uint32_t referrer_protocol_version;
  uint32_t referrer_num_initial_portals;
  // This and the next two are driver object indices at 68, 72 and 76.
  uint32_t broker_link_buffer;
  uint32_t referrer_transport;
  uint32_t referrer_link_buffer;
  // This and referrer_features are features array offsets that make up version 1 at 80 and 84.
  uint32_t broker_features;    // Version 1.
  uint32_t referrer_features;  // Version 1.
};
struct ReferralAccepted {
  static constexpr uint8_t kId = kReferralAccepted;
  StructHeader header;
  uint64_t referral_id;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  NodeName name;
  // transport and link_buffer are driver object indices at 40 and 44; version 0 ends at 48.
  uint32_t transport;
  uint32_t link_buffer;
  uint32_t features;  // Version 1.
  uint32_t padding;
};
struct ReferralRejected {
  static constexpr uint8_t kId = kReferralRejected;
  StructHeader header;
  uint64_t referral_id;
};
struct BrokerPeerConnect {
  static constexpr uint8_t kId = kBrokerPeerConnect;
  StructHeader header;
  NodeName name;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  // A driver object index at 32; the padding that follows moves version 1 to 40.
  uint32_t link_buffer;
  uint32_t padding;
  uint32_t features;  // Version 1.
  uint32_t padding2;
};
struct IntroductionRequest {
  static constexpr uint8_t kId = kIntroductionRequest;
  StructHeader header;
  NodeName name;
};
struct Introduction {
  static constexpr uint8_t kId = kIntroduction;
  StructHeader header;
  NodeName name;
  // link_side and node_type are validated as enums with a maximum of 1, so a value of 2 refuses
  // the message.
  uint8_t link_side;
  uint8_t node_type;
  // Aligns protocol_version to 28, which puts transport and link_buffer at 32 and 36.
  uint8_t padding[2];
  uint32_t protocol_version;
  uint32_t transport;
  uint32_t link_buffer;
  uint32_t features;  // Version 1.
  uint32_t padding2;
};
struct IntroductionRejected {
  static constexpr uint8_t kId = kIntroductionRejected;
  StructHeader header;
  NodeName name;
};
struct IndirectIntroductionRequest {
  static constexpr uint8_t kId = kIndirectIntroductionRequest;
  StructHeader header;
  NodeName source_node;
  NodeName target_node;
};
struct NewBlockBuffer {
  static constexpr uint8_t kId = kNewBlockBuffer;
  StructHeader header;
  uint64_t buffer_id;
  uint32_t block_size;
  // A driver object index at 20.
  uint32_t buffer;
};
struct ParcelDelivery {
  static constexpr uint8_t kId = kParcelDelivery;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber sequence_number;
  uint32_t subparcel_index;
  uint32_t num_subparcels;
  // Sixteen bytes, from 32 to 48, with no validation metadata of its own.
  FragmentDescriptor parcel_fragment;
  // parcel_data, handle_types and new_routers are array offsets with 1-, 4- and 96-byte elements;
  // handle_types holds one kHandleType value per object.
  uint32_t parcel_data;
  uint32_t handle_types;
  uint32_t new_routers;
  uint32_t padding;
  // At 64, naming the range of the message's driver objects the parcel carries.
  DriverObjectArrayData driver_objects;
};
struct ParcelDriverObjects {
  static constexpr uint8_t kId = kParcelDriverObjects;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber sequence_number;
  // At 24, the only validated field of this message.
  DriverObjectArrayData driver_objects;
};
struct RouteClosure {
  static constexpr uint8_t kId = kRouteClosure;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber sequence_length;
};
struct RouteDisconnection {
  static constexpr uint8_t kId = kRouteDisconnection;
  StructHeader header;
  SublinkId sublink;
};
struct BypassPeer {
  static constexpr uint8_t kId = kBypassPeer;
  StructHeader header;
  SublinkId sublink;
  // Part of the 40-byte version-0 block; no metadata reads it.
  uint64_t reserved0;
  NodeName bypass_target_node;
  SublinkId bypass_target_sublink;
};
struct BypassLinkOffer {
  static constexpr uint8_t kId = kBypassLinkOffer;
  StructHeader header;
  NodeName current_peer_node;
  SublinkId current_peer_sublink;
  SequenceNumber inbound_sequence_length_from_bypassed_link;
  SublinkId new_sublink;
  FragmentDescriptor new_link_state_fragment;
};
struct ProxyStop {
  static constexpr uint8_t kId = kProxyStop;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber proxy_inbound_sequence_length;
  SequenceNumber proxy_outbound_sequence_length;
};
struct ProxyStopping {
  static constexpr uint8_t kId = kProxyStopping;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber inbound_sequence_length;
};
struct BypassPeerWithNewLink {
  static constexpr uint8_t kId = kBypassPeerWithNewLink;
  StructHeader header;
  SublinkId sublink;
  SublinkId new_sublink;
  FragmentDescriptor new_link_state_fragment;
  SequenceNumber inbound_sequence_length;
};
struct LocalPeerProxyStop {
  static constexpr uint8_t kId = kLocalPeerProxyStop;
  StructHeader header;
  SublinkId sublink;
  SequenceNumber outbound_sequence_length;
};
struct RouterFlush {
  static constexpr uint8_t kId = kRouterFlush;
  StructHeader header;
  SublinkId sublink;
};
struct MemoryRequest {
  static constexpr uint8_t kId = kMemoryRequest;
  StructHeader header;
  uint32_t size;
  uint32_t padding;
};
struct MemoryGrant {
  static constexpr uint8_t kId = kMemoryGrant;
  StructHeader header;
  uint32_t size;
  // A driver object index at 12.
  uint32_t buffer;
};
struct RelayRequest {
  static constexpr uint8_t kId = kRelayRequest;
  StructHeader header;
  NodeName destination;
  // The offset of a byte array; padding keeps driver_objects at 32.
  uint32_t data;
  uint32_t padding;
  DriverObjectArrayData driver_objects;
};
struct RelayedMessage {
  static constexpr uint8_t kId = kRelayedMessage;
  StructHeader header;
  NodeName source;
  // RelayedMessage shares RelayRequest's 40-byte layout and metadata, with source in place of
  // destination.
  uint32_t data;
  uint32_t padding;
  DriverObjectArrayData driver_objects;
};

}  // namespace msg

// What the receiver knows of one message type.
struct NodeMessageInfo {
  uint8_t id;
  const char* name;
  // sizeof the struct, so it covers every version and matches what NewNodeMessage allocates.
  uint32_t block_size;
  // Ordered by version, each starting where the previous one ends.
  std::span<const VersionMetadata> versions;
};

// Null for an id that is not a node message.
const NodeMessageInfo* FindNodeMessageInfo(uint8_t id);
// Every entry, in list order; tests iterate it to cover all 28 messages.
std::span<const NodeMessageInfo> AllNodeMessageInfos();

// A message of type P, its parameter block zero-filled with the few
// non-zero defaults written.
template <typename P>
std::unique_ptr<Message> NewNodeMessage() {
  // The block is exactly sizeof(P), so params_size always equals the info table's block_size for
  // P.
  auto message = std::make_unique<Message>(P::kId, sizeof(P));
  message->set_params(P{});
  return message;
}
// The same by id; null for an unknown id.
std::unique_ptr<Message> NewNodeMessage(uint8_t id);

// Receives node messages from a transport. A handler returns false for a
// message it refuses; the default handlers refuse everything.
class NodeMessageListener : public RefCounted {
 public:
  // The common receive path: copies, validates and dispatches.
  bool OnTransportMessage(const RawMessage& raw, DriverTransport& transport,
                          DriverHandle envelope);
  // The default does nothing.
  virtual void OnTransportError() {}

  // Called only for known ids after validation; overriding it can intercept every known message
  // before per-type dispatch.
  virtual bool OnMessage(Message& message) { return DispatchMessage(message); }
  // Virtual so a subclass can observe every message, including the unknown ids it then drops.
  virtual bool DispatchMessage(Message& message);

// One overridable handler per listed message, each refusing by default.
#define ZAVIK_DECLARE_HANDLER(id, name) virtual bool On##name(Message& message);
  ZAVIK_NODE_MESSAGES(ZAVIK_DECLARE_HANDLER)
#undef ZAVIK_DECLARE_HANDLER

 protected:
  // Protected, so a listener cannot be deleted directly or live on the stack. The override means
  // destruction through RefCounted reaches subclasses.
  ~NodeMessageListener() override = default;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_MESSAGES_H_
