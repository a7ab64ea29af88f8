/*
 * Hands out fixed-size blocks of a shared region through a lock-free free list whose head is the
 * first 32-bit word of block 0. Each free block's header word packs a 16-bit version into the low
 * half and a signed link into the high half. Block i links to block i + 1 + next, and a link that
 * lands on block 0 ends the list. InitializeRegion must run once before any Allocate or Free.
 * After that, both change the head only by compare-exchange and bump its version each time, so an
 * exchange against a stale head fails even when its link has come back to the same value.
 */
#include "zavik/block_allocator.h"

#include <atomic>
#include <cstring>

#include "base/check.h"

namespace zavik {

namespace {

// Views a header word in place as atomic, which needs the 4-byte alignment the constructor checks.
std::atomic_ref<uint32_t> Atomic(uint32_t* word) {
  return std::atomic_ref<uint32_t>(*word);
}

}  // namespace

BlockAllocator::BlockAllocator(std::span<uint8_t> region, uint32_t block_size)
    : region_(region), block_size_(block_size) {
  CHECK(block_size >= sizeof(uint32_t));
  CHECK(reinterpret_cast<uintptr_t>(region.data()) % alignof(uint32_t) == 0);
  CHECK(block_size % alignof(uint32_t) == 0);
  const size_t count = region.size() / block_size;
  // Indices and links are int16_t, so at most 32767 blocks; a remainder smaller than a block is
  // left unused.
  CHECK(count <= 32767);
  num_blocks_ = static_cast<int16_t>(count);
}

uint32_t BlockAllocator::Pack(BlockHeader header) {
  return static_cast<uint32_t>(header.version) |
         (static_cast<uint32_t>(static_cast<uint16_t>(header.next)) << 16);
}

BlockAllocator::BlockHeader BlockAllocator::Unpack(uint32_t word) {
  return {static_cast<uint16_t>(word & 0xFFFF),
          static_cast<int16_t>(static_cast<uint16_t>(word >> 16))};
}

uint32_t* BlockAllocator::HeaderWord(int32_t index) const {
  const size_t offset = static_cast<size_t>(index) * block_size_;
  CHECK(index >= 0 && offset + sizeof(uint32_t) <= region_.size());
  return reinterpret_cast<uint32_t*>(region_.data() + offset);
}

void BlockAllocator::InitializeRegion() const {
  std::memset(region_.data(), 0, region_.size());
  // Zeroed headers link every block to the one after it, so only the last block needs a link back
  // to block 0: with 8 blocks it gets -8, and 7 + 1 - 8 = 0.
  if (num_blocks_ == 0) return;
  Atomic(HeaderWord(num_blocks_ - 1))
      .store(Pack({0, static_cast<int16_t>(-num_blocks_)}),
             std::memory_order_relaxed);
}

void* BlockAllocator::Allocate() const {
  if (num_blocks_ < 2) return nullptr;
  auto head_word = Atomic(HeaderWord(0));
  uint32_t head = head_word.load(std::memory_order_acquire);
  for (;;) {
    // A negative head link, such as -1 once the last block is taken since it leads to block 0, or
    // 0x7FFF, means nothing is free.
    if (head >= 0x7FFF0000) return nullptr;
    const BlockHeader h = Unpack(head);
    if (h.next >= num_blocks_ - 1) return nullptr;
    const int32_t candidate = h.next + 1;
    const BlockHeader c =
        Unpack(Atomic(HeaderWord(candidate)).load(std::memory_order_acquire));
    const int32_t following = candidate + 1 + c.next;
    // The region is shared, so a link is checked before use; a following of 0 means the candidate
    // was the last free block.
    if (following < 0 || following > num_blocks_ - 1) return nullptr;
    const uint32_t new_head = Pack({static_cast<uint16_t>(h.version + 1),
                                    static_cast<int16_t>(following - 1)});
    // If another call moved the head since it was loaded, the versions differ, the exchange
    // reloads head, and the candidate is read again.
    if (head_word.compare_exchange_weak(head, new_head,
                                        std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return region_.data() + static_cast<size_t>(candidate) * block_size_;
    }
  }
}

bool BlockAllocator::Free(void* address) const {
  const auto* p = static_cast<uint8_t*>(address);
  if (p < region_.data()) return false;
  const size_t distance = static_cast<size_t>(p - region_.data());
  if (distance % block_size_ != 0) return false;
  const size_t index = distance / block_size_;
  // Block 0 and anything past the last block are refused.
  if (index < 1 || index > static_cast<size_t>(num_blocks_ - 1)) return false;
  const int32_t i = static_cast<int32_t>(index);
  auto head_word = Atomic(HeaderWord(0));
  uint32_t head = head_word.load(std::memory_order_acquire);
  for (;;) {
    const BlockHeader h = Unpack(head);
    const int32_t first_free = h.next + 1;
    if (first_free < 0 || first_free > num_blocks_ - 1) return false;
    // Links block i to the current first free block, since i + 1 + (h.next - i) = h.next + 1. It
    // is stored with release before the head swap, so an Allocate that acquires the new head reads
    // this link.
    Atomic(HeaderWord(i))
        .store(Pack({0, static_cast<int16_t>(h.next - i)}),
               std::memory_order_release);
    const uint32_t new_head = Pack(
        {static_cast<uint16_t>(h.version + 1), static_cast<int16_t>(i - 1)});
    if (head_word.compare_exchange_weak(head, new_head,
                                        std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return true;
    }
  }
}

}  // namespace zavik
