/*
 * Wraps the CRT's aligned heap so that a failed allocation ends the process instead of returning
 * null.
 */
#include "base/memory/aligned_memory.h"

#include "base/check.h"
#include "win32/ucrt/crt_heap.h"

namespace base {

void* AlignedAllocOrDie(size_t size, size_t alignment) {
  void* block = win32::_aligned_malloc(size, alignment);
  // A null block means the CRT refused the request, so the CHECK stops the process here.
  CHECK(block);
  return block;
}

void AlignedFree(void* block) { win32::_aligned_free(block); }

}  // namespace base
