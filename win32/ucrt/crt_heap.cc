#include "win32/ucrt/crt_heap.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>

#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

std::atomic<int> g_new_mode{0};

bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Tests make a call fail as if the heap were exhausted.
bool FailsByInjection(std::string_view call) {
  return fault::Check(call, std::u16string_view()) != 0;
}

// Runs |attempt| until it gives a block. After a failure the new-handler
// runs (new mode 1 only) and, when it returns, the attempt is repeated; with
// no handler, or in mode 0, the failure stands.
template <typename Attempt>
void* WithRetry(std::string_view call, size_t size, Attempt attempt) {
  for (;;) {
    void* block = FailsByInjection(call) ? nullptr : attempt();
    if (block) return block;
    if (g_new_mode.load(std::memory_order_relaxed) == 0 || !_callnewh(size)) {
      errno = ENOMEM;
      return nullptr;
    }
  }
}

}  // namespace

int _set_new_mode(int mode) { return g_new_mode.exchange(mode); }

int _query_new_mode() { return g_new_mode.load(); }

int _callnewh(size_t /*size*/) {
  std::new_handler handler = std::get_new_handler();
  if (!handler) return 0;
  handler();
  return 1;
}

void* malloc(size_t size) {
  return WithRetry("malloc", size,
                   [size] { return std::malloc(size ? size : 1); });
}

void* calloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return WithRetry("calloc", total,
                   [total] { return std::calloc(total ? total : 1, 1); });
}

void* realloc(void* block, size_t size) {
  if (block && size == 0) {
    std::free(block);
    return nullptr;
  }
  // A failed std::realloc leaves |block| alone, so each retry may start over.
  return WithRetry("realloc", size, [block, size] {
    return std::realloc(block, size ? size : 1);
  });
}

void free(void* block) { std::free(block); }

void* _aligned_malloc(size_t size, size_t alignment) {
  if (!IsPowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return WithRetry("_aligned_malloc", size, [size, alignment] {
    void* block = nullptr;
    return posix_memalign(&block, alignment, size ? size : 1) == 0 ? block
                                                                   : nullptr;
  });
}

void _aligned_free(void* block) { std::free(block); }

}  // namespace win32
