// The memory interface through which the archive database and the folder
// decoder allocate, so that their user chooses how a failure is reported.
#ifndef DEPS_LZMA_SDK_ALLOCATOR_H_
#define DEPS_LZMA_SDK_ALLOCATOR_H_

#include <cstddef>

namespace lzma_sdk {

class Allocator {
 public:
  // Null when the memory cannot be had.
  virtual void* Alloc(size_t size) = 0;
  // Accepts null.
  virtual void Free(void* block) = 0;

 protected:
  ~Allocator() = default;
};

// An allocator over the C library's malloc and free, which returns null for
// a size of 0.
Allocator& MallocAllocator();

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_ALLOCATOR_H_
