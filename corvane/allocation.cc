#include "corvane/allocation.h"

#include <cstdlib>

#include "corvane/dispatch.h"

// Defined by the shim (corvane/shim/) in programs whose heap is the
// allocator; absent elsewhere.
extern "C" const bool corvane_shim_linked __attribute__((weak));

namespace corvane {

namespace {
bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}
bool ShimIsTheHeap() { return &corvane_shim_linked != nullptr; }
}  // namespace

void* UncheckedMalloc(size_t size) {
  // The C library's malloc is the shim's checked one there, which never
  // returns null.
  if (ShimIsTheHeap()) return shim::UncheckedMalloc(size);
  return std::malloc(size);
}

void* UncheckedAlignedMalloc(size_t size, size_t alignment) {
  if (!IsPowerOfTwo(alignment)) return nullptr;
  if (ShimIsTheHeap()) {
    if (alignment > (size_t{1} << 20)) return nullptr;
    return shim::UncheckedAlignedMalloc(size, alignment);
  }
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size ? size : 1) != 0) return nullptr;
  return block;
}

void UncheckedFree(void* block) { std::free(block); }

}  // namespace corvane
