// The shared memory of one node link: a primary buffer that both ends map,
// holding the id counters, the link states of the initial portals and six
// block regions, plus block buffers added on demand.
#ifndef ZAVIK_NODE_LINK_MEMORY_H_
#define ZAVIK_NODE_LINK_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zavik/buffer_pool.h"
#include "zavik/driver_object_holder.h"
#include "zavik/features.h"
#include "zavik/fragment.h"
#include "zavik/node_messages.h"

namespace zavik {

class Node;
class NodeLink;
struct RouterLinkState;

class NodeLinkMemory : public FragmentMemory {
 public:
  static constexpr size_t kPrimaryBufferSize = 0x20000;
  static constexpr size_t kMaxInitialPortals = 12;
  static constexpr size_t kMaxFragmentSize = 1 << 20;

  struct Allocation {
    DriverMemory memory;
    DriverMemoryMapping mapping;
  };

  // A fresh, initialized primary buffer; an empty pair on failure.
  static Allocation AllocateMemory(const ZavikDriver* driver);

  // Null when |primary| is no usable primary buffer (unmapped or smaller
  // than kPrimaryBufferSize): the buffer comes from the peer, so a short
  // one is refused instead of trusted.
  static Ref<NodeLinkMemory> Create(Ref<Node> node, LinkSide side,
                                    Features remote_features,
                                    DriverMemoryMapping primary);

  LinkSide side() const { return side_; }
  const Features& available_features() const { return available_features_; }

  void SetNodeLink(Ref<NodeLink> link);

  SublinkId AllocateSublinkIds(size_t count);
  BufferId AllocateNewBufferId();

  FragmentRef<RouterLinkState> GetInitialRouterLinkState(size_t i);
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  FragmentRef<RouterLinkState>
  GetRouterLinkStateRef(const FragmentDescriptor& descriptor);

  bool AddBlockBuffer(BufferId id, uint32_t block_size,
                      DriverMemoryMapping mapping);

  // FragmentMemory:
  Fragment AllocateFragment(size_t size) override;
  Fragment AllocateFragmentBestEffort(size_t size) override;
  bool FreeFragment(const Fragment& fragment) override;

  FragmentRef<RouterLinkState> TryAllocateRouterLinkState();
  // |callback| gets a null reference when the memory cannot grow.
  void AllocateRouterLinkState(
      std::function<void(FragmentRef<RouterLinkState>)> callback);

  // False, with |callback| destroyed unrun, when the link already waits
  // for as many buffers as it may (BufferPool::kMaxWaiters).
  bool WaitForBufferAsync(BufferId id, std::function<void()> callback);
  void DropBufferWaiters();

  void RequestBlockCapacity(uint32_t block_size,
                            std::function<void(bool)> callback);

  size_t GetBlockCapacityForTesting(size_t block_size) {
    return buffer_pool_.GetTotalBlockCapacity(block_size);
  }

 private:
  NodeLinkMemory(Ref<Node> node, LinkSide side, Features available,
                 DriverMemoryMapping primary);
  ~NodeLinkMemory() override;

  std::atomic<uint64_t>& shared_buffer_counter();
  std::atomic<uint64_t>& shared_sublink_counter();
  void StartCapacityRequest(uint32_t block_size);
  void OnCapacityMemory(uint32_t block_size, DriverMemory memory);
  void CompleteCapacityRequest(uint32_t block_size, bool success);

  const Ref<Node> node_;
  const LinkSide side_;
  const Features available_features_;
  const bool parcel_memory_may_grow_;
  std::atomic<uint64_t> next_local_buffer_id_{1};
  std::atomic<uint64_t> next_local_sublink_id_{kMaxInitialPortals};
  BufferPool buffer_pool_;
  uint8_t* primary_ = nullptr;

  std::mutex mutex_;
  Ref<NodeLink> node_link_;
  absl::flat_hash_map<uint32_t, std::vector<std::function<void(bool)>>>
      capacity_requests_;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_LINK_MEMORY_H_
