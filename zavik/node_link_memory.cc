/*
 * Carves one link's shared memory into id counters, initial-portal link states and block regions,
 * and hands out fragments, link states and ids from it. AllocateMemory builds and initializes a
 * primary buffer; Create maps one, possibly received from the peer, into a NodeLinkMemory whose
 * BufferPool holds it as buffer 0. When a block size runs out, RequestBlockCapacity coalesces
 * requests per size, asks the node for new memory, shares the new buffer with the peer through the
 * NodeLink set by SetNodeLink, adds it locally and then runs the waiting callbacks.
 */
#include "zavik/node_link_memory.h"

#include <bit>
#include <cstring>

#include "base/check.h"
#include "zavik/block_allocator.h"
#include "zavik/node.h"
#include "zavik/node_link.h"
#include "zavik/router_link_state.h"

namespace zavik {

namespace {

constexpr size_t kNextBufferIdOffset = 0;
constexpr size_t kNextSublinkIdOffset = 8;
// The 12 link states of 64 bytes each fill 0x100 through 0x400, exactly where the first block
// region starts.
constexpr size_t kLinkStatesOffset = 256;
constexpr size_t kLinkStateSize = 64;
constexpr size_t kMaxCapacityForGrowth = 0x200000;

struct Region {
  size_t offset;
  size_t size;
  uint32_t block_size;
};
// The regions tile the primary buffer from 0x400 to its end without gaps; the static_assert below
// checks the last end.
constexpr Region kRegions[] = {
    {0x400, 0x17300, 64},    {0x17700, 0x900, 256},   {0x18000, 0x1000, 512},
    {0x19000, 0x1000, 1024}, {0x1A000, 0x2000, 2048}, {0x1C000, 0x4000, 4096},
};
static_assert(kRegions[5].offset + kRegions[5].size ==
              NodeLinkMemory::kPrimaryBufferSize);

std::vector<BlockAllocator> PrimaryAllocators(uint8_t* base) {
  std::vector<BlockAllocator> allocators;
  for (const Region& region : kRegions) {
    allocators.emplace_back(std::span(base + region.offset, region.size),
                            region.block_size);
  }
  return allocators;
}

// Views eight bytes of the mapped buffer as an atomic, so both ends of the link update one
// counter; AllocateMemory constructs the two counters in place.
std::atomic<uint64_t>& CounterAt(uint8_t* base, size_t offset) {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  return *reinterpret_cast<std::atomic<uint64_t>*>(base + offset);
}

size_t RoundUpToBlockSize(size_t size) {
  // Blocks are powers of two of at least 64 bytes: 40 becomes 64, 100 becomes 128 and 5000 becomes
  // 8192.
  return size <= 64 ? 64 : std::bit_ceil(size);
}

}  // namespace

// static
NodeLinkMemory::Allocation
NodeLinkMemory::AllocateMemory(const ZavikDriver* driver) {
  DriverMemory memory(driver, kPrimaryBufferSize);
  if (!memory.is_valid()) return {};
  DriverMemoryMapping mapping = memory.Map();
  if (!mapping.is_valid() || mapping.size() < kPrimaryBufferSize) return {};
  auto* base = static_cast<uint8_t*>(mapping.address());
  new (base + kNextBufferIdOffset) std::atomic<uint64_t>(1);
  // Sublink ids below kMaxInitialPortals stay reserved for the initial portals, whose link states
  // GetInitialRouterLinkState finds at fixed offsets.
  new (base + kNextSublinkIdOffset) std::atomic<uint64_t>(kMaxInitialPortals);
  for (const BlockAllocator& allocator : PrimaryAllocators(base)) {
    allocator.InitializeRegion();
  }
  return {std::move(memory), std::move(mapping)};
}

// static
Ref<NodeLinkMemory> NodeLinkMemory::Create(Ref<Node> node, LinkSide side,
                                           Features remote_features,
                                           DriverMemoryMapping primary) {
  if (!primary.is_valid() || primary.size() < kPrimaryBufferSize) {
    return nullptr;
  }
  const Features available = node->features().Intersect(remote_features);
  return Ref<NodeLinkMemory>::Adopt(
      new NodeLinkMemory(std::move(node), side, available, std::move(primary)));
}

NodeLinkMemory::NodeLinkMemory(Ref<Node> node, LinkSide side,
                               Features available, DriverMemoryMapping primary)
    : node_(std::move(node)), side_(side), available_features_(available),
      parcel_memory_may_grow_(!(node_->options().memory_flags & 1)),
      primary_(static_cast<uint8_t*>(primary.address())) {
  const std::vector<BlockAllocator> allocators = PrimaryAllocators(primary_);
  // Buffer id 0 is always the primary buffer; both id counters start at 1, so no new buffer is
  // given 0.
  CHECK(buffer_pool_.AddBlockBuffer(0, std::move(primary), allocators));
}

NodeLinkMemory::~NodeLinkMemory() = default;

std::atomic<uint64_t>& NodeLinkMemory::shared_buffer_counter() {
  return CounterAt(primary_, kNextBufferIdOffset);
}

std::atomic<uint64_t>& NodeLinkMemory::shared_sublink_counter() {
  return CounterAt(primary_, kNextSublinkIdOffset);
}

void NodeLinkMemory::SetNodeLink(Ref<NodeLink> link) {
  std::vector<uint32_t> sizes;
  {
    std::lock_guard lock(mutex_);
    node_link_ = std::move(link);
    // Clearing the link starts nothing; requests queued meanwhile wait for the next non-null link.
    if (!node_link_) return;
    for (const auto& [size, callbacks] : capacity_requests_) {
      sizes.push_back(size);
    }
  }
  // Requests are started outside the lock, since StartCapacityRequest calls into the node, whose
  // callback takes mutex_ again.
  for (uint32_t size : sizes) StartCapacityRequest(size);
}

SublinkId NodeLinkMemory::AllocateSublinkIds(size_t count) {
  if (available_features_.side_local_allocation()) {
    const uint64_t id = next_local_sublink_id_.fetch_add(count);
    // With side-local allocation each side counts on its own, and side B sets the top bit so the
    // two ranges never meet: B's id 12 becomes 0x800000000000000C. Without it, both sides share
    // the counter in the primary buffer.
    return side_ == LinkSide::kB ? id | (uint64_t{1} << 63) : id;
  }
  return shared_sublink_counter().fetch_add(count);
}

BufferId NodeLinkMemory::AllocateNewBufferId() {
  if (available_features_.side_local_allocation()) {
    const uint64_t id = next_local_buffer_id_.fetch_add(1);
    return side_ == LinkSide::kB ? id | (uint64_t{1} << 63) : id;
  }
  return shared_buffer_counter().fetch_add(1);
}

FragmentRef<RouterLinkState>
NodeLinkMemory::GetInitialRouterLinkState(size_t i) {
  CHECK(i < kMaxInitialPortals);
  // Slot i sits at 256 + 64 * i in buffer 0; slot 11 ends at 0x400.
  const uint32_t offset =
      static_cast<uint32_t>(kLinkStatesOffset + kLinkStateSize * i);
  const FragmentDescriptor descriptor{0, offset, kLinkStateSize};
  return FragmentRef<RouterLinkState>(nullptr,
                                      Fragment(descriptor, primary_ + offset));
}

Fragment NodeLinkMemory::GetFragment(const FragmentDescriptor& descriptor) {
  return buffer_pool_.GetFragment(descriptor);
}

FragmentRef<RouterLinkState>
NodeLinkMemory::GetRouterLinkStateRef(const FragmentDescriptor& descriptor) {
  // A descriptor from the peer is refused when it is null, too small for a RouterLinkState or not
  // 8-byte aligned; an unknown buffer yields a null fragment below.
  if (descriptor.is_null() || descriptor.size < sizeof(RouterLinkState) ||
      descriptor.offset % 8 != 0) {
    return {};
  }
  const Fragment fragment = GetFragment(descriptor);
  if (fragment.is_null()) return {};
  return FragmentRef<RouterLinkState>(WrapRefCounted(this), fragment);
}

bool NodeLinkMemory::AddBlockBuffer(BufferId id, uint32_t block_size,
                                    DriverMemoryMapping mapping) {
  if (id == kInvalidBufferId || block_size < 64 || block_size % 8 != 0 ||
      !mapping.is_valid()) {
    return false;
  }
  const size_t num_blocks = mapping.size() / block_size;
  // The allocator numbers its blocks in 16 bits; a peer that offers more is
  // refused rather than trusted.
  if (num_blocks <= 7 || num_blocks > 32767) return false;
  const BlockAllocator allocator(mapping.bytes(), block_size);
  return buffer_pool_.AddBlockBuffer(id, std::move(mapping),
                                     std::span(&allocator, 1));
}

Fragment NodeLinkMemory::AllocateFragment(size_t size) {
  if (size == 0 || size > kMaxFragmentSize) return {};
  const size_t block_size = RoundUpToBlockSize(size);
  Fragment fragment = buffer_pool_.AllocateBlock(block_size);
  if (!fragment.is_null()) return fragment;
  // On a miss, growth is asked for in the background and the caller gets null now; no more is
  // asked once this block size already has 2 MiB of capacity or bit 0 of memory_flags turned
  // growth off.
  if (parcel_memory_may_grow_ &&
      buffer_pool_.GetTotalBlockCapacity(block_size) < kMaxCapacityForGrowth) {
    RequestBlockCapacity(static_cast<uint32_t>(block_size), [](bool) {});
  }
  return {};
}

Fragment NodeLinkMemory::AllocateFragmentBestEffort(size_t size) {
  // Tries the rounded size capped at 1 MiB, then halves down to 4096: 300000 bytes tries 512 KiB,
  // 256 KiB and so on. Sizes that round below 4096 get null at once.
  if (size < 2 || size <= 64) return {};
  size_t s = RoundUpToBlockSize(size);
  if (s < 4096) return {};
  s = std::min(s, kMaxFragmentSize);
  for (;;) {
    Fragment fragment = buffer_pool_.AllocateBlock(s);
    if (!fragment.is_null()) return fragment;
    if (parcel_memory_may_grow_ &&
        buffer_pool_.GetTotalBlockCapacity(s) < kMaxCapacityForGrowth) {
      RequestBlockCapacity(static_cast<uint32_t>(s), [](bool) {});
    }
    if (s <= 4096) return {};
    s /= 2;
  }
}

bool NodeLinkMemory::FreeFragment(const Fragment& fragment) {
  // Fragments larger than any block are refused.
  if (fragment.is_null() || fragment.size() > kMaxFragmentSize) return false;
  return buffer_pool_.FreeBlock(fragment);
}

FragmentRef<RouterLinkState> NodeLinkMemory::TryAllocateRouterLinkState() {
  const Fragment fragment = buffer_pool_.AllocateBlock(sizeof(RouterLinkState));
  if (fragment.is_null()) {
    RequestBlockCapacity(sizeof(RouterLinkState), [](bool) {});
    return {};
  }
  RouterLinkState::Initialize(fragment.address());
  return FragmentRef<RouterLinkState>(WrapRefCounted(this), fragment);
}

void NodeLinkMemory::AllocateRouterLinkState(
    std::function<void(FragmentRef<RouterLinkState>)> callback) {
  const Fragment fragment = buffer_pool_.AllocateBlock(sizeof(RouterLinkState));
  if (!fragment.is_null()) {
    RouterLinkState::Initialize(fragment.address());
    callback(FragmentRef<RouterLinkState>(WrapRefCounted(this), fragment));
    return;
  }
  // Retries once capacity has grown; if another allocation takes the new block first, the retry
  // asks for capacity again.
  RequestBlockCapacity(sizeof(RouterLinkState),
                       [self = WrapRefCounted(this),
                        callback = std::move(callback)](bool success) mutable {
                         if (success) {
                           self->AllocateRouterLinkState(std::move(callback));
                         } else {
                           callback({});
                         }
                       });
}

bool NodeLinkMemory::WaitForBufferAsync(BufferId id,
                                        std::function<void()> callback) {
  return buffer_pool_.WaitForBufferAsync(id, std::move(callback));
}

void NodeLinkMemory::DropBufferWaiters() { buffer_pool_.DropWaiters(); }

void NodeLinkMemory::RequestBlockCapacity(uint32_t block_size,
                                          std::function<void(bool)> callback) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = capacity_requests_.try_emplace(block_size);
    it->second.push_back(std::move(callback));
    // Only the first request for a block size starts an allocation; later ones join its callback
    // list, and without a link the request waits for SetNodeLink.
    start = inserted && node_link_;
  }
  if (start) StartCapacityRequest(block_size);
}

