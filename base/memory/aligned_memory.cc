#include "base/memory/aligned_memory.h"

#include "base/check.h"
#include "corvane/allocation.h"

namespace base {

void* AlignedAllocOrDie(size_t size, size_t alignment) {
  void* block = corvane::_aligned_malloc(size, alignment);
  CHECK(block);
  return block;
}

void AlignedFree(void* block) { corvane::_aligned_free(block); }

}  // namespace base
