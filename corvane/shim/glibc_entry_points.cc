// The process heap: every allocation function of the C library and every
// form of operator new and delete, defined here so that the program and
// the libraries it loads (the C and C++ libraries included) allocate from
// the main root. Linked only into programs that take the allocator as
// their heap; allocations the dynamic loader makes before this code is
// reachable stay with the loader's own heap.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstddef>
#include <new>

#include "corvane/dispatch.h"
#include "corvane/out_of_memory.h"

namespace {

using corvane::shim::CallNewHandler;

constexpr size_t kPageSize = 4096;
constexpr size_t kLargestAlignment = size_t{1} << 20;

bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The C library's aligned forms report a bad or unservable alignment to
// their caller instead of stopping the process.
void* AlignedOrNull(size_t alignment, size_t size) {
  if (!IsPowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  if (alignment > kLargestAlignment) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = corvane::shim::AlignedMalloc(size, alignment);
  if (!block) errno = ENOMEM;
  return block;
}

void* NewOrDie(size_t size) {
  for (;;) {
    if (void* block = corvane::shim::Malloc(size)) return block;
    if (!CallNewHandler(size)) corvane::ReportSizeOutOfMemory(size);
  }
}

void* NewNoThrow(size_t size) {
  for (;;) {
    if (void* block = corvane::shim::UncheckedMalloc(size)) return block;
    if (!CallNewHandler(size)) return nullptr;
  }
}

void* AlignedNewOrDie(size_t size, std::align_val_t alignment) {
  const auto a = static_cast<size_t>(alignment);
  for (;;) {
    if (void* block = corvane::shim::AlignedMalloc(size, a)) return block;
    if (!CallNewHandler(size)) corvane::ReportSizeOutOfMemory(size);
  }
}

void* AlignedNewNoThrow(size_t size, std::align_val_t alignment) {
  const auto a = static_cast<size_t>(alignment);
  for (;;) {
    if (void* block = corvane::shim::UncheckedAlignedMalloc(size, a)) {
      return block;
    }
    if (!CallNewHandler(size)) return nullptr;
  }
}

}  // namespace

// Tells the allocator's unchecked helpers that the C library's heap is this
// one.
extern "C" const bool corvane_shim_linked = true;

extern "C" {

void* malloc(size_t size) noexcept { return corvane::shim::Malloc(size); }

void free(void* block) noexcept { corvane::shim::Free(block); }

void* calloc(size_t count, size_t size) noexcept {
  // A count times size that overflows stops the process.
  return corvane::shim::Calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  return corvane::shim::Realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return corvane::shim::Realloc(block, total);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
    return EINVAL;
  }
  void* block = AlignedOrNull(alignment, size);
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return AlignedOrNull(alignment, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  // As the C library does: a smaller alignment than a pointer's is raised
  // to it, one that is not a power of two to the next power of two.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (!IsPowerOfTwo(alignment)) {
    if (alignment > kLargestAlignment) {
      errno = ENOMEM;
      return nullptr;
    }
    alignment = size_t{1} << (64 - __builtin_clzll(alignment));
  }
  return AlignedOrNull(alignment, size);
}

void* valloc(size_t size) noexcept { return AlignedOrNull(kPageSize, size); }

void* pvalloc(size_t size) noexcept {
  size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
  if (rounded < size) {
    errno = ENOMEM;
    return nullptr;
  }
  if (rounded == 0) rounded = kPageSize;
  return AlignedOrNull(kPageSize, rounded);
}

size_t malloc_usable_size(void* block) noexcept {
  return corvane::shim::GetSizeEstimate(block);
}

}  // extern "C"

void* operator new(size_t size) { return NewOrDie(size); }
void* operator new[](size_t size) { return NewOrDie(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NewNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NewNoThrow(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewOrDie(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewOrDie(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return AlignedNewNoThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AlignedNewNoThrow(size, alignment);
}

void operator delete(void* block) noexcept { corvane::shim::Free(block); }
void operator delete[](void* block) noexcept { corvane::shim::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  corvane::shim::Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  corvane::shim::Free(block);
}
void operator delete(void* block, size_t size) noexcept {
  corvane::shim::FreeWithSize(block, size);
}
void operator delete[](void* block, size_t size) noexcept {
  corvane::shim::FreeWithSize(block, size);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
  corvane::shim::FreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  corvane::shim::FreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  corvane::shim::FreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment,
                       const std::nothrow_t&) noexcept {
  corvane::shim::FreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete(void* block, size_t size,
                     std::align_val_t alignment) noexcept {
  corvane::shim::FreeWithSizeAndAlignment(block, size,
                                          static_cast<size_t>(alignment));
}
void operator delete[](void* block, size_t size,
                       std::align_val_t alignment) noexcept {
  corvane::shim::FreeWithSizeAndAlignment(block, size,
                                          static_cast<size_t>(alignment));
}
