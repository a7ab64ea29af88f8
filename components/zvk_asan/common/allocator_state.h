// The state records that the browser's sampling guarded allocator and its
// lightweight use-after-free detector publish, as the crash handler reads
// them out of a crashed process, with the checks that make them safe to use.
#ifndef COMPONENTS_ZVK_ASAN_COMMON_ALLOCATOR_STATE_H_
#define COMPONENTS_ZVK_ASAN_COMMON_ALLOCATOR_STATE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvk_asan {

// Kinds of memory error; the values are those of the crash message.
enum class ErrorType : int {
  kUseAfterFree = 0,
  kBufferUnderflow = 1,
  kBufferOverflow = 2,
  kDoubleFree = 3,
  kUnknown = 4,
  kFreeInvalidAddress = 5,
};

#pragma pack(push, 1)
// Who allocated or freed a slot, and where its packed trace sits.
struct SlotTraceInfo {
  uint32_t thread_id;       // 0: none recorded
  uint16_t trace_length;    // bytes of packed trace in the pool
  uint8_t trace_collected;  // 1 when a trace was stored
  uint8_t padding;
};
static_assert(sizeof(SlotTraceInfo) == 8);

// One allocation of the guarded allocator.
struct SlotRecord {
  static constexpr size_t kTracePoolSize = 400;

  uint64_t alloc_size;
  uint64_t alloc_address;
  uint8_t unread;
  // The allocation trace, followed directly by the deallocation trace.
  uint8_t trace_pool[kTracePoolSize];
  uint8_t padding[3];
  SlotTraceInfo alloc_info;
  SlotTraceInfo dealloc_info;
  uint8_t tail_padding[4];
};
static_assert(sizeof(SlotRecord) == 440);
static_assert(offsetof(SlotRecord, alloc_info) == 420);

// One freed allocation watched by the detector.
struct UafDetectorRecord {
  static constexpr size_t kTracePoolSize = 90;

  uint64_t alloc_size;
  uint64_t alloc_address;
  uint8_t trace_pool[kTracePoolSize];  // the deallocation trace
  uint8_t padding[2];
  SlotTraceInfo dealloc_info;
  uint32_t id;
};
static_assert(sizeof(UafDetectorRecord) == 120);
static_assert(offsetof(UafDetectorRecord, dealloc_info) == 108);
#pragma pack(pop)

// The guarded allocator's layout: a guard page, then for each slot a slot
// page and a guard page.
struct GuardedAllocatorState {
  static constexpr uint64_t kSystemPageSize = 4096;
  static constexpr uint64_t kMaxRequestedSlots = 0x7FFF;
  static constexpr uint64_t kMaxReservedSlots = 0xFFFE;
  static constexpr uint64_t kMaxMetadata = 0x4000;
  // The table entry of a slot that no metadata describes.
  static constexpr uint16_t kFreeMetadataIndex = 0x4000;

  enum class LookUpResult {
    kFound = 0,
    kNoMetadata = 1,
    kBadSlot = 2,
    kBadMetadataIndex = 3,
    kOutdatedIndex = 4,
  };

  // Whether the record describes a layout that can be worked with; every
  // other operation assumes it does.
  bool IsPlausible() const;
  // The slot nearest to the address (which lies in the region).
  uint16_t SlotForAddress(uint64_t address) const;
  // The metadata index of the address's slot; `metadata` has
  // metadata_count records and `slot_to_metadata` reserved_slots entries.
  LookUpResult LookUpMetadata(uint64_t address, const SlotRecord* metadata,
                              const uint16_t* slot_to_metadata, size_t* index,
                              std::string* error) const;
  ErrorType ClassifyError(uint64_t address, bool allocated,
                          bool deallocated) const;

  uint64_t region_base;
  uint64_t region_end;
  uint64_t first_slot_page;
  uint64_t metadata_count;
  uint64_t requested_slots;
  uint64_t reserved_slots;
  uint64_t page_size;
  uint64_t metadata_address;
  uint64_t slot_to_metadata_address;
  uint64_t double_free_address;
  uint64_t free_invalid_address;
};
static_assert(sizeof(GuardedAllocatorState) == 88);

// The detector's state. Its poison values carry a metadata identifier in
// bits 16-47 under the marker 0xEFED in the top 16 bits.
struct UafDetectorState {
  static constexpr uint64_t kMaxMetadata = 0x8000;
  static constexpr uint64_t kPoisonMarker = 0xEFED;

  bool IsPlausible() const;
  // Whether `id` names a live record of `records` (metadata_count of them).
  bool HasMetadataId(uint32_t id, const UafDetectorRecord* records) const;
  const UafDetectorRecord& RecordForId(uint32_t id,
                                       const UafDetectorRecord* records) const;

  uint8_t mode;
  uint8_t padding[7];
  uint64_t metadata_count;
  uint64_t metadata_address;
};
static_assert(sizeof(UafDetectorState) == 24);

}  // namespace zvk_asan

#endif  // COMPONENTS_ZVK_ASAN_COMMON_ALLOCATOR_STATE_H_
