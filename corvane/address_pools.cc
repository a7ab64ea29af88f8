/*
 * Reserves the allocator's address space and hands it out in super-page units. InitAddressPools
 * runs once under a lock: it blocks the low address space, reserves the regular and BRP pools as
 * one block aligned to their joint size plus a separate metadata reservation, sets per-pool
 * metadata offsets, and publishes regular_base last as the sign of readiness. AddressPoolManager
 * keeps, per pool handle, a bitmap of used super pages with a first-fit hint, each guarded by its
 * pool's lock. GetSlotStartAndSize maps an address back to its slot's start and size through the
 * offset tables or span metadata.
 */
#include "corvane/address_pools.h"

#include <cstring>

#include "corvane/out_of_memory.h"
#include "corvane/page_allocator.h"
#include "corvane/root.h"
#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/virtual_memory.h"

namespace corvane {

constinit PoolGlobals g_pools;
// Filled with 0xFF bytes by the first InitAddressPools, not at load time.
constinit SuperPageOffsetTable g_offset_tables[3] = {};

namespace {

constexpr uintptr_t kLowAddressLimit = 0x100100000;  // 4 GiB + 1 MiB
constexpr uintptr_t kGranule = kPageAllocationGranularity;

// Per-pool state: bits has one bit per super page, set while reserved, and units is how many of
// them the pool uses; every unit below hint is in use, so first-fit searches can start there.
struct PoolRecord {
  SpinningMutex lock;
  uint64_t bits[kPoolUnits / 64] = {};
  size_t hint = 0;
  size_t units = 0;
  uintptr_t base = 0;
};
constinit PoolRecord g_pool_records[3];
constinit SpinningMutex g_init_lock;
constinit bool g_tables_cleared = false;
constinit bool g_low_blocked = false;

PoolRecord& RecordOf(PoolHandle handle) {
  // Handles 1 to 3 select records 0 to 2; any other value crashes.
  if (handle < 1 || handle > 3) ImmediateCrash();
  return g_pool_records[handle - 1];
}

bool TestBit(const PoolRecord& p, size_t i) {
  // Unit i is bit i % 64 of word i / 64, e.g. unit 70 is bit 6 of word 1.
  return p.bits[i / 64] & (uint64_t{1} << (i % 64));
}
void SetBit(PoolRecord& p, size_t i) {
  p.bits[i / 64] |= uint64_t{1} << (i % 64);
}
void ClearBit(PoolRecord& p, size_t i) {
  p.bits[i / 64] &= ~(uint64_t{1} << (i % 64));
}

uintptr_t RoundUpTo(uintptr_t value, uintptr_t unit) {
  // The mask needs unit to be a power of two: RoundUpTo(0x10001, 0x10000) is 0x20000.
  return (value + unit - 1) & ~(unit - 1);
}

// Separate functions, so that a crash report tells the causes apart.
[[noreturn]] __attribute__((noinline)) void PoolReservationOutOfMemory() {
  ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void PoolReservationCommitLimit() {
  ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void PoolReservationOtherError() {
  ImmediateCrash();
}

}  // namespace

void ReportPoolReservationFailure() {
  // Every path ends in a crash, so this never returns; the last reservation error picks which
  // crash site the report shows.
  const uint32_t error = GetLastReservationError();
  if (error == win32::ERROR_NOT_ENOUGH_MEMORY) PoolReservationOutOfMemory();
  if (error == win32::ERROR_COMMITMENT_MINIMUM ||
      error == win32::ERROR_COMMITMENT_LIMIT) {
    PoolReservationCommitLimit();
  }
  PoolReservationOtherError();
}

// Reserves inaccessible space below kLowAddressLimit around regions already taken, walking them in
// order and filling each gap between one region's end and the next one's start, then the rest up
// to the limit. blocked_up_to records how far this got: the end of the last region before a failed
// step, or the limit on full success. The flag is set first, so a partial result is never retried.
void BlockLowAddressSpace() {
  if (g_low_blocked) return;
  g_low_blocked = true;
  struct Region {
    uintptr_t start;
    uintptr_t size;
  } regions[8];
  int count = 0;
  // The granule at address 0 is treated as already taken.
  regions[count++] = {0, kGranule};
  // The shared user-data page, where the system keeps one.
  constexpr uintptr_t kSharedUserData = 0x7FFE0000;
  win32::MEMORY_BASIC_INFORMATION info;
  if (win32::VirtualQuery(reinterpret_cast<void*>(kSharedUserData), &info,
                          sizeof(info)) == sizeof(info) &&
      info.State != win32::MEM_FREE &&
      (info.Protect == win32::PAGE_NOACCESS ||
       info.Protect == win32::PAGE_READONLY)) {
    regions[count++] = {kSharedUserData, kGranule};
  }
  uintptr_t end = 0;
  for (int i = 0; i < count; ++i) {
    const uintptr_t s = regions[i].start;
    // A region at or past the limit ends the walk; the gaps come out right only because regions
    // are listed in ascending order.
    if (s > kLowAddressLimit - 1) break;
    if (end < s) {
      const uintptr_t gap_start = RoundUpTo(end, kGranule);
      const uintptr_t gap_end = s & ~(kGranule - 1);
      if (gap_start < gap_end) {
        const uintptr_t placed = ReserveAlignedPages(
            gap_start, gap_end - gap_start, kGranule, 0, kPageInaccessible);
        if (placed != gap_start) {
          // A reservation placed anywhere but the gap is given back so nothing stays reserved
          // outside it.
          if (placed) FreePages(placed, gap_end - gap_start);
          g_pools.blocked_up_to = end;
          return;
        }
      }
    }
    end = s + regions[i].size;
  }
  // When the last region already reaches the limit, nothing is left to reserve and the whole range
  // counts as blocked.
  if (end > kLowAddressLimit - 1 ||
      RoundUpTo(end, kGranule) > kLowAddressLimit - 1) {
    g_pools.blocked_up_to = kLowAddressLimit;
    return;
  }
  const uintptr_t start = RoundUpTo(end, kGranule);
  // An exact placement: AllocPages with a hint never lands elsewhere.
  const uintptr_t placed =
      AllocPages(start, kLowAddressLimit - start, kPageInaccessible);
  g_pools.blocked_up_to = placed == start ? kLowAddressLimit : end;
}

void InitAddressPools() {
  ScopedGuard guard(g_init_lock);
  // A regular_base other than ~0 means an earlier call finished; the lock keeps concurrent callers
  // from reserving twice.
  if (g_pools.regular_base != ~uintptr_t{0}) return;
  if (!g_tables_cleared) {
    memset(g_offset_tables, 0xFF, sizeof(g_offset_tables));
    g_tables_cleared = true;
  }
  BlockLowAddressSpace();
  constexpr size_t kBothPools = 2 * kPoolSize;
  // Aligning the joint reservation to its own size puts the pools on a 2 * kPoolSize boundary,
  // with BRP directly after regular.
  const uintptr_t reservation =
      ReserveAlignedPages(0, kBothPools, kBothPools, 0, kPageInaccessible);
  if (!reservation) ReportPoolReservationFailure();
  AddressPoolManager::AddPool(kRegularPool, reservation, kPoolSize);
  AddressPoolManager::AddPool(kBrpPool, reservation + kPoolSize, kPoolSize);
  // The metadata space is reserved only while metadata_base still holds ~0.
  if (g_pools.metadata_base == ~uintptr_t{0}) {
    const uintptr_t metadata =
        ReserveAlignedPages(0, kPoolSize, kGranule, 0, kPageInaccessible);
    if (!metadata) ReportPoolReservationFailure();
    g_pools.metadata_base = metadata;
  }
  g_pools.metadata_offset[kNoPool] = 0;
  // Adding a pool's offset to an address in it gives its metadata: regular address reservation + x
  // maps to metadata_base + 4096 + x, and BRP address brp_base + x to metadata_base + 12288 + x.
  g_pools.metadata_offset[kRegularPool] =
      g_pools.metadata_base - reservation + 4096;
  g_pools.metadata_offset[kBrpPool] =
      g_pools.metadata_base - (reservation + kPoolSize) + 12288;
  g_pools.metadata_offset[kConfigurablePool] = 4096;
  g_pools.brp_base = reservation + kPoolSize;
  // Published last: a set regular base means the pools are ready.
  __atomic_store_n(&g_pools.regular_base, reservation, __ATOMIC_RELEASE);
}

void AddressPoolManager::AddPool(PoolHandle handle, uintptr_t base,
                                 size_t length) {
  PoolRecord& p = RecordOf(handle);
  // Crashes on a second registration of a handle, a zero or unaligned base, or an unaligned length
  // or one above kPoolSize; since length is a multiple of kSuperPageSize, the last test allows up
  // to exactly kPoolSize.
  if (p.base != 0 || base == 0 || base % kSuperPageSize != 0 ||
      length % kSuperPageSize != 0 || length >= kPoolSize + kSuperPageSize) {
    ImmediateCrash();
  }
  p.base = base;
  p.units = length / kSuperPageSize;
  ScopedGuard guard(p.lock);
  memset(p.bits, 0, sizeof(p.bits));
  p.hint = 0;
}

// Takes n = length / kSuperPageSize units: at preferred if it lies in the pool and all its units
// are free, else the first free run at or after hint; 0 when no run fits. With hint 0 and unit 1
// used, n = 2: unit 1 blocks the run at 0, the search resumes at 2, takes units 2 and 3 and leaves
// hint at the still-free unit 0.
uintptr_t AddressPoolManager::Reserve(PoolHandle handle, uintptr_t preferred,
                                      size_t length) {
  PoolRecord& p = RecordOf(handle);
  const size_t n = length / kSuperPageSize;
  ScopedGuard guard(p.lock);
  if (preferred && preferred >= p.base) {
    const size_t unit = (preferred - p.base) / kSuperPageSize;
    bool free = unit + n <= p.units;
    for (size_t i = unit; free && i < unit + n; ++i) free = !TestBit(p, i);
    if (free) {
      for (size_t i = unit; i < unit + n; ++i) SetBit(p, i);
      return preferred;
    }
  }
  size_t start = p.hint;
  while (start + n <= p.units) {
    size_t taken = start + n;
    for (size_t i = start; i < start + n; ++i) {
      if (TestBit(p, i)) {
        taken = i;
        break;
      }
    }
    if (taken < start + n) {
      // The hint moves only when the blocking unit is the hint itself, so every unit below it
      // stays in use.
      if (taken == p.hint) p.hint = taken + 1;
      start = taken + 1;
      continue;
    }
    for (size_t i = start; i < start + n; ++i) SetBit(p, i);
    // A run taken right at the hint moves it past the run, e.g. hint 2 and n 3 leave hint 5.
    if (start == p.hint) p.hint = start + n;
    return p.base + start * kSuperPageSize;
  }
  return 0;
}

void AddressPoolManager::Release(PoolHandle handle, uintptr_t address,
                                 size_t length) {
  PoolRecord& p = RecordOf(handle);
  // The pages are decommitted before their units are cleared, so the range becomes reservable only
  // once decommitted; lowering the hint lets first-fit find the freed units again.
  DecommitSystemPages(address, length);
  const size_t unit = (address - p.base) / kSuperPageSize;
  const size_t n = length / kSuperPageSize;
  ScopedGuard guard(p.lock);
  for (size_t i = unit; i < unit + n; ++i) ClearBit(p, i);
  if (unit < p.hint) p.hint = unit;
}

size_t AddressPoolManager::HintForTesting(PoolHandle handle) {
  PoolRecord& p = RecordOf(handle);
  ScopedGuard guard(p.lock);
  return p.hint;
}

// An offset entry other than the two markers counts super pages back to the start of the address's
// reservation; the slot then starts at a partition page found from the span record there.
// Otherwise the span record for the address supplies the bucket, and its slot size locates the
// slot.
void GetSlotStartAndSize(uintptr_t address, PoolHandle pool,
                         uintptr_t* slot_start, size_t* slot_size) {
  const uint16_t entry = OffsetEntry(pool, address);
  const uintptr_t metadata_offset = g_pools.metadata_offset[pool];
  if (entry != kOffsetTableNotInUse && entry != kOffsetTableSuperPage) {
    const uintptr_t reservation =
        (address & ~(kSuperPageSize - 1)) - entry * kSuperPageSize;
    auto* records =
        reinterpret_cast<SlotSpanRecord*>(reservation + metadata_offset);
    SlotSpanRecord* span = &records[1];
    // The low six bits of page_offset step forward to the span's own record.
    span += span->page_offset & 0x3F;
    // A record's position within its 4096-byte metadata page, divided by kMetadataRecordSize, is
    // its partition page index in the super page.
    const size_t index =
        (reinterpret_cast<uintptr_t>(span) & 4095) / kMetadataRecordSize;
    *slot_start = reservation + index * kPartitionPageSize;
    *slot_size = span->bucket->slot_size;
    return;
  }
  SlotSpanRecord* span = SpanFromAddress(address, pool);
  // The two stack records and the empty asm that takes their addresses keep address and pool on
  // the stack when the crash is taken.
  if (!span->bucket) {
    StackCrashRecord address_record("address", address);
    StackCrashRecord pool_record("pool", pool);
    __asm__ volatile("" : : "r"(&address_record), "r"(&pool_record) : "memory");
    ImmediateCrash();
  }
  const uintptr_t super_page = address & ~(kSuperPageSize - 1);
  const size_t index =
      (reinterpret_cast<uintptr_t>(span) & 4095) / kMetadataRecordSize;
  const uintptr_t span_start = super_page + index * kPartitionPageSize;
  const SizeBucket* bucket = span->bucket;
  *slot_start =
      span_start +
      bucket->slot_size * (((address - span_start) * bucket->reciprocal) >> 42);
  *slot_size = bucket->slot_size;
}

}  // namespace corvane
