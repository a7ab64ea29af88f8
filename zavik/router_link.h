// A link between two neighbouring routers of a route. Local links join
// routers of one node; remote links (over a node link) join routers on
// different nodes.
#ifndef ZAVIK_ROUTER_LINK_H_
#define ZAVIK_ROUTER_LINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zavik/features.h"
#include "zavik/fragment.h"
#include "zavik/node_messages.h"
#include "zavik/ref_counted.h"

namespace zavik {

class Parcel;
class Router;
struct RouterLinkState;

enum class LinkType : uint32_t {
  kCentral = 0,
  kPeripheralInward = 1,
  kPeripheralOutward = 2,
  kBridge = 3,
};
const char* LinkTypeToString(LinkType type);
// Parcels and closure arriving over an outward type concern the receiving
// router's inbound direction.
inline bool IsOutwardLinkType(LinkType type) {
  return type == LinkType::kCentral || type == LinkType::kPeripheralOutward;
}

class RouterLink : public RefCounted {
 public:
  virtual LinkType GetLinkType() const = 0;
  // Null while the state is not yet known.
  virtual RouterLinkState* GetLinkState() const = 0;
  virtual void WhenLinkStateReady(std::function<void()> callback) = 0;
  virtual Ref<Router> GetLocalPeer() = 0;
  // The link itself when it goes over a node link; null otherwise. The
  // remote link's type is declared where node links are.
  virtual RouterLink* AsRemoteLink() = 0;
  // Room for a parcel's data; zeroed unless |zero_fill| is false because
  // the caller writes every byte at once.
  virtual void AllocateParcelBuffer(size_t num_bytes, bool allow_partial,
                                    bool zero_fill, Parcel& parcel) = 0;
  virtual void SendParcel(std::unique_ptr<Parcel> parcel) = 0;
  virtual void SendRouteClosure(SequenceNumber sequence_length) = 0;
  virtual void SendRouteDisconnected() = 0;
  virtual void MarkSideStable() = 0;
  virtual bool TryLockForBypass(const NodeName& bypass_request_source) = 0;
  virtual bool TryLockForClosure() = 0;
  virtual void UnlockLink() = 0;
  virtual bool FlushOtherSideIfWaiting() = 0;
  virtual bool CanNodeRequestBypass(const NodeName& source) = 0;
  virtual void BypassPeer(const NodeName& target_node,
                          SublinkId target_sublink) = 0;
  virtual void StopProxying(SequenceNumber inbound_length,
                            SequenceNumber outbound_length) = 0;
  virtual void ProxyWillStop(SequenceNumber inbound_length) = 0;
  virtual void BypassPeerWithLink(SublinkId new_sublink,
                                  FragmentRef<RouterLinkState> new_link_state,
                                  SequenceNumber inbound_length) = 0;
  virtual void StopProxyingToLocalPeer(SequenceNumber outbound_length) = 0;
  virtual void Deactivate() = 0;
  virtual std::string Describe() const = 0;
};

}  // namespace zavik

#endif  // ZAVIK_ROUTER_LINK_H_
