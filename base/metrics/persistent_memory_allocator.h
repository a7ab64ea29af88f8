// Typed blocks handed out from one contiguous segment that keeps all of its
// bookkeeping inside itself. Blocks are named by 32-bit offsets from the
// segment start ("references"), never by pointers, so the bytes can live in
// private memory or a mapped file, be written to disk as they are and be
// read back by another process: they are the ".pma" file format.
//
// Allocation and publication are lock-free (compare-and-swap on 32-bit words
// of the segment). Blocks are never freed, only retyped. Damage found in the
// segment never stops the process: the allocator marks itself and the
// segment corrupt, logs once and refuses to allocate from then on.
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/memory/checked_ptr.h"

namespace base {

class HistogramBase;
class MemoryMappedFile;

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  // Who owns the segment's memory.
  enum MemoryType : uint32_t {
    MEM_EXTERNAL = 0,
    MEM_MALLOC = 1,
    MEM_VIRTUAL = 2,
    MEM_SHARED = 3,
    MEM_FILE = 4,
  };

  enum AccessMode : uint32_t {
    kReadOnly = 0,
    // May initialise a zeroed segment.
    kReadWrite = 1,
    // Only a segment that is initialised already.
    kReadWriteExisting = 2,
  };

  struct Memory {
    void* base;
    MemoryType type;
  };

  static constexpr Reference kReferenceNull = 0;
  // The queue head's reference: also the "end of queue" link.
  static constexpr Reference kReferenceQueue = 48;
  static constexpr uint32_t kTypeIdAny = 0;
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;
  static constexpr uint32_t kSegmentMinSize = 64;
  static constexpr uint32_t kSegmentMaxSize = 0x40000000;  // 1 GiB
  static constexpr uint32_t kAllocAlignment = 8;
  static constexpr uint32_t kBlockHeaderSize = 16;
  static constexpr uint32_t kGlobalCookie = 0x408305DC;
  static constexpr uint32_t kGlobalVersion = 3;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieWasted = 0x4B594F52;
  static constexpr uint32_t kBlockCookieQueue = 1;
  static constexpr uint32_t kFlagCorrupt = 1;
  static constexpr uint32_t kFlagFull = 2;

  // Walks the published blocks in publication order. One iterator may be
  // shared by threads; each record is returned once.
  class BlockIterator {
   public:
    explicit BlockIterator(const PersistentMemoryAllocator* allocator);
    BlockIterator(const BlockIterator&) = delete;
    BlockIterator& operator=(const BlockIterator&) = delete;
    ~BlockIterator();

    // The next published reference and its type, 0 at the end (a later
    // call continues from there) or on damage.
    Reference Next(uint32_t* type_id, size_t* data_size = nullptr);
    Reference NextOfType(uint32_t type_id, size_t* data_size = nullptr);

   private:
    const CheckedPtr<const PersistentMemoryAllocator> allocator_;
    std::atomic<uint32_t> last_record_{kReferenceQueue};
    std::atomic<uint32_t> record_count_{0};
  };

  // A block created on first use, whose reference lives in a 32-bit slot
  // inside another record. Several may share one slot (and block) at
  // different offsets.
  class DeferredBlock {
   public:
    DeferredBlock(PersistentMemoryAllocator* allocator, uint32_t type_id,
                  uint32_t size, uint32_t offset, uint32_t* reference_slot);

    // The data from the offset to the block's end; empty when the block
    // can be neither made nor read.
    std::span<uint8_t> Get() const;
    Reference reference() const;
    uint32_t size() const { return size_; }
    uint32_t offset() const { return offset_; }

   private:
    PersistentMemoryAllocator* const allocator_;
    const uint32_t type_id_;
    const uint32_t size_;
    const uint32_t offset_;
    uint32_t* const reference_slot_;
  };

  // Attaches to (or, with kReadWrite, initialises) the segment. The memory
  // must pass IsMemoryAcceptable; anything else stops the process, so
  // callers holding outside bytes check first.
  PersistentMemoryAllocator(Memory memory, size_t size, size_t page_size,
                            uint64_t id, std::string_view name,
                            AccessMode access_mode);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator&
  operator=(const PersistentMemoryAllocator&) = delete;
  virtual ~PersistentMemoryAllocator();

  // Base non-null and 8-aligned; 64 <= size <= 1 GiB; unless read-only,
  // size a multiple of 8 and page size 0 or a divisor of size.
  static bool IsMemoryAcceptable(const void* base, size_t size,
                                 size_t page_size, bool read_only);

