/*
 * Keeps the process-wide store pointer in an atomic. Release on set and acquire on get let a
 * reader see a fully built store.
 */
#include "base/metrics/histogram_persistence.h"

#include <atomic>

namespace base {

namespace {

std::atomic<PersistentHistogramStore*> g_store{nullptr};

}  // namespace

PersistentHistogramStore* GetPersistentHistogramStore() {
  return g_store.load(std::memory_order_acquire);
}

void SetPersistentHistogramStore(PersistentHistogramStore* store) {
  g_store.store(store, std::memory_order_release);
}

}  // namespace base
