/*
 * Checks and looks up the allocator state records that are read out of a crashed process.
 * IsPlausible validates the guarded allocator's layout (one leading guard page, then alternating
 * slot and guard pages); the other guarded allocator methods assume that layout. SlotForAddress
 * maps an address to its slot. LookUpMetadata goes from that slot through the slot-to-metadata
 * table to a record, then confirms the record maps back to the same slot. ClassifyError names the
 * error kind from the reported addresses, the two flags and the address's position. The detector's
 * helpers pick a record by the identifier modulo the record count.
 */
#include "components/zvk_asan/common/allocator_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/logging.h"

namespace zvk_asan {

namespace {

// Writes into a 128-byte buffer, and snprintf cuts off longer text. Each format must take two
// 64-bit unsigned conversions.
std::string Format(const char* format, uint64_t a, uint64_t b) {
  char text[128];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

}  // namespace

// For example, a 4096-byte page with 2 reserved slots needs a region of 4096 × 5 = 20,480 bytes,
// with the first slot page 4096 bytes above the base. The base bound keeps base + page_size from
// overflowing.
bool GuardedAllocatorState::IsPlausible() const {
  return page_size != 0 && page_size == kSystemPageSize &&
         requested_slots >= 1 && requested_slots <= kMaxRequestedSlots &&
         reserved_slots >= 1 && reserved_slots <= kMaxReservedSlots &&
         reserved_slots >= requested_slots && metadata_count >= 1 &&
         metadata_count <= std::min(requested_slots, kMaxMetadata) &&
         region_base % page_size == 0 && region_end % page_size == 0 &&
         region_base <= UINT64_MAX - page_size &&
         first_slot_page == region_base + page_size &&
         region_base < region_end && first_slot_page % page_size == 0 &&
         region_end - region_base == page_size * (2 * reserved_slots + 1) &&
         metadata_address != 0 && slot_to_metadata_address != 0;
}

uint16_t GuardedAllocatorState::SlotForAddress(uint64_t address) const {
  // The region ends with a guard page, so the last slot page sits two pages before the end.
  // Addresses outside the slot pages are clamped to the first or last slot page.
  const uint64_t last_slot_page = region_end - 2 * page_size;
  if (address < first_slot_page) {
    address = first_slot_page;
  } else if (address > last_slot_page) {
    address = last_slot_page;
  } else if ((address - first_slot_page) & page_size) {
    // A guard page: its upper half belongs to the next slot, its lower
    // half to the one before.
    if ((address - first_slot_page) & (page_size / 2)) {
      // Example with 4096-byte pages: first + 7096 lies in the upper half of the guard page after
      // slot 0. Adding 2048 gives first + 9144, which rounds down to page 2 and so to slot 1.
      address += page_size / 2;
    } else {
      address -= page_size / 2;
    }
  }
  const uint64_t page =
      (address - address % page_size - first_slot_page) / page_size;
  // Each slot covers a slot page and a guard page, so halving the page count gives the slot. Under
  // IsPlausible the result fits in 16 bits, since reserved_slots is at most 0xFFFE.
  return static_cast<uint16_t>(page / 2);
}

GuardedAllocatorState::LookUpResult GuardedAllocatorState::LookUpMetadata(
    uint64_t address, const SlotRecord* metadata,
    const uint16_t* slot_to_metadata, size_t* index, std::string* error) const {
  const uint16_t slot = SlotForAddress(address);
  // Rejects any slot that would index past the reserved_slots entries of slot_to_metadata.
  if (slot >= reserved_slots) {
    *error =
        Format("Bad slot index %" PRIu64 " >= %" PRIu64, slot, reserved_slots);
    return LookUpResult::kBadSlot;
  }
  const uint16_t i = slot_to_metadata[slot];
  // A free slot is not an error, so no error text is set.
  if (i == kFreeMetadataIndex) return LookUpResult::kNoMetadata;
  if (i >= metadata_count) {
    *error =
        Format("Bad metadata index %" PRIu64 " >= %" PRIu64, i, metadata_count);
    return LookUpResult::kBadMetadataIndex;
  }
  // The record's own address must map back to this slot. Otherwise the table entry points at a
  // record that now describes another slot.
  if (SlotForAddress(metadata[i].alloc_address) != slot) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "Outdated metadata index %u: slot for %" PRIx64
                  " does not match %" PRIx64,
                  static_cast<unsigned>(i), metadata[i].alloc_address, address);
    *error = text;
    return LookUpResult::kOutdatedIndex;
  }
  *index = i;
  return LookUpResult::kFound;
}

ErrorType GuardedAllocatorState::ClassifyError(uint64_t address, bool allocated,
                                               bool deallocated) const {
  // The allocator's own double-free and invalid-free reports are checked before the address
  // position. A non-allocated slot with neither report is kUnknown.
  if (free_invalid_address != 0) return ErrorType::kFreeInvalidAddress;
  if (!allocated) return ErrorType::kUnknown;
  if (double_free_address != 0) return ErrorType::kDoubleFree;
  if (deallocated) return ErrorType::kUseAfterFree;
  // An address in the leading guard page counts as an underflow; one past the last slot page
  // counts as an overflow.
  if (address < first_slot_page) return ErrorType::kBufferUnderflow;
  if (address > region_end - 2 * page_size) return ErrorType::kBufferOverflow;
  const uint64_t offset = address - first_slot_page;
  // In a guard page, the upper half underflows the next slot and the lower half overflows the
  // previous one. An address inside a slot page of a live allocation falls through to kUnknown.
  if (offset & page_size) {
    return (offset & (page_size / 2)) ? ErrorType::kBufferUnderflow
                                      : ErrorType::kBufferOverflow;
  }
  LOG(WARNING) << "Hit impossible error condition, likely caused by a racy "
                  "use-after-free";
  return ErrorType::kUnknown;
}

bool UafDetectorState::IsPlausible() const {
  // A count of zero passes this check; HasMetadataId then treats every identifier as unknown.
  return metadata_address != 0 && metadata_count <= kMaxMetadata;
}

bool UafDetectorState::HasMetadataId(uint32_t id,
                                     const UafDetectorRecord* records) const {
  // With no records no identifier can name one (and there is nothing to
  // take the identifier modulo).
  if (metadata_count == 0) return false;
  // For example, with 8 records, identifier 21 selects record 5. It is live only if record 5
  // stores 21.
  return records[id % metadata_count].id == id;
}

const UafDetectorRecord&
UafDetectorState::RecordForId(uint32_t id,
                              const UafDetectorRecord* records) const {
  // Call this only after HasMetadataId has returned true for the identifier; that also guarantees
  // metadata_count is nonzero.
  return records[id % metadata_count];
}

}  // namespace zvk_asan
