/*
 * Holds two recording function pointers in atomics that any thread may read; until SetFunctions
 * installs them, each Record call does nothing.
 */
#include "base/histogram_sink.h"

#include <atomic>

namespace base::histogram_sink {

namespace {

std::atomic<ExactLinearFunction> g_exact_linear{nullptr};
std::atomic<SparseFunction> g_sparse{nullptr};

}  // namespace

void SetFunctions(ExactLinearFunction exact_linear, SparseFunction sparse) {
  // The two stores are separate, so a concurrent reader may briefly see one function installed and
  // not the other.
  g_exact_linear.store(exact_linear, std::memory_order_release);
  g_sparse.store(sparse, std::memory_order_release);
}

void RecordExactLinear(const char* name, int sample, int exclusive_max) {
  if (ExactLinearFunction record =
          g_exact_linear.load(std::memory_order_acquire)) {
    record(name, sample, exclusive_max);
  }
}

void RecordSparse(const char* name, int sample) {
  if (SparseFunction record = g_sparse.load(std::memory_order_acquire)) {
    record(name, sample);
  }
}

}  // namespace base::histogram_sink
