/*
 * Describes every node message to the receiver and routes received messages to their handlers. For
 * each message the tables give its versions, each with a start offset and size, plus the fields to
 * check: driver object indices, driver object arrays, arrays and bounded enums. kInfos joins each
 * id and name from ZAVIK_NODE_MESSAGES with its block size and version table. OnTransportMessage
 * reads the id at byte 2, finds its info, and validates the message against those versions.
 * Unknown ids are parsed without version data and then dropped as accepted, while known ids reach
 * a per-type handler that refuses by default.
 */
#include "zavik/node_messages.h"

#include <cstddef>

#include "zavik/driver_transport.h"

namespace zavik {

namespace {

using msg::kNoDriverObject;

// A 4-byte field holding one driver object index, which is checked against the message's object
// count.
constexpr ParamMetadata Object(uint32_t offset) {
  return {offset, 4, 0, 0, ParamType::kDriverObject};
}
// An 8-byte DriverObjectArrayData field naming a range of the message's driver objects.
constexpr ParamMetadata Objects(uint32_t offset) {
  return {offset, 8, 0, 0, ParamType::kDriverObjectArray};
}
// A 4-byte field holding the offset of an array whose elements are element_size bytes wide, so the
// element count can be checked against the array's room.
constexpr ParamMetadata Array(uint32_t offset, uint32_t element_size) {
  return {offset, 4, element_size, 0, ParamType::kArray};
}
// An enumerated field of size bytes whose value may not exceed max.
constexpr ParamMetadata Enum(uint32_t offset, uint32_t size, uint32_t max) {
  return {offset, size, 0, max, ParamType::kEnum};
}

// Fields are given relative to their version's start; version 0 starts at
// 8, version 1 where version 0 ends.
constexpr ParamMetadata kBrokerConnectV0[] = {Object(40)};
// Every version-1 extension listed here is one features array of 8-byte elements at the start of
// its version.
constexpr ParamMetadata kFeaturesOnly[] = {Array(0, 8)};
constexpr ParamMetadata kReferralRequestV0[] = {Object(12)};
// These land at 68, 72 and 76 in the whole block, and 68 is the offset the static_assert pins for
// broker_link_buffer.
constexpr ParamMetadata kReferredNodeWelcomeV0[] = {Object(60), Object(64),
                                                    Object(68)};
// Version 1 starts at 80, so broker_features sits at 80 and referrer_features at 84.
constexpr ParamMetadata kReferredNodeWelcomeV1[] = {Array(0, 8), Array(4, 8)};
constexpr ParamMetadata kReferralAcceptedV0[] = {Object(32), Object(36)};
constexpr ParamMetadata kBrokerPeerConnectV0[] = {Object(24)};
// This gives link_side at 24 and node_type at 25, each capped at 1, then transport and link_buffer
// at 32 and 36.
constexpr ParamMetadata kIntroductionV0[] = {Enum(16, 1, 1), Enum(17, 1, 1),
                                             Object(24), Object(28)};
constexpr ParamMetadata kNewBlockBufferV0[] = {Object(12)};
// This gives parcel_data at 48, handle_types at 52, new_routers at 56 with 96-byte elements, and
// driver_objects at 64.
constexpr ParamMetadata kParcelDeliveryV0[] = {Array(40, 1), Array(44, 4),
                                               Array(48, 96), Objects(56)};
constexpr ParamMetadata kParcelDriverObjectsV0[] = {Objects(16)};
constexpr ParamMetadata kMemoryGrantV0[] = {Object(4)};
// Shared by RelayRequest and RelayedMessage, with the data byte array at 24 and the driver object
// range at 32.
constexpr ParamMetadata kRelayV0[] = {Array(16, 1), Objects(24)};

// An empty parameter list, used by versions whose fields need no checks beyond the block size.
constexpr std::span<const ParamMetadata> kNone;

// Version 0 always begins right after the 8-byte struct header. For example, V0(48, ...) ends at 8
// + 48 = 56, where BrokerConnect's version 1 begins.
#define V0(size, params)                                                       \
  VersionMetadata { 0, 8, size, params }
// start must be where version 0 ends; each V1 here adds 8 bytes and ends at sizeof of its struct,
// as with BrokerConnect at 56 + 8 = 64.
#define V1(start, size, params)                                                \
  VersionMetadata { 1, start, size, params }

constexpr VersionMetadata kBrokerConnectVersions[] = {V0(48, kBrokerConnectV0),
                                                      V1(56, 8, kFeaturesOnly)};
constexpr VersionMetadata kNonBrokerConnectVersions[] = {
    V0(8, kNone), V1(16, 8, kFeaturesOnly)};
constexpr VersionMetadata kReferralRequestVersions[] = {
    V0(16, kReferralRequestV0)};
constexpr VersionMetadata kReferredNodeConnectVersions[] = {
    V0(8, kNone), V1(16, 8, kFeaturesOnly)};
constexpr VersionMetadata kReferredNodeWelcomeVersions[] = {
    V0(72, kReferredNodeWelcomeV0), V1(80, 8, kReferredNodeWelcomeV1)};
constexpr VersionMetadata kReferralAcceptedVersions[] = {
    V0(40, kReferralAcceptedV0), V1(48, 8, kFeaturesOnly)};
constexpr VersionMetadata kReferralRejectedVersions[] = {V0(8, kNone)};
constexpr VersionMetadata kBrokerPeerConnectVersions[] = {
    V0(32, kBrokerPeerConnectV0), V1(40, 8, kFeaturesOnly)};
constexpr VersionMetadata kIntroductionRequestVersions[] = {V0(16, kNone)};
constexpr VersionMetadata kIntroductionVersions[] = {V0(32, kIntroductionV0),
                                                     V1(40, 8, kFeaturesOnly)};
constexpr VersionMetadata kIntroductionRejectedVersions[] = {V0(16, kNone)};
constexpr VersionMetadata kIndirectIntroductionRequestVersions[] = {
    V0(32, kNone)};
constexpr VersionMetadata kNewBlockBufferVersions[] = {
    V0(16, kNewBlockBufferV0)};
constexpr VersionMetadata kParcelDeliveryVersions[] = {
    V0(64, kParcelDeliveryV0)};
constexpr VersionMetadata kParcelDriverObjectsVersions[] = {
    V0(24, kParcelDriverObjectsV0)};
constexpr VersionMetadata kRouteClosureVersions[] = {V0(16, kNone)};
constexpr VersionMetadata kRouteDisconnectionVersions[] = {V0(8, kNone)};
constexpr VersionMetadata kBypassPeerVersions[] = {V0(40, kNone)};
constexpr VersionMetadata kBypassLinkOfferVersions[] = {V0(56, kNone)};
constexpr VersionMetadata kProxyStopVersions[] = {V0(24, kNone)};
constexpr VersionMetadata kProxyStoppingVersions[] = {V0(16, kNone)};
constexpr VersionMetadata kBypassPeerWithNewLinkVersions[] = {V0(40, kNone)};
constexpr VersionMetadata kLocalPeerProxyStopVersions[] = {V0(16, kNone)};
constexpr VersionMetadata kRouterFlushVersions[] = {V0(8, kNone)};
constexpr VersionMetadata kMemoryRequestVersions[] = {V0(8, kNone)};
constexpr VersionMetadata kMemoryGrantVersions[] = {V0(8, kMemoryGrantV0)};
constexpr VersionMetadata kRelayRequestVersions[] = {V0(32, kRelayV0)};
constexpr VersionMetadata kRelayedMessageVersions[] = {V0(32, kRelayV0)};

#undef V0
#undef V1

// Token pasting needs a k<Name>Versions table for every listed message, so adding a message
// without one fails to compile.
#define ZAVIK_INFO(id, name)                                                   \
  NodeMessageInfo{id, #name, sizeof(msg::name), k##name##Versions},
// Entries follow the list order, with ids ascending but sparse, giving 28 entries in all.
constexpr NodeMessageInfo kInfos[] = {ZAVIK_NODE_MESSAGES(ZAVIK_INFO)};
#undef ZAVIK_INFO

// The layouts as they travel.
static_assert(sizeof(msg::BrokerConnect) == 64);
// These pin each offset named in the metadata. For example, buffer at 48 matches version 0's start
// of 8 plus Object(40).
static_assert(offsetof(msg::BrokerConnect, buffer) == 48);
static_assert(offsetof(msg::BrokerConnect, features) == 56);
static_assert(sizeof(msg::NonBrokerConnect) == 24);
static_assert(sizeof(msg::ReferralRequest) == 24);
static_assert(offsetof(msg::ReferralRequest, transport) == 20);
static_assert(sizeof(msg::ReferredNodeConnect) == 24);
static_assert(sizeof(msg::ReferredNodeWelcome) == 88);
static_assert(offsetof(msg::ReferredNodeWelcome, broker_link_buffer) == 68);
static_assert(offsetof(msg::ReferredNodeWelcome, referrer_features) == 84);
static_assert(sizeof(msg::ReferralAccepted) == 56);
static_assert(offsetof(msg::ReferralAccepted, transport) == 40);
static_assert(sizeof(msg::ReferralRejected) == 16);
static_assert(sizeof(msg::BrokerPeerConnect) == 48);
static_assert(offsetof(msg::BrokerPeerConnect, link_buffer) == 32);
static_assert(sizeof(msg::IntroductionRequest) == 24);
static_assert(sizeof(msg::Introduction) == 48);
static_assert(offsetof(msg::Introduction, link_side) == 24);
static_assert(offsetof(msg::Introduction, transport) == 32);
static_assert(sizeof(msg::IntroductionRejected) == 24);
static_assert(sizeof(msg::IndirectIntroductionRequest) == 40);
static_assert(sizeof(msg::NewBlockBuffer) == 24);
static_assert(sizeof(msg::ParcelDelivery) == 72);
static_assert(offsetof(msg::ParcelDelivery, parcel_fragment) == 32);
static_assert(offsetof(msg::ParcelDelivery, parcel_data) == 48);
static_assert(offsetof(msg::ParcelDelivery, driver_objects) == 64);
static_assert(sizeof(msg::ParcelDriverObjects) == 32);
static_assert(sizeof(msg::RouteClosure) == 24);
static_assert(sizeof(msg::RouteDisconnection) == 16);
static_assert(sizeof(msg::BypassPeer) == 48);
static_assert(offsetof(msg::BypassPeer, bypass_target_node) == 24);
static_assert(sizeof(msg::BypassLinkOffer) == 64);
static_assert(offsetof(msg::BypassLinkOffer, new_link_state_fragment) == 48);
static_assert(sizeof(msg::ProxyStop) == 32);
static_assert(sizeof(msg::ProxyStopping) == 24);
static_assert(sizeof(msg::BypassPeerWithNewLink) == 48);
static_assert(offsetof(msg::BypassPeerWithNewLink, inbound_sequence_length) ==
              40);
static_assert(sizeof(msg::LocalPeerProxyStop) == 24);
static_assert(sizeof(msg::RouterFlush) == 16);
static_assert(sizeof(msg::MemoryRequest) == 16);
static_assert(sizeof(msg::MemoryGrant) == 16);
static_assert(sizeof(msg::RelayRequest) == 40);
static_assert(offsetof(msg::RelayRequest, driver_objects) == 32);
static_assert(sizeof(msg::RelayedMessage) == 40);

}  // namespace

// A linear search over the 28 entries, returning null for gaps such as 8, 9 or 255.
const NodeMessageInfo* FindNodeMessageInfo(uint8_t id) {
  for (const NodeMessageInfo& info : kInfos) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

// The span views static storage, so it stays valid for the life of the program.
std::span<const NodeMessageInfo> AllNodeMessageInfos() { return kInfos; }

// One case per listed id, each building a zero-filled block of that struct's size; ids not in the
// list fall through to null.
std::unique_ptr<Message> NewNodeMessage(uint8_t id) {
  switch (id) {
#define ZAVIK_NEW(id, name)                                                    \
  case id:                                                                     \
    return NewNodeMessage<msg::name>();
    ZAVIK_NODE_MESSAGES(ZAVIK_NEW)
#undef ZAVIK_NEW
  }
  return nullptr;
}

bool NodeMessageListener::OnTransportMessage(const RawMessage& raw,
                                             DriverTransport& transport,
                                             DriverHandle envelope) {
  Message message;
  // A zero envelope means none; otherwise the holder takes the handle together with the
  // transport's driver, so the message owns it.
  if (envelope != 0) {
    message.set_envelope(
        DriverObjectHolder(transport.driver_object().driver(), envelope));
  }
  // Byte 2 is read only once a full MessageHeader is present, so shorter input never indexes past
  // the data and takes the unknown-type path.
  const NodeMessageInfo* info = raw.num_bytes >= sizeof(MessageHeader)
                                    ? FindNodeMessageInfo(raw.data[2])
                                    : nullptr;
  if (info) {
    // A message that fails validation is refused without reaching any handler.
    if (!message.Deserialize(raw, transport, info->versions)) return false;
    // Known types go through the overridable OnMessage hook, whose default calls DispatchMessage.
    return OnMessage(message);
  }
  // Unknown types bypass OnMessage. Their ids match no case in DispatchMessage, so they return
  // true and are dropped.
  if (!message.DeserializeUnknownType(raw, transport)) return false;
  return DispatchMessage(message);
}

// Ids outside the list return true, so a message is refused only by a handler or by failed
// validation.
bool NodeMessageListener::DispatchMessage(Message& message) {
  switch (message.message_id()) {
#define ZAVIK_DISPATCH(id, name)                                               \
  case id:                                                                     \
    return On##name(message);
    ZAVIK_NODE_MESSAGES(ZAVIK_DISPATCH)
#undef ZAVIK_DISPATCH
  }
  return true;
}

// Each listed message gets a handler that refuses unless a subclass overrides it.
#define ZAVIK_DEFAULT_HANDLER(id, name)                                        \
  bool NodeMessageListener::On##name(Message&) { return false; }
ZAVIK_NODE_MESSAGES(ZAVIK_DEFAULT_HANDLER)
#undef ZAVIK_DEFAULT_HANDLER

}  // namespace zavik
