// The shared buffers of a node link by id, and the block allocators that
// cut them into fragments of fixed sizes.
#ifndef ZAVIK_BUFFER_POOL_H_
#define ZAVIK_BUFFER_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zavik/block_allocator.h"
#include "zavik/driver_object_holder.h"
#include "zavik/fragment.h"

namespace zavik {

// All allocators of one block size, across buffers.
class BlockAllocatorPool {
 public:
  BlockAllocatorPool();
  ~BlockAllocatorPool();

  bool Add(BufferId buffer_id, std::span<uint8_t> buffer,
           const BlockAllocator& allocator);
  Fragment Allocate();
  bool Free(const Fragment& fragment);
  size_t GetCapacity();

 private:
  struct Entry {
    BufferId buffer_id;
    std::span<uint8_t> buffer;
    BlockAllocator allocator;
    Entry* next = nullptr;
  };

  std::mutex mutex_;
  std::list<Entry> entries_;
  absl::flat_hash_map<BufferId, Entry*> entry_map_;
  size_t capacity_ = 0;
  std::atomic<Entry*> active_entry_{nullptr};
};

class BufferPool {
 public:
  using WaitCallback = std::function<void()>;

  BufferPool();
  ~BufferPool();

  bool AddBlockBuffer(BufferId id, DriverMemoryMapping mapping,
                      std::span<const BlockAllocator> allocators);
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  Fragment AllocateBlock(size_t block_size);
  bool FreeBlock(const Fragment& fragment);
  size_t GetTotalBlockCapacity(size_t block_size);
  void WaitForBufferAsync(BufferId id, WaitCallback callback);
  void DropWaiters();

 private:
  std::mutex mutex_;
  absl::flat_hash_map<BufferId, DriverMemoryMapping> mappings_;
  std::map<size_t, std::unique_ptr<BlockAllocatorPool>> block_pools_;
  absl::flat_hash_map<BufferId, std::vector<WaitCallback>> waiters_;
};

}  // namespace zavik

#endif  // ZAVIK_BUFFER_POOL_H_
