#include "corvane/allocation.h"

#include <cstdlib>

namespace corvane {

namespace {
bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}
}  // namespace

void* UncheckedMalloc(size_t size) { return std::malloc(size); }

void* UncheckedAlignedMalloc(size_t size, size_t alignment) {
  if (!IsPowerOfTwo(alignment)) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size ? size : 1) != 0) return nullptr;
  return block;
}

void UncheckedFree(void* block) { std::free(block); }

}  // namespace corvane