  // A block of at least `size` data bytes, typed `type_id`; 0 on failure.
  Reference AllocateBlock(uint64_t size, uint32_t type_id,
                          size_t* usable_size = nullptr);

  // The data of the block, when `reference` names an allocated block of
  // the type (any for kTypeIdAny) with at least `min_size` data bytes.
  void* ResolveBlock(Reference reference, uint32_t type_id, size_t min_size,
                     size_t* data_size = nullptr) const;
  template <typename T>
  T* GetAsObject(Reference reference, uint32_t type_id) const {
    return static_cast<T*>(ResolveBlock(reference, type_id, sizeof(T)));
  }
  // The reference of a block's data address, 0 when it is none.
  Reference ReferenceOfData(const void* data, uint32_t type_id) const;

  // Changes the type from `from` to `to`; with `clear`, zeroes the data in
  // between. True when the type changed.
  bool RetypeBlock(Reference reference, uint32_t to_type_id,
                   uint32_t from_type_id, bool clear);

  // Makes the block visible to iterators; once only.
  void PublishBlock(Reference reference);

  void MarkCorrupt(bool write_shared);
  bool IsSegmentCorrupt() const;
  bool IsSegmentFull() const;
  // The smaller of the free pointer and the segment size.
  size_t UsedBytes() const;
  size_t size() const { return mem_size_; }
  size_t page_size() const { return mem_page_; }
  uint64_t SegmentId() const;
  std::string_view SegmentName() const;
  const void* data() const { return mem_base_; }
  bool IsReadonly() const { return access_mode_ == kReadOnly; }
  MemoryType memory_type() const { return mem_type_; }

  // "UMA.PersistentAllocator.<name>.UsedPct", which RecordUsage fills
  // with the percentage of the segment in use.
  void CreateUsageHistogram(std::string_view name);
  void RecordUsage();

  // Sets the "PMA-DBG-" crash keys for the block and dumps without
  // crashing (at most once a day).
  void DumpWithoutCrashing(Reference reference, uint32_t expected_type,
                           uint64_t expected_size, bool with_block) const;

  // Writes the first `length` bytes through to the backing store.
  virtual void FlushPartial(size_t length, bool sync);

 protected:
  uint8_t* const mem_base_;
  const MemoryType mem_type_;

 private:
  friend class BlockIterator;
  friend class DeferredBlock;

  // The words of the segment, through atomic references.
  uint32_t Load32(uint32_t offset) const;
  void Store32(uint32_t offset, uint32_t value);
  bool CompareExchange32(uint32_t offset, uint32_t* expected, uint32_t desired);
  void Or32(uint32_t offset, uint32_t bits);
  bool IsFlagSet(uint32_t flag) const;

  // Whether `reference` names an allocated block whose header and end lie
  // in the segment; a block that runs past the end marks corruption.
  bool IsValidBlock(Reference reference) const;
  void MarkCorruptConst(bool write_shared) const;

  uint32_t mem_size_;
  uint32_t mem_page_;
  const uint32_t vm_page_size_;
  const AccessMode access_mode_;
  mutable std::atomic<bool> corrupt_{false};
  HistogramBase* used_histogram_ = nullptr;
};

// The allocator over memory it owns: reserved and committed virtual memory,
// or heap memory when that fails.
class LocalMemoryAllocator : public PersistentMemoryAllocator {
 public:
  LocalMemoryAllocator(size_t size, uint64_t id, std::string_view name);
  ~LocalMemoryAllocator() override;

 private:
  static Memory AllocateLocalMemory(size_t size);
};

// The allocator over a mapped file, which it owns.
class FileBackedMemoryAllocator : public PersistentMemoryAllocator {
 public:
  // `max_size` 0 takes the mapped length.
  FileBackedMemoryAllocator(std::unique_ptr<MemoryMappedFile> file,
                            size_t max_size, uint64_t id, std::string_view name,
                            AccessMode access_mode);
  ~FileBackedMemoryAllocator() override;

  // Whether the mapping can carry a segment (IsMemoryAcceptable of its
  // view; the length need not be a multiple of 8 when read-only).
  static bool IsMappedFileUsable(const MemoryMappedFile& file, bool read_only);

  void FlushPartial(size_t length, bool sync) override;

 private:
  const std::unique_ptr<MemoryMappedFile> mapped_file_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
