/*
 * Supplies one shared allocator over malloc and free; a request of 0 bytes yields null without
 * calling malloc.
 */
#include "deps/lzma_sdk/allocator.h"

#include <cstdlib>

namespace lzma_sdk {
namespace {

class Malloc final : public Allocator {
 public:
  void* Alloc(size_t size) override {
    return size == 0 ? nullptr : std::malloc(size);
  }
  void Free(void* block) override { std::free(block); }
};

}  // namespace

Allocator& MallocAllocator() {
  static Malloc allocator;
  return allocator;
}

}  // namespace lzma_sdk
