// The allocator's dispatch chain and the heap entry points in front of it.
// Every entry point reads the chain head and calls one operation of the
// record it names; in this program the head names a forwarding record whose
// operations call the allocator record, which serves them from the main
// root. The glibc entry points of corvane/shim/ (and the run time's own
// functions) are thin layers over these.
#ifndef CORVANE_DISPATCH_H_
#define CORVANE_DISPATCH_H_

#include <cstddef>

namespace corvane {

// Every operation takes its arguments and then an opaque context, which the
// entry points pass as null.
struct AllocDispatchTable {
  void* (*alloc)(size_t size, void* context);
  void* (*alloc_unchecked)(size_t size, void* context);
  void* (*alloc_zero_initialized)(size_t count, size_t size, void* context);
  void* (*alloc_zero_initialized_unchecked)(size_t count, size_t size,
                                            void* context);
  void* (*alloc_aligned)(size_t alignment, size_t size, void* context);
  void* (*realloc)(void* block, size_t size, void* context);
  void* (*realloc_unchecked)(void* block, size_t size, void* context);
  void (*free)(void* block, void* context);
  void (*free_with_size)(void* block, size_t size, void* context);
  void (*free_with_alignment)(void* block, size_t alignment, void* context);
  void (*free_with_size_and_alignment)(void* block, size_t size,
                                       size_t alignment, void* context);
  size_t (*get_size_estimate)(void* block, void* context);
  void* unused_12;
  void* unused_13;
  unsigned (*batch_malloc)(size_t size, void** results, unsigned count,
                           void* context);
  void (*batch_free)(void** blocks, unsigned count, void* context);
  void* unused_16;
  void* (*aligned_malloc)(size_t size, size_t alignment, void* context);
  void* (*aligned_malloc_unchecked)(size_t size, size_t alignment,
                                    void* context);
  void* (*aligned_realloc)(void* block, size_t size, size_t alignment,
                           void* context);
  void* (*aligned_realloc_unchecked)(void* block, size_t size, size_t alignment,
                                     void* context);
  void (*aligned_free)(void* block, void* context);
  const AllocDispatchTable* next;
};

// The first record of the chain, and the allocator record at its end.
const AllocDispatchTable* GetChainHead();
const AllocDispatchTable& AllocatorDispatch();

namespace shim {

// With the new-handler retry (while the result is null and the run time's
// new mode is set, the installed new-handler runs and the call repeats).
void* Malloc(size_t size);
void* Calloc(size_t count, size_t size);
void* Realloc(void* block, size_t size);
void* AlignedMalloc(size_t size, size_t alignment);
// Reallocates to count * size and zeroes the bytes past the old usable size.
void* Recalloc(void* block, size_t count, size_t size);

// Null on failure, never the new-handler.
void* UncheckedMalloc(size_t size);
void* UncheckedRealloc(void* block, size_t size);
void* UncheckedAlignedMalloc(size_t size, size_t alignment);
void* UncheckedAlignedRealloc(void* block, size_t size, size_t alignment);

void Free(void* block);
void FreeWithSize(void* block, size_t size);
void FreeWithAlignment(void* block, size_t alignment);
void FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment);
void AlignedFree(void* block);
// 0 for null.
size_t GetSizeEstimate(void* block);

// Calls the installed C++ new-handler for a failed request; false when
// there is none.
bool CallNewHandler(size_t size);

// Whether |block| is a slot of the main root: the check a program makes
// from inside itself that the shim is its heap.
bool IsFromMainRoot(const void* block);

// For code that allocates by layout: alignments above 1 MiB give null.
void* SizedAlignedAlloc(size_t size, size_t alignment);
void* SizedAlignedAllocZeroed(size_t size, size_t alignment);
void SizedAlignedFree(void* block, size_t size, size_t alignment);
void* SizedAlignedRealloc(void* block, size_t old_size, size_t alignment,
                          size_t new_size);

}  // namespace shim
}  // namespace corvane

#endif  // CORVANE_DISPATCH_H_
