#include "corvane/allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace corvane {

namespace {
std::atomic<int> g_new_mode{0};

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

void* _aligned_malloc(size_t size, size_t alignment) {
  for (;;) {
    if (void* block = UncheckedAlignedMalloc(size, alignment)) return block;
    if (!IsPowerOfTwo(alignment)) return nullptr;
    std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    handler();
  }
}

void _aligned_free(void* block) { std::free(block); }

int _set_new_mode(int mode) { return g_new_mode.exchange(mode); }

int _query_new_mode() { return g_new_mode.load(); }

}  // namespace corvane
