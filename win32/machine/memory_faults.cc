/*
 * Holds a fixed table of eight virtual-memory faults that tests arm and the memory calls check.
 * InjectMemory fills the first free slot, writing its fields before publishing the nonzero error
 * and raising the armed count. CheckMemory returns at once while nothing is armed, and otherwise
 * returns the error of the first matching slot whose call count hits its occurrence.
 */
#include "win32/machine/memory_faults.h"

#include <atomic>

namespace win32::fault {

namespace {

constexpr int kSlots = 8;

// A slot is usable once |error| is nonzero; the other fields are written
// before it.
struct Slot {
  std::atomic<DWORD> error{0};
  std::atomic<unsigned> calls{0};
  std::atomic<int> occurrence{0};
  std::atomic<int> seen{0};
};

constinit Slot g_slots[kSlots];
constinit std::atomic<int> g_armed{0};

}  // namespace

bool InjectMemory(unsigned calls, DWORD error, int occurrence) {
  // An error of 0 arms nothing but still reports success.
  if (error == 0) return true;
  for (Slot& slot : g_slots) {
    // Arming happens in tests, one thread at a time.
    if (slot.error.load(std::memory_order_acquire) != 0) continue;
    slot.calls.store(calls, std::memory_order_relaxed);
    // A negative occurrence is treated as 0, which matches every call.
    slot.occurrence.store(occurrence < 0 ? 0 : occurrence,
                          std::memory_order_relaxed);
    slot.seen.store(0, std::memory_order_relaxed);
    slot.error.store(error, std::memory_order_release);
    g_armed.fetch_add(1, std::memory_order_release);
    return true;
  }
  return false;
}

void ClearMemory() {
  for (Slot& slot : g_slots) slot.error.store(0, std::memory_order_release);
  g_armed.store(0, std::memory_order_release);
}

DWORD CheckMemory(MemoryCall call) {
  if (g_armed.load(std::memory_order_acquire) == 0) return 0;
  DWORD result = 0;
  for (Slot& slot : g_slots) {
    const DWORD error = slot.error.load(std::memory_order_acquire);
    if (error == 0) continue;
    if (!(slot.calls.load(std::memory_order_relaxed) & call)) continue;
    // Every matching slot counts the call, even after an earlier slot has already set the result.
    // With occurrence 2, the first match makes seen 1 and passes, and the second makes it 2 and
    // fails.
    const int seen = slot.seen.fetch_add(1, std::memory_order_relaxed) + 1;
    const int occurrence = slot.occurrence.load(std::memory_order_relaxed);
    if (result == 0 && (occurrence == 0 || seen == occurrence)) result = error;
  }
  return result;
}

}  // namespace win32::fault
