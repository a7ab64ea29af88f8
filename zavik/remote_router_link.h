// The link between a router and a router on another node: bound to one
// sublink of a node link, it turns every link operation into a node
// message. A central link shares its link state with the other end through
// the node link's memory.
#ifndef ZAVIK_REMOTE_ROUTER_LINK_H_
#define ZAVIK_REMOTE_ROUTER_LINK_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "zavik/router_link.h"
#include "zavik/router_link_state.h"

namespace zavik {

class NodeLink;

class RemoteRouterLink : public RouterLink {
 public:
  // The state is attached only for kCentral links.
  static Ref<RemoteRouterLink> Create(Ref<NodeLink> node_link,
                                      SublinkId sublink,
                                      FragmentRef<RouterLinkState> link_state,
                                      LinkType type, LinkSide side);

  const Ref<NodeLink>& node_link() const { return node_link_; }
  SublinkId sublink() const { return sublink_; }
  LinkSide side() const { return side_; }

  // Accepts a fragment whose buffer is not yet mapped and completes asynchronously once the buffer
  // arrives.
  void SetLinkState(FragmentRef<RouterLinkState> state);

  // RouterLink:
  LinkType GetLinkType() const override { return type_; }
  RouterLinkState* GetLinkState() const override;
  // Runs the callback at once if the state is known, or else after SetLinkState stores it.
  void WhenLinkStateReady(std::function<void()> callback) override;
  // The peer router lives on another node, so there is no local one.
  Ref<Router> GetLocalPeer() override { return nullptr; }
  RouterLink* AsRemoteLink() override { return this; }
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
  void BypassPeer(const NodeName& target_node,
                  SublinkId target_sublink) override;
  void StopProxying(SequenceNumber inbound_length,
                    SequenceNumber outbound_length) override;
  void ProxyWillStop(SequenceNumber inbound_length) override;
  void BypassPeerWithLink(SublinkId new_sublink,
                          FragmentRef<RouterLinkState> new_link_state,
                          SequenceNumber inbound_length) override;
  void StopProxyingToLocalPeer(SequenceNumber outbound_length) override;
  void Deactivate() override;
  std::string Describe() const override;

 private:
  // Construction goes through Create, which adopts the initial reference.
  RemoteRouterLink(Ref<NodeLink> node_link, SublinkId sublink, LinkType type,
                   LinkSide side);
  ~RemoteRouterLink() override;

  const Ref<NodeLink> node_link_;
  const SublinkId sublink_;
  const LinkType type_;
  const LinkSide side_;
  // Records a MarkSideStable request so it can be reapplied when the state arrives.
  std::atomic<bool> must_mark_stable_{false};
  // Keeps the shared state's fragment referenced, while link_state_ mirrors its address for
  // lock-free reads.
  FragmentRef<RouterLinkState> link_state_fragment_;
  std::atomic<RouterLinkState*> link_state_{nullptr};
  // Guards link_state_fragment_, state_known_ and waiters_ together.
  std::mutex mutex_;
  // Set once SetLinkState has stored a state, even a null one.
  bool state_known_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace zavik

#endif  // ZAVIK_REMOTE_ROUTER_LINK_H_
