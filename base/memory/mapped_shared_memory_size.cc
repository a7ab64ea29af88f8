/*
 * Keeps one relaxed atomic total of mapped shared memory. Each add or subtract first rounds its
 * size up to the system allocation granularity, so each subtraction must pass the same size as its
 * matching add.
 */
#include "base/memory/mapped_shared_memory_size.h"

#include <atomic>
#include <limits>

#include "base/check.h"
#include "base/system/sys_info.h"

namespace base {

namespace {

// Relaxed ordering is enough because the counter publishes no other data.
std::atomic<uint64_t> g_mapped_size{0};

uint64_t RoundUpToGranularity(size_t size) {
  const uint64_t granularity = SysInfo::GetAllocationGranularity();
  // With a granularity of 65536, a size of 70000 leaves 4464, so the padding is 61072 and the
  // result is 131072.
  const uint64_t remainder = size % granularity;
  if (remainder == 0) return size;
  const uint64_t padding = granularity - remainder;
  // Stops the process rather than let size + padding wrap past the size_t maximum.
  CHECK(size <= std::numeric_limits<size_t>::max() - padding);
  return size + padding;
}

}  // namespace

void AddMappedSharedMemory(size_t size) {
  g_mapped_size.fetch_add(RoundUpToGranularity(size),
                          std::memory_order_relaxed);
}

void SubtractMappedSharedMemory(size_t size) {
  g_mapped_size.fetch_sub(RoundUpToGranularity(size),
                          std::memory_order_relaxed);
}

uint64_t GetMappedSharedMemorySize() {
  return g_mapped_size.load(std::memory_order_relaxed);
}

}  // namespace base
