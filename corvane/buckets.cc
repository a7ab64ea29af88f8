// Size classes, slot spans, super pages and the slow path of allocation.
#include <cstring>

#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"

namespace corvane {

// A zeroed record that marks an active list with no usable span; SetNewActiveSlotSpan returns
// false on it at once, and it is never linked behind a real span.
constinit SlotSpanRecord g_sentinel_span = {};

namespace {

// The page of out-of-line reference counts of a checked-pointer root.
constexpr uintptr_t kRefCountTable = 2 * kSystemPageSize;

// |unit| must be a power of two for the mask to work; RoundUp(4144, 4096) is 8192.
uintptr_t RoundUp(uintptr_t value, uintptr_t unit) {
  return (value + unit - 1) & ~(unit - 1);
}

SlotSpanRecord* RecordAt(uintptr_t metadata_page, size_t index) {
  return reinterpret_cast<SlotSpanRecord*>(metadata_page +
                                           index * kMetadataRecordSize);
}

}  // namespace

// reciprocal is ceil(2^42 / slot_size), so this gives span bytes / slot_size without a division;
// e.g. 16384 bytes of 16-byte slots give 16384 * 2^38 >> 42 = 1024.
uint32_t SizeBucket::SlotsPerSpan() const {
  return static_cast<uint32_t>(
      (uint64_t{pages_per_span()} * kSystemPageSize * reciprocal) >> 42);
}

// Indices 0 to 15 step by 16 up to 256; above that each doubling splits into eight: index 16 gives
// 9 << 5 = 288, index 22 gives 15 << 5 = 480, index 23 gives 8 << 6 = 512.
size_t BucketSlotSize(size_t index) {
  if (index < 16) return 16 * (index + 1);
  return (8 + ((index + 1) % 8)) << ((index + 57) / 8 - 4);
}

// System pages per span for slot size |s|: above 64 KiB it is s / kSystemPageSize, and 1 MiB or
// more stops the process.
uint32_t ComputeSlotSpanSize(size_t s) {
  if (s > 65536) {
    if (s >= (size_t{1} << 20)) ImmediateCrash();
    return static_cast<uint32_t>(s / kSystemPageSize);
  }
  // The waste of an i-page span: the tail that holds no whole slot, plus 8 for each page that
  // padding i to a multiple of four would add, over the span's bytes.
  auto waste = [s](uint32_t i) {
    const size_t bytes = i * kSystemPageSize;
    const uint32_t unused = (4 - i % 4) % 4;
    return static_cast<double>(bytes % s + 8 * unused) /
           static_cast<double>(bytes);
  };
  double best = 1.0;
  uint32_t result = 0;
  // Strict < keeps the fewest pages among equal wastes; with 4096-byte pages and s = 16, i = 3
  // wastes 8/12288 and i = 4 wastes 0, so 4 wins.
  for (uint32_t i = 3; i <= 15; ++i) {
    const double w = waste(i);
    if (w < best) {
      best = w;
      result = i;
    }
  }
  // Sixteen pages win only when strictly better; if no length from 3 to 16 pages holds a slot, the
  // result stays 0 and InitBucket stops the process.
  if (waste(16) < best) result = 16;
  return result;
}

void InitBucket(SizeBucket* bucket, size_t slot_size) {
  bucket->slot_size = static_cast<uint32_t>(slot_size);
  bucket->reciprocal = ((uint64_t{1} << 42) - 1) / slot_size + 1;
  bucket->active_head = &g_sentinel_span;
  bucket->empty_head = nullptr;
  bucket->decommitted_head = nullptr;
  const uint32_t pages = ComputeSlotSpanSize(slot_size);
  if (pages == 0) ImmediateCrash();
  bucket->pages = pages;
  const uint32_t slots = bucket->SlotsPerSpan();
  // Raw sizes are always stored above 64 KiB, where one slot must fill the span exactly; above 32
  // KiB they are stored only for one-slot spans of at least five pages.
  if (slot_size > 65536) {
    if (slot_size % kSystemPageSize != 0 || slots != 1) ImmediateCrash();
    bucket->stores_raw_size = 1;
  } else if (slot_size > 32768) {
    bucket->stores_raw_size = slots == 1 && pages >= 5;
  } else {
    bucket->stores_raw_size = 0;
  }
}

// Makes a span that can serve an allocation the active head, pruning the list on the way; false
// leaves the sentinel as head.
bool SetNewActiveSlotSpan(SizeBucket* bucket) {
  SlotSpanRecord* span = bucket->active_head;
  if (span == &g_sentinel_span) return false;
  if (span == nullptr) {
    bucket->active_head = &g_sentinel_span;
    return false;
  }
  SlotSpanRecord* candidates_head = nullptr;
  SlotSpanRecord* candidates_tail = nullptr;
  // Each walked span goes to one place: head if it has free slots, candidate if used with only
  // unprovisioned slots left, full, or the empty or decommitted list when nothing in it is
  // allocated.
  while (span) {
    SlotSpanRecord* next = span->next;
    if (span->allocated() > 0) {
      if (span->free_list_head) {
        // Serving span, then the candidates, then the spans not walked.
        if (candidates_tail) {
          candidates_tail->next = next;
          span->next = candidates_head;
        }
        bucket->active_head = span;
        return true;
      }
      if (span->unprovisioned() > 0) {
        if (candidates_tail) {
          candidates_tail->next = span;
        } else {
          candidates_head = span;
        }
        candidates_tail = span;
        span->next = nullptr;
      } else {
        // A fully allocated span leaves the list and is counted by adding 256 to pages; the
        // process stops if full_spans() already reads 0xFFFFFF.
        span->set_marked_full(true);
        if (bucket->full_spans() == 0xFFFFFF) ImmediateCrash();
        bucket->pages += 256;
        span->next = nullptr;
      }
    } else if (span->free_list_head) {
      span->next = bucket->empty_head;
      bucket->empty_head = span;
    } else {
      span->next = bucket->decommitted_head;
      bucket->decommitted_head = span;
    }
    span = next;
  }
  // With no free-list span, the first candidate leads and the others follow it; full, empty and
  // decommitted spans walked are off the active list.
  if (candidates_head) {
    bucket->active_head = candidates_head;
    return true;
  }
  bucket->active_head = &g_sentinel_span;
  return false;
}

// The 4096-aligned page under the record is the metadata page; the record's index there is the
// partition page index, and subtracting metadata_offset gives the super page. A record at index 3
// maps to super page + 3 * kPartitionPageSize.
uintptr_t CorvaneRoot::SpanStart(const SlotSpanRecord* span) const {
  const uintptr_t record = reinterpret_cast<uintptr_t>(span);
  const uintptr_t metadata_page = record & ~uintptr_t{4095};
  const size_t index = (record & 4095) / kMetadataRecordSize;
  return metadata_page - metadata_offset + index * kPartitionPageSize;
}

// Tries, in order: a direct map for page-less buckets, the active list, the empty list, the
// decommitted list, then fresh partition pages. *zeroed is set only on the direct-map, decommitted
// and fresh-span paths.
uintptr_t CorvaneRoot::SlowPathAlloc(SizeBucket* bucket, unsigned flags,
                                     size_t raw, size_t alignment,
                                     SlotSpanRecord** out_span, bool* zeroed) {
  *zeroed = false;
  SlotSpanRecord* span = nullptr;
  if (bucket->pages_per_span() == 0) {
    if (flags & kFastPathOnly) return 0;
    span = DirectMapAlloc(flags, raw, alignment);
    if (!span) return 0;  // DirectMapAlloc reported unless kReturnNull.
    bucket = span->bucket;
    *zeroed = true;
  } else {
    // Alignments above a partition page skip existing spans; only a freshly placed span has its
    // start aligned.
    if (alignment <= kPartitionPageSize && SetNewActiveSlotSpan(bucket)) {
      span = bucket->active_head;
    }
    if (!span && alignment <= kPartitionPageSize) {
      // Empty spans with a free list are reused as they are; those without one move to the
      // decommitted list.
      while (SlotSpanRecord* empty = bucket->empty_head) {
        bucket->empty_head = empty->next;
        if (empty->free_list_head) {
          empty->next = nullptr;
          ++HeaderOf(empty)->non_empty_spans;
          // With 4096-byte pages, 37 provisioned 112-byte slots take back RoundUp(4144, 4096) =
          // 8192 empty bytes.
          const uint32_t provisioned =
              bucket->SlotsPerSpan() - empty->unprovisioned();
          empty_span_bytes.fetch_sub(
              RoundUp(size_t{provisioned} * bucket->slot_size, kSystemPageSize),
              std::memory_order_relaxed);
          span = empty;
          break;
        }
        empty->next = bucket->decommitted_head;
        bucket->decommitted_head = empty;
      }
      if (!span && bucket->decommitted_head) {
        if (flags & kFastPathOnly) return 0;
        span = bucket->decommitted_head;
        bucket->decommitted_head = span->next;
        span->next = nullptr;
        // With every slot unprovisioned again, provisioning below commits pages from the span's
        // first slot.
        span->set_unprovisioned(bucket->SlotsPerSpan());
        ++HeaderOf(span)->non_empty_spans;
        *zeroed = true;
      }
    }
    if (!span) {
      if (flags & kFastPathOnly) return 0;
      const size_t span_bytes = RoundUp(
          bucket->pages_per_span() * kSystemPageSize, kPartitionPageSize);
      const size_t align =
          alignment < kPartitionPageSize ? kPartitionPageSize : alignment;
      uintptr_t start = RoundUp(next_partition_page, align);
      // next_partition_page is 0 before the root's first super page, which forces a reservation.
      bool have_room = next_partition_page != 0 &&
                       start + span_bytes <= usable_partition_pages_end;
      if (!have_room) {
        // The empty asm takes the records' addresses, so they stay in memory on the stack through
        // the reservation and any report.
        StackCrashRecord slot_record("slotsize", bucket->slot_size);
        StackCrashRecord span_record("spansize", span_bytes);
        __asm__ volatile(""
                         :
                         : "r"(&slot_record), "r"(&span_record)
                         : "memory");
        // The unit right after the last super page is asked for first, so super pages stay
        // adjacent when it is free.
        uintptr_t super_page =
            AddressPoolManager::Reserve(pool, next_super_page, kSuperPageSize);
        if (super_page) {
          // The metadata page first: a refused commit gives the super page
          // back, and the Try forms their null.
          CountSyscall();
          if (!TryRecommitSystemPages(super_page + metadata_offset,
                                      kSystemPageSize, kPageReadWrite) ||
              (brp_on &&
               !TryRecommitSystemPages(super_page + kRefCountTable,
                                       kSystemPageSize, kPageReadWrite))) {
            AddressPoolManager::Release(pool, super_page, kSuperPageSize);
            super_page = 0;
          }
        }
        // Partition pages are handed out from the second one of the super page up to, but not
        // including, the last.
        if (super_page) {
          OffsetEntry(pool, super_page) = kOffsetTableSuperPage;
          reserved_super_page_bytes.fetch_add(kSuperPageSize,
                                              std::memory_order_relaxed);
          next_super_page = super_page + kSuperPageSize;
          next_partition_page = super_page + kPartitionPageSize;
          usable_partition_pages_end =
              super_page + kSuperPageSize - kPartitionPageSize;
          const uintptr_t metadata_page = super_page + metadata_offset;
          auto* header = reinterpret_cast<SuperPageHeader*>(metadata_page);
          header->root = this;
          header->next = nullptr;
          header->super_page_count = 1;
          header->non_empty_spans = 0;
          if (last_extent) {
            last_extent->next = header;
          } else {
            first_extent = header;
          }
          last_extent = header;
          // Any pages left in the previous super page are abandoned; an aligned span that does not
          // fit in a fresh super page stops the process.
          start = RoundUp(next_partition_page, align);
          if (start + span_bytes > usable_partition_pages_end) ImmediateCrash();
        } else if (!(flags & kReturnNull)) {
          lock.Unlock();
          ReportOutOfMemory(kSuperPageSize);
        }
        if (super_page) have_room = true;
      }
      if (have_room) {
        const uintptr_t super_page = start & ~(kSuperPageSize - 1);
        const uintptr_t metadata_page = super_page + metadata_offset;
        for (uintptr_t page = next_partition_page; page < start;
             page += kPartitionPageSize) {
          RecordAt(metadata_page, (page - super_page) / kPartitionPageSize)
              ->page_offset |= 0x80;
        }
        next_partition_page = start + span_bytes;
        const size_t first = (start - super_page) / kPartitionPageSize;
        span = RecordAt(metadata_page, first);
        const uint32_t slots = bucket->SlotsPerSpan();
        if (slots > kMaxSlotsPerSpan) ImmediateCrash();
        span->free_list_head = 0;
        span->next = nullptr;
        span->bucket = bucket;
        span->counts = bucket->stores_raw_size ? 1u << 31 : 0;
        span->bucket_index = static_cast<uint8_t>(BucketIndexOf(bucket));
        span->set_unprovisioned(slots);
        span->flags = static_cast<uint16_t>((span->flags & 0xF000) | 1);
        ++HeaderOf(span)->non_empty_spans;
        // Each partition page of the span records 0x40 plus its index in the span and keeps any
        // 0x80 bit; a three-page span writes 0x40, 0x41 and 0x42.
        for (size_t i = 0; i < span_bytes / kPartitionPageSize; ++i) {
          SlotSpanRecord* page_record = RecordAt(metadata_page, first + i);
          page_record->page_offset = static_cast<uint8_t>(
              (page_record->page_offset & 0x80) | 0x40 | i);
        }
        *zeroed = true;
      }
    }
    if (!span) {
      if (flags & kReturnNull) return 0;
      lock.Unlock();
      ReportOutOfMemory(raw);
    }
  }

  // The new span goes in front; spans still on the active list stay
  // behind it (an aligned request skips the list but must not drop it).
  if (bucket->active_head != span) {
    span->next =
        bucket->active_head == &g_sentinel_span ? nullptr : bucket->active_head;
    bucket->active_head = span;
  }
  if (span->stores_raw_size()) {
    *reinterpret_cast<uint64_t*>(span + 1) = raw;
  }
  *out_span = span;
  const size_t slot_size = bucket->slot_size;
  if (span->free_list_head) {
    return PopFreeSlotLocked(span, slot_size);
  }

  // Provision: commit the pages that the next slot needs and thread the
  // further slots that fit in them.
  CountSyscall();
  const uintptr_t span_start = SpanStart(span);
  // With the free list empty, every provisioned slot is allocated, so the next one lies at
  // allocated * slot_size.
  const uintptr_t slot = span_start + slot_size * span->allocated();
  // Only pages from the first boundary after the slot's start to its end are committed; a 16-byte
  // slot at offset 4000 with 4096-byte pages commits nothing.
  const uintptr_t commit_start = RoundUp(slot, kSystemPageSize);
  const uintptr_t commit_end = RoundUp(slot + slot_size, kSystemPageSize);
  if (commit_end > commit_start) {
    if (!TryRecommitSystemPages(commit_start, commit_end - commit_start,
                                kPageReadWrite)) {
      // A refused commit first decommits empty spans, then retries once.
      DecommitEmptySlotSpans(0);
      if (!TryRecommitSystemPages(commit_start, commit_end - commit_start,
                                  kPageReadWrite)) {
        if (flags & kReturnNull) return 0;
        lock.Unlock();
        ReportOutOfMemory(slot_size);
      }
    }
    AddCommitted(commit_end - commit_start);
  }
  span->set_allocated(span->allocated() + 1);
  // Threads every further whole slot in the new pages, capped by the unprovisioned count; a
  // 112-byte slot at offset 4032 with commit_end 8192 gives 4160 / 112 = 37, the returned slot
  // plus 36 free.
  size_t whole_slots = (commit_end - slot) / slot_size;
  if (whole_slots > span->unprovisioned()) whole_slots = span->unprovisioned();
  if (whole_slots == 0) whole_slots = 1;
  span->set_unprovisioned(span->unprovisioned() -
                          static_cast<uint32_t>(whole_slots));
  uintptr_t previous = 0;
  for (size_t i = 1; i < whole_slots; ++i) {
    const uintptr_t entry = slot + i * slot_size;
    EncodeFreeSlotLink(entry, 0);
    if (previous) {
      EncodeFreeSlotLink(previous, entry);
    } else {
      span->free_list_head = entry;
    }
    previous = entry;
  }
  span->flags |= 1;
  return slot;
}

// Builds a one-slot bucket and span in a reservation of their own. The lock is dropped around
// reserving and committing and taken again before any result is returned, including null under
// kReturnNull.
SlotSpanRecord* CorvaneRoot::DirectMapAlloc(unsigned flags, size_t raw,
                                            size_t alignment) {
  if (raw > kMaxDirectMapped) {
    if (flags & kReturnNull) return nullptr;
    lock.Unlock();
    ReportSizeOutOfMemory(raw);
  }
  if (alignment < kPartitionPageSize) alignment = kPartitionPageSize;
  lock.Unlock();
  // Covers the request, the alignment padding and one leading partition page, in whole 2 MiB
  // units; 3,000,000 bytes take two units when alignment plus a partition page stays under
  // 1,194,304 bytes.
  const size_t reservation_size =
      RoundUp(raw + alignment + kPartitionPageSize, kSuperPageSize);
  const uintptr_t reservation =
      AddressPoolManager::Reserve(pool, 0, reservation_size);
  if (!reservation) {
    if (flags & kReturnNull) {
      lock.Lock();
      return nullptr;
    }
    ReportOutOfMemory(reservation_size);
  }
  direct_map_bytes.fetch_add(reservation_size, std::memory_order_relaxed);
  const uintptr_t metadata_page = reservation + metadata_offset;
  CountSyscall();
  // The metadata page and, for a checked-pointer root, the reference-count page must commit, else
  // the reservation goes back.
  if (!TryRecommitSystemPages(metadata_page, kSystemPageSize, kPageReadWrite) ||
      (brp_on && !TryRecommitSystemPages(reservation + kRefCountTable,
                                         kSystemPageSize, kPageReadWrite))) {
    AddressPoolManager::Release(pool, reservation, reservation_size);
    direct_map_bytes.fetch_sub(reservation_size, std::memory_order_relaxed);
    if (flags & kReturnNull) {
      lock.Lock();
      return nullptr;
    }
    ReportOutOfMemory(kSystemPageSize);
  }
  // Entry i of each unit is i, so an address in a later unit finds the reservation start by
  // stepping back i units.
  const size_t units = reservation_size / kSuperPageSize;
  for (size_t i = 0; i < units; ++i) {
    OffsetEntry(pool, reservation + i * kSuperPageSize) =
        static_cast<uint16_t>(i);
  }
  auto* header = reinterpret_cast<SuperPageHeader*>(metadata_page);
  header->root = this;
  const size_t span_index = alignment / kPartitionPageSize;
  SlotSpanRecord* span = RecordAt(metadata_page, span_index);
  // With padding, record 1 gets 0x80 and span_index - 1, its distance to the span's record; if it
  // is already marked as part of a span, the process stops.
  if (span_index != 1) {
    SlotSpanRecord* first = RecordAt(metadata_page, 1);
    if (first->page_offset & 0x40) ImmediateCrash();
    first->page_offset = static_cast<uint8_t>(0x80 | (span_index - 1));
  }
  span->page_offset = 0x40;
  RecordAt(metadata_page, span_index + 1)->page_offset = 0x40 | 1;
  // The bucket lies in the records after the span's second one, and the DirectMapRecord follows
  // the bucket at the next record boundary.
  auto* bucket =
      reinterpret_cast<SizeBucket*>(RecordAt(metadata_page, span_index + 2));
  auto* record = reinterpret_cast<DirectMapRecord*>(
      reinterpret_cast<uintptr_t>(bucket) +
      RoundUp(sizeof(SizeBucket), kMetadataRecordSize));
  const size_t slot_bytes = RoundUp(raw, kSystemPageSize);
  bucket->active_head = span;
  bucket->empty_head = nullptr;
  bucket->decommitted_head = nullptr;
  bucket->slot_size = static_cast<uint32_t>(slot_bytes);
  bucket->reciprocal = ((uint64_t{1} << 42) - 1) / slot_bytes + 1;
  bucket->pages = 0;
  bucket->stores_raw_size = 1;
  span->free_list_head = 0;
  span->next = nullptr;
  span->bucket = bucket;
  span->bucket_index = kNoBucketIndex;
  span->counts = 1u << 31;
  span->flags = static_cast<uint16_t>(span->flags & 0xF000);

  const uintptr_t slot = reservation + alignment;
  CountSyscall();
  if (!TryRecommitSystemPages(slot, slot_bytes, kPageReadWrite)) {
    lock.Lock();
    DecommitEmptySlotSpans(0);
    lock.Unlock();
    if (!TryRecommitSystemPages(slot, slot_bytes, kPageReadWrite)) {
      if (flags & kReturnNull) {
        // Under kReturnNull each step is undone: the offset entries, the metadata page, the
        // reservation and the byte count.
        for (size_t i = 0; i < units; ++i) {
          OffsetEntry(pool, reservation + i * kSuperPageSize) =
              kOffsetTableNotInUse;
        }
        // A decommitted page reads zero when a later super page needs it.
        DecommitSystemPages(metadata_page, kSystemPageSize);
        AddressPoolManager::Release(pool, reservation, reservation_size);
        direct_map_bytes.fetch_sub(reservation_size, std::memory_order_relaxed);
        lock.Lock();
        return nullptr;
      }
      ReportOutOfMemory(slot_bytes);
    }
  }
  AddCommitted(slot_bytes);
  // The single slot makes up the whole free list, so SlowPathAlloc pops it like any other.
  EncodeFreeSlotLink(slot, 0);
  span->free_list_head = slot;
  record->bucket = bucket;
  record->reservation_size = reservation_size;
  // The distance from the partition page after the metadata page to the slot.
  record->padding = alignment - kPartitionPageSize;
  lock.Lock();
  record->previous = nullptr;
  record->next = direct_map_list;
  if (direct_map_list) direct_map_list->previous = record;
  direct_map_list = record;
  return span;
}

}  // namespace corvane