void NodeLinkMemory::StartCapacityRequest(uint32_t block_size) {
  // Rounds eight blocks up to a multiple of 64 KiB: 64-byte blocks get 0x10000 bytes (1024
  // blocks), 4096-byte blocks 0x10000 (16 blocks), 64 KiB blocks 0x80000 (8 blocks).
  const size_t size =
      (size_t{8} * block_size + 0xFFF8) & ~static_cast<size_t>(0xFFFF);
  node_->AllocateSharedMemory(
      size, [self = WrapRefCounted(this), block_size](DriverMemory memory) {
        self->OnCapacityMemory(block_size, std::move(memory));
      });
}

void NodeLinkMemory::OnCapacityMemory(uint32_t block_size,
                                      DriverMemory memory) {
  DriverMemoryMapping mapping = memory.Map();
  if (!mapping.is_valid() || mapping.size() / block_size <= 7 ||
      mapping.size() / block_size > 32767) {
    CompleteCapacityRequest(block_size, false);
    return;
  }
  // The region is initialized and given an id before the peer gets it, so both ends see a ready
  // buffer under the same id.
  BlockAllocator(mapping.bytes(), block_size).InitializeRegion();
  const BufferId id = AllocateNewBufferId();
  Ref<NodeLink> link;
  {
    std::lock_guard lock(mutex_);
    link = node_link_;
  }
  if (link) link->AddBlockBuffer(id, block_size, std::move(memory));
  // The request succeeds or fails by whether the local pool accepted the buffer.
  CompleteCapacityRequest(block_size,
                          AddBlockBuffer(id, block_size, std::move(mapping)));
}

void NodeLinkMemory::CompleteCapacityRequest(uint32_t block_size,
                                             bool success) {
  std::vector<std::function<void(bool)>> callbacks;
  {
    std::lock_guard lock(mutex_);
    auto it = capacity_requests_.find(block_size);
    if (it == capacity_requests_.end()) return;
    callbacks = std::move(it->second);
    capacity_requests_.erase(it);
  }
  // Callbacks run after the entry is erased and the lock released, so one may request the same
  // block size again, as AllocateRouterLinkState's retry does.
  for (auto& callback : callbacks) callback(success);
}

}  // namespace zavik
