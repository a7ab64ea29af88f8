/*
 * Tracks the shared buffers of a node link by id and allocates fixed-size blocks from them.
 * BufferPool keeps the mappings, one BlockAllocatorPool per block size, and callbacks waiting for
 * buffers not yet added, all under one mutex. AddBlockBuffer validates the allocators, registers
 * them with the pools of their sizes and then runs that buffer's waiters. A BlockAllocatorPool
 * links its entries in the order they were added and remembers an active entry, so Allocate tries
 * it without the lock and locks only to step to the next one.
 */
#include "zavik/buffer_pool.h"

#include <limits>
#include <set>

#include "base/check.h"

namespace zavik {

BlockAllocatorPool::BlockAllocatorPool() = default;
BlockAllocatorPool::~BlockAllocatorPool() = default;

bool BlockAllocatorPool::Add(BufferId buffer_id, std::span<uint8_t> buffer,
                             const BlockAllocator& allocator) {
  std::lock_guard lock(mutex_);
  if (entry_map_.contains(buffer_id)) return false;
  // std::list keeps entries at fixed addresses, so entry_map_, next links and active_entry_ can
  // point at them.
  Entry* previous = entries_.empty() ? nullptr : &entries_.back();
  Entry& entry = entries_.emplace_back(Entry{buffer_id, buffer, allocator});
  entry_map_[buffer_id] = &entry;
  // Block 0 holds the free-list head, so a buffer of n blocks adds n - 1; 16 blocks of 64 add 960.
  if (allocator.num_blocks() > 0) {
    capacity_ += static_cast<size_t>(allocator.num_blocks() - 1) *
                 allocator.block_size();
  }
  if (previous) {
    previous->next = &entry;
  } else {
    // Release pairs with the acquire in Allocate, so a reader sees a fully built entry.
    active_entry_.store(&entry, std::memory_order_release);
  }
  return true;
}

Fragment BlockAllocatorPool::Allocate() {
  Entry* start = active_entry_.load(std::memory_order_acquire);
  if (!start) return {};
  Entry* entry = start;
  for (;;) {
    if (void* block = entry->allocator.Allocate()) {
      const size_t offset = static_cast<uint8_t*>(block) - entry->buffer.data();
      const uint32_t block_size = entry->allocator.block_size();
      // Rejects a block that does not lie wholly inside the buffer.
      if (entry->buffer.size() < block_size ||
          offset > entry->buffer.size() - block_size) {
        return {};
      }
      // Later calls start from the entry that last had room; if another thread already moved
      // active_entry_, the exchange fails and its choice stands.
      if (entry != start) {
        Entry* expected = start;
        active_entry_.compare_exchange_strong(expected, entry);
      }
      CHECK(offset <= std::numeric_limits<uint32_t>::max());
      return Fragment(
          {entry->buffer_id, static_cast<uint32_t>(offset), block_size}, block);
    }
    // Add writes next under the lock, so next is read under it too; the walk ends at the last
    // entry.
    std::lock_guard lock(mutex_);
    entry = entry->next;
    if (!entry || entry == start) return {};
  }
}

bool BlockAllocatorPool::Free(const Fragment& fragment) {
  // Copied under the lock and used after it; the copy spans the same shared region.
  BlockAllocator allocator;
  {
    std::lock_guard lock(mutex_);
    auto it = entry_map_.find(fragment.buffer_id());
    if (it == entry_map_.end()) return false;
    allocator = it->second->allocator;
  }
  return allocator.Free(fragment.address());
}

size_t BlockAllocatorPool::GetCapacity() {
  std::lock_guard lock(mutex_);
  return capacity_;
}

BufferPool::BufferPool() = default;
BufferPool::~BufferPool() = default;

bool BufferPool::AddBlockBuffer(BufferId id, DriverMemoryMapping mapping,
                                std::span<const BlockAllocator> allocators) {
  std::set<uint32_t> block_sizes;
  const std::span<uint8_t> bytes = mapping.bytes();
  for (const BlockAllocator& allocator : allocators) {
    const std::span<uint8_t> region = allocator.region();
    const uint32_t block_size = allocator.block_size();
    if (region.empty() || !mapping.is_valid()) return false;
    if (region.data() < bytes.data() ||
        region.data() + region.size() > bytes.data() + bytes.size()) {
      return false;
    }
    // Block sizes must be powers of two, and each size may appear only once per buffer.
    if (block_size == 0 || (block_size & (block_size - 1)) != 0) return false;
    if (!block_sizes.insert(block_size).second) return false;
  }

  std::vector<WaitCallback> waiters;
  {
    std::lock_guard lock(mutex_);
    // A second buffer under the same id is refused and leaves the first in place.
    if (mappings_.contains(id)) return false;
    mappings_.emplace(id, std::move(mapping));
    // This buffer's waiters are taken out now and run after the lock is released, since a callback
    // may call back into the pool.
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      waiters = std::move(it->second);
      waiters_.erase(it);
      num_waiters_ -= waiters.size();
    }
    for (const BlockAllocator& allocator : allocators) {
      std::unique_ptr<BlockAllocatorPool>& pool =
          block_pools_[allocator.block_size()];
      if (!pool) pool = std::make_unique<BlockAllocatorPool>();
      pool->Add(id, bytes, allocator);
    }
  }
  for (WaitCallback& waiter : waiters) waiter();
  return true;
}

