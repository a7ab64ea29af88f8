// The address space all roots draw from, reserved once: the regular and the
// checked-pointer (BRP) pools, 16 GiB each, carved from one 32 GiB
// reservation aligned to 32 GiB, and a separate 16 GiB reservation holding
// the metadata page of every 2 MiB unit of both. A pool's base is aligned to
// its size, so one mask and compare classifies any address.
#ifndef CORVANE_ADDRESS_POOLS_H_
#define CORVANE_ADDRESS_POOLS_H_

#include <cstddef>
#include <cstdint>

#include "corvane/spinning_mutex.h"

namespace corvane {

inline constexpr size_t kSuperPageSize = size_t{2} << 20;
inline constexpr size_t kPoolSize = size_t{16} << 30;
inline constexpr size_t kPoolUnits = kPoolSize / kSuperPageSize;  // 8192
inline constexpr uintptr_t kPoolBaseMask = ~(uintptr_t{kPoolSize} - 1);

using PoolHandle = uint32_t;
inline constexpr PoolHandle kNoPool = 0;
inline constexpr PoolHandle kRegularPool = 1;
inline constexpr PoolHandle kBrpPool = 2;
inline constexpr PoolHandle kConfigurablePool = 3;

// Entries of the per-pool table of 2 MiB units.
inline constexpr uint16_t kOffsetTableNotInUse = 0xFFFF;
inline constexpr uint16_t kOffsetTableSuperPage = 0xFFFE;

struct SuperPageOffsetTable {
  uint16_t entries[kPoolUnits];
};

// Written once by InitAddressPools, read without locks afterwards.
struct PoolGlobals {
  uintptr_t regular_base = ~uintptr_t{0};
  uintptr_t brp_base = ~uintptr_t{0};
  uintptr_t configurable_base = ~uintptr_t{0};
  uintptr_t configurable_mask = ~uintptr_t{0};
  // Indexed by PoolHandle: from a super page's base to its metadata page.
  uintptr_t metadata_offset[4] = {0, 0, 0, 0};
  uintptr_t metadata_base = ~uintptr_t{0};
  uintptr_t blocked_up_to = 0;
};
extern constinit PoolGlobals g_pools;
// Indexed by PoolHandle - 1.
extern constinit SuperPageOffsetTable g_offset_tables[3];

// Reserves the pools once; later calls return at once. A failed
// reservation ends the process (ReportPoolReservationFailure).
void InitAddressPools();

// Reserves the free parts of the address space below 4 GiB + 1 MiB.
void BlockLowAddressSpace();

[[noreturn]] void ReportPoolReservationFailure();

class AddressPoolManager {
 public:
  static void AddPool(PoolHandle handle, uintptr_t base, size_t length);
  // |length| bytes of free units, at |preferred| when that run is free,
  // else the first fit from the search hint; null when nothing fits.
  static uintptr_t Reserve(PoolHandle handle, uintptr_t preferred,
                           size_t length);
  // Decommits the range and marks its units free.
  static void Release(PoolHandle handle, uintptr_t address, size_t length);
  // For tests: the search hint of a pool, in units.
  static size_t HintForTesting(PoolHandle handle);
};

inline PoolHandle GetPoolOfAddress(uintptr_t address) {
  const uintptr_t base = address & kPoolBaseMask;
  if (base == g_pools.brp_base) return kBrpPool;
  if (base == g_pools.regular_base) return kRegularPool;
  if ((address & g_pools.configurable_mask) == g_pools.configurable_base) {
    return kConfigurablePool;
  }
  return kNoPool;
}

// True for an address in the regular or the BRP pool.
inline bool IsInRegularOrBrpPool(uintptr_t address) {
  return (address & ~(uintptr_t{2 * kPoolSize} - 1)) == g_pools.regular_base;
}

inline uintptr_t PoolBase(PoolHandle pool) {
  switch (pool) {
  case kRegularPool:
    return g_pools.regular_base;
  case kBrpPool:
    return g_pools.brp_base;
  default:
    return g_pools.configurable_base;
  }
}

inline SuperPageOffsetTable& OffsetTable(PoolHandle pool) {
  return g_offset_tables[pool - 1];
}

inline uint16_t& OffsetEntry(PoolHandle pool, uintptr_t address) {
  return OffsetTable(pool).entries[(address - PoolBase(pool)) / kSuperPageSize];
}

// The start and slot size of the slot holding |address| in |pool|; an
// address in no span stops the process.
void GetSlotStartAndSize(uintptr_t address, PoolHandle pool,
                         uintptr_t* slot_start, size_t* slot_size);

}  // namespace corvane

#endif  // CORVANE_ADDRESS_POOLS_H_
