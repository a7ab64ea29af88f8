/*
 * Routes heap calls through two records. Each shim entry point reads the chain head, a forwarding
 * record whose operations call the same operation of the record g_next_dispatch names. That record
 * is the allocator record, which serves requests from the main root and makes the root on the
 * first call that finds none. Malloc, Calloc, Realloc and AlignedMalloc make one attempt inline;
 * on null they loop over the C++ new-handler while the run time's new mode is set. The
 * sized-aligned helpers pick the plain or aligned path by comparing the alignment with 8.
 */
#include "corvane/dispatch.h"

#include <atomic>
#include <cstring>
#include <new>

#include "corvane/out_of_memory.h"
#include "corvane/root.h"
#include "win32/ucrt/crt_heap.h"

namespace corvane {

namespace {

// Returns the published main root, or makes it when the load finds none yet.
CorvaneRoot* Root() {
  CorvaneRoot* root = g_allocator_root.load(std::memory_order_acquire);
  return root ? root : CreateAllocatorRoot();
}

// Runs |operation| on the main root, made first when this is the process's
// first allocation. The making is out of line so that the entry points
// that every allocation takes pass their arguments on by a jump, with no
// frame to keep them across the call that makes the root.
template <typename Operation>
[[gnu::noinline, gnu::cold]] auto OnNewRoot(Operation operation) {
  return operation(CreateAllocatorRoot());
}
// The common case, a published root, is a single load and test; only a null load reaches the cold
// OnNewRoot.
template <typename Operation>
[[gnu::always_inline]] inline auto OnRoot(Operation operation) {
  CorvaneRoot* root = g_allocator_root.load(std::memory_order_acquire);
  if (root) [[likely]] return operation(root);
  return OnNewRoot(operation);
}

// Crashes instead of wrapping. For example, count 2^63 and size 2 would wrap to 0 and return a
// tiny block for a huge request.
size_t CheckedProduct(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) ImmediateCrash();
  return total;
}

// Zero fails the first test, so alignment 0 crashes in the callers. For example, 8 & 7 is 0 and
// passes, while 12 & 11 is 8 and fails.
bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The allocator record.

void* RootAlloc(size_t size, void*) {
  return OnRoot([size](CorvaneRoot* root) { return root->Alloc(size); });
}
void* RootAllocUnchecked(size_t size, void*) {
  return OnRoot([size](CorvaneRoot* root) { return root->TryAlloc(size); });
}
void* RootAllocZeroed(size_t count, size_t size, void*) {
  return Root()->AllocZeroed(CheckedProduct(count, size));
}
void* RootAllocZeroedUnchecked(size_t count, size_t size, void*) {
  return Root()->TryAllocZeroed(CheckedProduct(count, size));
}
// Above 16, the root's AlignedAlloc takes the request as it stands. At 16 or below, the alignment
// must be a nonzero power of two (0 or 12 crash), and the plain Alloc serves it.
void* RootAlignedMalloc(size_t size, size_t alignment, void*) {
  if (alignment > 16) return Root()->AlignedAlloc(alignment, size);
  if (!IsPowerOfTwo(alignment)) ImmediateCrash();
  return Root()->Alloc(size);
}
void* RootAlignedMallocUnchecked(size_t size, size_t alignment, void*) {
  if (alignment > 16) return Root()->TryAlignedAlloc(alignment, size);
  if (!IsPowerOfTwo(alignment)) ImmediateCrash();
  return Root()->TryAlloc(size);
}
// The alloc_aligned slot takes alignment first, so this only swaps the arguments into
// RootAlignedMalloc's order.
void* RootAllocAligned(size_t alignment, size_t size, void* context) {
  return RootAlignedMalloc(size, alignment, context);
}
void* RootRealloc(void* block, size_t size, void*) {
  return OnRoot(
      [block, size](CorvaneRoot* root) { return root->Realloc(block, size); });
}
void* RootReallocUnchecked(void* block, size_t size, void*) {
  return OnRoot([block, size](CorvaneRoot* root) {
    return root->TryRealloc(block, size);
  });
}
void RootFree(void* block, void*) { FreeWithRootLookup(block); }
void RootFreeWithSize(void* block, size_t size, void*) {
  // Null is filtered here; RootFree and RootFreeWithAlignment rely on FreeWithRootLookup's own
  // null check.
  if (block) corvane::FreeWithSize(block, size);
}
void RootFreeWithAlignment(void* block, size_t, void*) {
  FreeWithRootLookup(block);
}
void RootFreeWithSizeAndAlignment(void* block, size_t size, size_t alignment,
                                  void*) {
  corvane::FreeWithSizeAndAlignment(block, size, alignment);
}
size_t RootSizeEstimate(void* block, void*) { return GetUsableSize(block); }
// Each result comes from the checked Alloc, and the count returned is always the count asked for.
unsigned RootBatchMalloc(size_t size, void** results, unsigned count, void*) {
  CorvaneRoot* root = Root();
  for (unsigned i = 0; i < count; ++i) results[i] = root->Alloc(size);
  return count;
}
void RootBatchFree(void** blocks, unsigned count, void*) {
  for (unsigned i = 0; i < count; ++i) FreeWithRootLookup(blocks[i]);
}

// A size of 0 frees the block and gives null. Otherwise a fresh block receives the smaller of the
// old usable size and the new size, e.g. 48 usable to size 32 copies 32 bytes. If the allocation
// fails, the old block is left untouched.
template <void* (*Allocate)(size_t, size_t, void*)>
void* AlignedRealloc(void* block, size_t size, size_t alignment, void*) {
  if (size == 0) {
    FreeWithRootLookup(block);
    return nullptr;
  }
  void* fresh = Allocate(size, alignment, nullptr);
  if (!fresh) return nullptr;
  if (block) {
    const size_t old = GetUsableSize(block);
    memcpy(fresh, block, old < size ? old : size);
    FreeWithRootLookup(block);
  }
  return fresh;
}

void RootAlignedFree(void* block, void*) { FreeWithRootLookup(block); }

// Entries follow AllocDispatchTable's field order exactly. The nulls fill the unused fields and
// the trailing next, so this record ends the chain.
constexpr AllocDispatchTable kAllocatorRecord = {
    &RootAlloc,
    &RootAllocUnchecked,
    &RootAllocZeroed,
    &RootAllocZeroedUnchecked,
    &RootAllocAligned,
    &RootRealloc,
    &RootReallocUnchecked,
    &RootFree,
    &RootFreeWithSize,
    &RootFreeWithAlignment,
    &RootFreeWithSizeAndAlignment,
    &RootSizeEstimate,
    nullptr,
    nullptr,
    &RootBatchMalloc,
    &RootBatchFree,
    nullptr,
    &RootAlignedMalloc,
    &RootAlignedMallocUnchecked,
    &AlignedRealloc<&RootAlignedMalloc>,
    &AlignedRealloc<&RootAlignedMallocUnchecked>,
    &RootAlignedFree,
    nullptr,
};

// The forwarding record: each operation calls the same one of the record
// named by the next-dispatch pointer.
constinit const AllocDispatchTable* g_next_dispatch = &kAllocatorRecord;

// Read on every forwarded call, so whatever record g_next_dispatch names at that moment serves the
// call.
const AllocDispatchTable& Next() { return *g_next_dispatch; }

// Each lambda forwards its arguments and context unchanged. The null entries sit at the same
// positions as in the allocator record.
constexpr AllocDispatchTable kForwardingRecord = {
    [](size_t s, void* c) { return Next().alloc(s, c); },
    [](size_t s, void* c) { return Next().alloc_unchecked(s, c); },
    [](size_t n, size_t s, void* c) {
      return Next().alloc_zero_initialized(n, s, c);
    },
    [](size_t n, size_t s, void* c) {
      return Next().alloc_zero_initialized_unchecked(n, s, c);
    },
    [](size_t a, size_t s, void* c) { return Next().alloc_aligned(a, s, c); },
    [](void* p, size_t s, void* c) { return Next().realloc(p, s, c); },
    [](void* p, size_t s, void* c) {
      return Next().realloc_unchecked(p, s, c);
    },
    [](void* p, void* c) { Next().free(p, c); },
    [](void* p, size_t s, void* c) { Next().free_with_size(p, s, c); },
    [](void* p, size_t a, void* c) { Next().free_with_alignment(p, a, c); },
    [](void* p, size_t s, size_t a, void* c) {
      Next().free_with_size_and_alignment(p, s, a, c);
    },
    [](void* p, void* c) { return Next().get_size_estimate(p, c); },
    nullptr,
    nullptr,
    [](size_t s, void** r, unsigned n, void* c) {
      return Next().batch_malloc(s, r, n, c);
    },
    [](void** p, unsigned n, void* c) { Next().batch_free(p, n, c); },
    nullptr,
    [](size_t s, size_t a, void* c) { return Next().aligned_malloc(s, a, c); },
    [](size_t s, size_t a, void* c) {
      return Next().aligned_malloc_unchecked(s, a, c);
    },
    [](void* p, size_t s, size_t a, void* c) {
      return Next().aligned_realloc(p, s, a, c);
    },
    [](void* p, size_t s, size_t a, void* c) {
      return Next().aligned_realloc_unchecked(p, s, a, c);
    },
    [](void* p, void* c) { Next().aligned_free(p, c); },
    nullptr,
};

// The head every shim entry point reads through Head().
constinit const AllocDispatchTable* g_chain_head = &kForwardingRecord;

const AllocDispatchTable& Head() { return *g_chain_head; }

// A nonzero new mode means failed mallocs are retried through the new-handler.
bool ShouldCallNewHandler() { return win32::_query_new_mode() != 0; }

// Keeps calling the handler and retrying until the mode is off, no handler is installed, or an
// attempt succeeds. A handler that never frees memory and never stops the program loops here
// forever.
template <typename Attempt>
[[gnu::noinline, gnu::cold]] void* RetryWithNewHandler(size_t size,
                                                      Attempt attempt) {
  for (;;) {
    if (!ShouldCallNewHandler() || !shim::CallNewHandler(size)) return nullptr;
    if (void* block = attempt()) return block;
  }
}

// The first attempt inline; the new handler's loop, which only a failed
// attempt needs, out of line.
template <typename Attempt>
[[gnu::always_inline]] inline void* WithRetry(size_t size, Attempt attempt) {
  if (void* block = attempt()) [[likely]] return block;
  return RetryWithNewHandler(size, attempt);
}

}  // namespace