Fragment BufferPool::GetFragment(const FragmentDescriptor& descriptor) {
  if (descriptor.is_null()) return {};
  std::lock_guard lock(mutex_);
  auto it = mappings_.find(descriptor.buffer_id);
  // The buffer may be added later, so the fragment is pending rather than null.
  if (it == mappings_.end()) return Fragment::Pending(descriptor);
  const DriverMemoryMapping& mapping = it->second;
  // Summed in 64 bits so offset plus size cannot wrap: offset 4064 and size 64 give 4128, past a
  // 4096-byte mapping, so the result is null.
  const uint64_t end =
      static_cast<uint64_t>(descriptor.offset) + descriptor.size;
  if (end > mapping.size()) return {};
  return Fragment(descriptor, mapping.bytes().data() + descriptor.offset);
}

Fragment BufferPool::AllocateBlock(size_t block_size) {
  BlockAllocatorPool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    // lower_bound picks the smallest block size at least as large as asked: 100 gets a 256-byte
    // block when the sizes are 64 and 256.
    auto it = block_pools_.lower_bound(block_size);
    if (it == block_pools_.end()) return {};
    pool = it->second.get();
  }
  // Pools live as long as the buffer pool.
  return pool->Allocate();
}

bool BufferPool::FreeBlock(const Fragment& fragment) {
  BlockAllocatorPool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Looks up the exact size, which for an allocated block is its pool's block size.
    auto it = block_pools_.find(fragment.size());
    if (it == block_pools_.end()) return false;
    pool = it->second.get();
  }
  return pool->Free(fragment);
}

size_t BufferPool::GetTotalBlockCapacity(size_t block_size) {
  BlockAllocatorPool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = block_pools_.find(block_size);
    if (it == block_pools_.end()) return 0;
    pool = it->second.get();
  }
  return pool->GetCapacity();
}

bool BufferPool::WaitForBufferAsync(BufferId id, WaitCallback callback) {
  bool present = false;
  {
    std::lock_guard lock(mutex_);
    present = mappings_.contains(id);
    if (!present) {
      // At the bound the callback is counted as refused and destroyed below.
      if (num_waiters_ < kMaxWaiters) {
        waiters_[id].push_back(std::move(callback));
        ++num_waiters_;
        return true;
      }
      ++num_refused_waiters_;
    }
  }
  // Run, or destroyed unrun, outside the lock: either may reach the pool
  // again.
  if (present) {
    callback();
    return true;
  }
  // Destroys the refused callback outside the lock.
  callback = nullptr;
  return false;
}

void BufferPool::DropWaiters() {
  absl::flat_hash_map<BufferId, std::vector<WaitCallback>> waiters;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the callbacks are destroyed unrun when the function returns, after the lock
    // is released.
    waiters.swap(waiters_);
    num_waiters_ = 0;
  }
}

uint64_t BufferPool::num_refused_waiters() {
  std::lock_guard lock(mutex_);
  return num_refused_waiters_;
}

}  // namespace zavik
