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
  // The most waiters the pool keeps, across all buffer ids. The pool belongs
  // to one node link, and its peer names the buffers that are waited for: a
  // peer that never provides them could otherwise make the node hold any
  // number. A well-behaved peer has no more than the blocks of a buffer or
  // two in flight before it announces them (at most 32767 each).
  static constexpr size_t kMaxWaiters = 65536;

  // Runs |callback| once the buffer |id| is present (at once when it is).
  // False, with |callback| destroyed and not run, when the pool already
  // holds kMaxWaiters waiters.
  bool WaitForBufferAsync(BufferId id, WaitCallback callback);
  void DropWaiters();
  // How many waiters the pool has refused so far.
  uint64_t num_refused_waiters();

 private:
  std::mutex mutex_;
  absl::flat_hash_map<BufferId, DriverMemoryMapping> mappings_;
  std::map<size_t, std::unique_ptr<BlockAllocatorPool>> block_pools_;
  absl::flat_hash_map<BufferId, std::vector<WaitCallback>> waiters_;
  size_t num_waiters_ = 0;
  uint64_t num_refused_waiters_ = 0;
};

}  // namespace zavik

#endif  // ZAVIK_BUFFER_POOL_H_