const AllocDispatchTable* GetChainHead() { return g_chain_head; }
const AllocDispatchTable& AllocatorDispatch() { return kAllocatorRecord; }

namespace shim {

// The size is not used; only whether a handler is installed decides the result.
bool CallNewHandler(size_t) {
  std::new_handler handler = std::get_new_handler();
  if (!handler) return false;
  handler();
  return true;
}

void* Malloc(size_t size) {
  return WithRetry(size, [size] { return Head().alloc(size, nullptr); });
}

// Only size, not count * size, reaches the retry loop; CallNewHandler ignores it anyway.
void* Calloc(size_t count, size_t size) {
  return WithRetry(size, [count, size] {
    return Head().alloc_zero_initialized(count, size, nullptr);
  });
}

void* Realloc(void* block, size_t size) {
  // Size 0 goes straight to the record without the retry loop.
  if (size == 0) return Head().realloc(block, 0, nullptr);
  return WithRetry(
      size, [block, size] { return Head().realloc(block, size, nullptr); });
}

void* AlignedMalloc(size_t size, size_t alignment) {
  return WithRetry(size, [size, alignment] {
    return Head().aligned_malloc(size, alignment, nullptr);
  });
}

// Zeroes only the bytes grown past the old usable size. For example, an old usable size of 32 with
// count 4 and size 16 gives total 64, so bytes 32 to 63 are cleared. When total is at most the old
// size, nothing is zeroed. The old size is read before the realloc, which may move or free the
// block.
void* Recalloc(void* block, size_t count, size_t size) {
  const size_t total = CheckedProduct(count, size);
  size_t old = 0;
  void* result;
  if (block) {
    old = Head().get_size_estimate(block, nullptr);
    result =
        total == 0 ? Head().realloc(block, 0, nullptr) : Realloc(block, total);
  } else {
    result = Malloc(total);
  }
  if (result && old < total) {
    memset(static_cast<char*>(result) + old, 0, total - old);
  }
  return result;
}

void* UncheckedMalloc(size_t size) {
  return Head().alloc_unchecked(size, nullptr);
}
void* UncheckedRealloc(void* block, size_t size) {
  return Head().realloc_unchecked(block, size, nullptr);
}
void* UncheckedAlignedMalloc(size_t size, size_t alignment) {
  return Head().aligned_malloc_unchecked(size, alignment, nullptr);
}
void* UncheckedAlignedRealloc(void* block, size_t size, size_t alignment) {
  return Head().aligned_realloc_unchecked(block, size, alignment, nullptr);
}
void Free(void* block) { Head().free(block, nullptr); }
void FreeWithSize(void* block, size_t size) {
  Head().free_with_size(block, size, nullptr);
}
void FreeWithAlignment(void* block, size_t alignment) {
  Head().free_with_alignment(block, alignment, nullptr);
}
void FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment) {
  Head().free_with_size_and_alignment(block, size, alignment, nullptr);
}
void AlignedFree(void* block) { Head().aligned_free(block, nullptr); }
size_t GetSizeEstimate(void* block) {
  return block ? Head().get_size_estimate(block, nullptr) : 0;
}

