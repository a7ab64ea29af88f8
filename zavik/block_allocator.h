// Lock-free allocation of equal blocks from a region of memory that two
// processes share and allocate from at the same time.
#ifndef ZAVIK_BLOCK_ALLOCATOR_H_
#define ZAVIK_BLOCK_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace zavik {

// Block 0 is never handed out: its first 32 bits are the head of the free
// list. A free block starts with a 32-bit header: a 16-bit version counter
// and a 16-bit signed link, relative to the block after it.
class BlockAllocator {
 public:
  BlockAllocator() = default;
  BlockAllocator(std::span<uint8_t> region, uint32_t block_size);

  // Run once, by the side that created the memory.
  void InitializeRegion() const;

  void* Allocate() const;
  bool Free(void* address) const;

  std::span<uint8_t> region() const { return region_; }
  uint32_t block_size() const { return block_size_; }
  int16_t num_blocks() const { return num_blocks_; }

 private:
  struct BlockHeader {
    uint16_t version;
    int16_t next;
  };
  static uint32_t Pack(BlockHeader header);
  static BlockHeader Unpack(uint32_t word);
  uint32_t* HeaderWord(int32_t index) const;

  std::span<uint8_t> region_;
  uint32_t block_size_ = 0;
  int16_t num_blocks_ = 0;
};

}  // namespace zavik

#endif  // ZAVIK_BLOCK_ALLOCATOR_H_
