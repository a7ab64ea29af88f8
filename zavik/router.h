// The router: one node-local point of a route, and the portal object the
// application holds. It keeps the parcel queues of both directions, its
// links, the portal status and the traps; Flush moves parcels onto links
// and propagates closure.
#ifndef ZAVIK_ROUTER_H_
#define ZAVIK_ROUTER_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zavik/api_object.h"
#include "zavik/parcel_queue.h"
#include "zavik/router_link.h"
#include "zavik/trap_set.h"
#include "win32/thread_annotations.h"

namespace zavik {

class RouteEdge {
 public:
  RouteEdge();
  ~RouteEdge();

  const Ref<RouterLink>& primary_link() const { return primary_link_; }
  RouterLink* decaying_link() const {
    return decaying_ ? decaying_->link.get() : nullptr;
  }
  bool is_decaying() const { return decaying_.has_value(); }

  void SetPrimaryLink(Ref<RouterLink> link);
  Ref<RouterLink> ReleasePrimaryLink();
  Ref<RouterLink> ReleaseDecayingLink();
  bool BeginPrimaryLinkDecay();
  void set_length_to_decaying_link(SequenceNumber n);
  void set_length_from_decaying_link(SequenceNumber n);
  bool ShouldUseDecayingLink(SequenceNumber n) const;
  bool TryToFinishDecaying(SequenceNumber outgoing, SequenceNumber incoming);
  Ref<Router> GetLocalPeer();
  Ref<Router> GetDecayingLocalPeer();
  bool has_length_to_decaying_link() const {
    return decaying_ && decaying_->length_to.has_value();
  }
  bool has_length_from_decaying_link() const {
    return decaying_ && decaying_->length_from.has_value();
  }

 private:
  struct DecayingLink {
    Ref<RouterLink> link;
    std::optional<SequenceNumber> length_to;
    std::optional<SequenceNumber> length_from;
  };
  Ref<RouterLink> primary_link_;
  std::optional<DecayingLink> decaying_;
};

class NodeLink;

// A router's lock: a standard mutex that clang's thread-safety analysis
// knows as a lock, so that it checks which members are touched under it.
// The bodies call the unannotated standard mutex, hence no analysis there.
class TSA_CAPABILITY("mutex") RouterMutex {
 public:
  void lock() TSA_ACQUIRE() TSA_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() TSA_RELEASE() TSA_NO_THREAD_SAFETY_ANALYSIS {
    mutex_.unlock();
  }
  bool try_lock() TSA_TRY_ACQUIRE(true) TSA_NO_THREAD_SAFETY_ANALYSIS {
    return mutex_.try_lock();
  }
  // For code that took the lock in a way the analysis cannot follow (a set
  // of routers' locks taken in address order); checks nothing at run time.
  void AssertHeld() const TSA_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds a router's lock for its lifetime.
class [[nodiscard]] TSA_SCOPED_CAPABILITY RouterLock {
 public:
  explicit RouterLock(RouterMutex& mutex) TSA_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  RouterLock(const RouterLock&) = delete;
  RouterLock& operator=(const RouterLock&) = delete;
  ~RouterLock() TSA_RELEASE() { mutex_.unlock(); }

 private:
  RouterMutex& mutex_;
};

// How a portal travels inside a parcel to another node; 96 bytes on the
// wire.
struct RouterDescriptor {
  static constexpr uint8_t kPeerClosed = 1;
  static constexpr uint8_t kProxyAlreadyBypassed = 2;

  SequenceNumber closed_peer_sequence_length = 0;
  SublinkId new_sublink = 0;
  FragmentDescriptor new_link_state_fragment;
  SublinkId new_decaying_sublink = 0;
  SequenceNumber next_outgoing_sequence_number = 0;
  SequenceNumber next_incoming_sequence_number = 0;
  SequenceNumber decaying_incoming_sequence_length = 0;
  uint8_t flags = 0;
  uint8_t reserved[7] = {};
  NodeName proxy_peer_node_name;
  SublinkId proxy_peer_sublink = 0;
};
static_assert(sizeof(RouterDescriptor) == 96);

class Router : public ApiObject {
 public:
  enum class FlushBehavior { kDefault = 0, kForceBypassAttempt = 1 };

  Router();

  static std::pair<Ref<Router>, Ref<Router>> CreatePair();

  // Application operations.
  bool CanSendFrom(Router& sender) override;
  Result Close() override;
  void QueryStatus(PortalStatus* status);
  Result Put(std::span<const uint8_t> data, std::span<const Handle> handles);
  Result BeginPut(uint32_t flags, void** data, size_t* num_bytes,
                  Transaction* transaction);
  Result EndPut(Transaction transaction, size_t num_bytes_produced,
                std::span<const Handle> handles, uint32_t flags);
  Result Get(uint32_t flags, void* data, size_t* num_bytes, Handle* handles,
             size_t* num_handles, Handle* parcel);
  Result BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                  Handle* handles, size_t* num_handles,
                  Transaction* transaction);
  Result EndGet(Transaction transaction, uint32_t flags, Handle* parcel);
  Result Trap(const TrapConditions& conditions, TrapHandler handler,
              uint64_t context, uint32_t* satisfied_flags,
              PortalStatus* status);
  Result MergeRoute(Router& other);