// Null, addresses outside the regular and BRP pools, and super pages whose offset entry is unused
// all give false before any span header is read.
bool IsFromMainRoot(const void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  if (!block || !IsInRegularOrBrpPool(address)) return false;
  const PoolHandle pool = GetPoolOfAddress(address);
  if (OffsetEntry(pool, address) == kOffsetTableNotInUse) return false;
  return HeaderOf(SpanFromAddress(address, pool))->root ==
         g_allocator_root.load(std::memory_order_acquire);
}

// Alignments above 1 MiB give null. Up to 8, the plain unchecked malloc serves the request.
// Anything larger takes the aligned path, which also applies its own power-of-two check.
void* SizedAlignedAlloc(size_t size, size_t alignment) {
  if (alignment > (size_t{1} << 20)) return nullptr;
  if (alignment <= 8) return UncheckedMalloc(size);
  return UncheckedAlignedMalloc(size, alignment);
}

void* SizedAlignedAllocZeroed(size_t size, size_t alignment) {
  void* block = SizedAlignedAlloc(size, alignment);
  if (block) memset(block, 0, size);
  return block;
}

// Uses the same threshold of 8 as SizedAlignedAlloc, so a block goes back through the matching
// free.
void SizedAlignedFree(void* block, size_t, size_t alignment) {
  if (alignment > 8) {
    AlignedFree(block);
  } else {
    Free(block);
  }
}

// The old size is not used; the alignment alone picks the unchecked realloc path.
void* SizedAlignedRealloc(void* block, size_t, size_t alignment,
                          size_t new_size) {
  if (alignment > 8) {
    return UncheckedAlignedRealloc(block, new_size, alignment);
  }
  return UncheckedRealloc(block, new_size);
}

}  // namespace shim
}  // namespace corvane
