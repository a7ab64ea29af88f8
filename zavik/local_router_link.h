// The link between two routers of the same node.
#ifndef ZAVIK_LOCAL_ROUTER_LINK_H_
#define ZAVIK_LOCAL_ROUTER_LINK_H_

#include <utility>

#include "zavik/router_link.h"

namespace zavik {

class LocalRouterLink : public RouterLink {
 public:
  // Shared by both links of a pair: it holds the link type, the link state, and both routers.
  class SharedState;

  // Two links of |type| joining |a| (side A) and |b| (side B). Initially
  // stable links start with both sides marked stable.
  static std::pair<Ref<LocalRouterLink>, Ref<LocalRouterLink>>
  CreatePair(LinkType type, Ref<Router> a, Ref<Router> b,
             bool initially_stable);

  LinkSide side() const { return side_; }

  // RouterLink:
  LinkType GetLinkType() const override;
  RouterLinkState* GetLinkState() const override;
  void WhenLinkStateReady(std::function<void()> callback) override;
  Ref<Router> GetLocalPeer() override;
  // A local link has no remote form.
  RouterLink* AsRemoteLink() override { return nullptr; }
  void AllocateParcelBuffer(size_t num_bytes, bool allow_partial,
                            bool zero_fill, Parcel& parcel) override;
  void SendParcel(std::unique_ptr<Parcel> parcel) override;
  void SendRouteClosure(SequenceNumber sequence_length) override;
  void SendRouteDisconnected() override;
  void MarkSideStable() override;
  bool TryLockForBypass(const NodeName& bypass_request_source) override;
  bool TryLockForClosure() override;
  void UnlockLink() override;
  bool FlushOtherSideIfWaiting() override;
  bool CanNodeRequestBypass(const NodeName& source) override;
  // On a local link these bypass and proxy operations do nothing.
  void BypassPeer(const NodeName&, SublinkId) override {}
  void StopProxying(SequenceNumber, SequenceNumber) override {}
  void ProxyWillStop(SequenceNumber) override {}
  void BypassPeerWithLink(SublinkId, FragmentRef<RouterLinkState>,
                          SequenceNumber) override {}
  void StopProxyingToLocalPeer(SequenceNumber) override {}
  // Drops this side's router from the shared state, so the opposite link's GetLocalPeer returns
  // null from then on.
  void Deactivate() override;
  std::string Describe() const override;

 private:
  LocalRouterLink(LinkSide side, Ref<SharedState> state);
  ~LocalRouterLink() override;

  const LinkSide side_;
  // Both links point at the same state, which stays alive as long as either link does.
  const Ref<SharedState> state_;
};

}  // namespace zavik

#endif  // ZAVIK_LOCAL_ROUTER_LINK_H_