  // Link-facing operations.
  void SetOutwardLink(Ref<RouterLink> link);
  bool AcceptInboundParcel(std::unique_ptr<Parcel> parcel);
  bool AcceptOutboundParcel(std::unique_ptr<Parcel> parcel);
  bool AcceptRouteClosureFrom(LinkType link_type,
                              SequenceNumber sequence_length);
  bool AcceptRouteDisconnectedFrom(LinkType link_type);
  void NotifyLinkDisconnected(RouterLink& link);
  void Flush(FlushBehavior behavior = FlushBehavior::kDefault);

  Ref<RouterLink> outward_link_for_testing();
  bool has_inward_edge_for_testing();

  // Moving a portal to another node.
  void SerializeNewRouter(NodeLink& node_link, RouterDescriptor& descriptor);
  void BeginProxyingToNewRouter(NodeLink& node_link,
                                const RouterDescriptor& descriptor);
  // Null for a descriptor that does not make sense.
  static Ref<Router> Deserialize(const RouterDescriptor& descriptor,
                                 NodeLink& node_link, SublinkId carrier);

  // Proxy bypass.
  bool BypassPeer(RouterLink& requestor, const NodeName& target_node,
                  SublinkId target_sublink);
  bool AcceptBypassLink(NodeLink& node_link, SublinkId new_sublink,
                        FragmentRef<RouterLinkState> link_state,
                        SequenceNumber inbound_length_from_proxy);
  bool StopProxying(SequenceNumber inbound_length,
                    SequenceNumber outbound_length);
  bool NotifyProxyWillStop(SequenceNumber inbound_length);
  bool StopProxyingToLocalPeer(SequenceNumber outbound_length);

 private:
  using ParcelsToSend =
      absl::InlinedVector<std::pair<Ref<RouterLink>, std::unique_ptr<Parcel>>,
                          8>;

  ~Router() override;

  // A parcel with room for |num_bytes| bytes on the outward link; zeroed
  // unless |zero_fill| is false because the caller writes every byte.
  std::unique_ptr<Parcel>
  AllocateOutboundParcel(size_t num_bytes, bool allow_partial, bool zero_fill);
  Result SendOutboundParcel(std::unique_ptr<Parcel> parcel);
  bool ValidateAndAcquireObjects(std::span<const Handle> handles,
                                 std::vector<Ref<ApiObject>>* objects);
  static void CollectParcelsForEdge(ParcelQueue& queue, RouteEdge& edge,
                                    ParcelsToSend& parcels);
  // The peer-closed and dead bits once every inbound parcel was taken, and
  // the traps told of a consumed parcel.
  void UpdateStatusAfterConsumption(TrapEventDispatcher& dispatcher)
      TSA_REQUIRES(mutex_);
  bool SerializeWithLocalPeerBypass(NodeLink& node_link,
                                    RouterDescriptor& descriptor,
                                    Ref<Router> local_peer);
  void SerializeAsProxy(NodeLink& node_link, RouterDescriptor& descriptor,
                        bool initiate_bypass);
  bool BypassPeerWithNewRemoteLink(Ref<RouterLink> requestor,
                                   Ref<NodeLink> node_link,
                                   SublinkId target_sublink,
                                   FragmentRef<RouterLinkState> link_state);
  bool BypassPeerWithNewLocalLink(RouterLink& requestor,
                                  SublinkId target_sublink);
  bool MaybeStartSelfBypass();
  bool StopProxyingWithBridge(Router& other, SequenceNumber inbound_length,
                              SequenceNumber outbound_length);
  bool StopProxyingToLocalPeerWithBridge(Ref<Router> bridge_peer,
                                         SequenceNumber outbound_length);
  bool StartSelfBypassToLocalPeer(Ref<Router> local_peer,
                                  Ref<RouterLink> inward_link,
                                  FragmentRef<RouterLinkState> link_state);
  // Takes a bridged pair of routers out of their route: the two outward
  // peers get a link of their own.
  void MaybeStartBridgeBypass();
  void StartBridgeBypassFromLocalPeer(FragmentRef<RouterLinkState> link_state);

  // Everything below changes and is read under the lock.
  RouterMutex mutex_;
  bool peer_closed_seen_ TSA_GUARDED_BY(mutex_) = false;
  bool disconnected_ TSA_GUARDED_BY(mutex_) = false;
  bool two_phase_get_in_progress_ TSA_GUARDED_BY(mutex_) = false;
  uint32_t status_flags_ TSA_GUARDED_BY(mutex_) = 0;
  TrapSet traps_ TSA_GUARDED_BY(mutex_);
  RouteEdge outward_edge_ TSA_GUARDED_BY(mutex_);
  std::unique_ptr<RouteEdge> inward_edge_ TSA_GUARDED_BY(mutex_);
  std::unique_ptr<RouteEdge> bridge_ TSA_GUARDED_BY(mutex_);
  ParcelQueue inbound_parcels_ TSA_GUARDED_BY(mutex_);
  ParcelQueue outbound_parcels_ TSA_GUARDED_BY(mutex_);
  using PendingParcelSet = std::map<uintptr_t, std::unique_ptr<Parcel>>;
  std::unique_ptr<PendingParcelSet> pending_gets_ TSA_GUARDED_BY(mutex_);
  std::unique_ptr<PendingParcelSet> pending_puts_ TSA_GUARDED_BY(mutex_);
};

}  // namespace zavik

#endif  // ZAVIK_ROUTER_H_
