#include "base/profiler/stack_buffer.h"

namespace base {

StackBuffer::StackBuffer(size_t size) : words_(size / sizeof(uintptr_t)) {
  if (words_ == 0) return;
  // One spare word is enough to reach a 16-byte boundary from the 8-byte
  // alignment of the allocation.
  storage_ = std::make_unique<uintptr_t[]>(words_ + 1);
  const auto start = reinterpret_cast<uintptr_t>(storage_.get());
  const uintptr_t aligned =
      (start + kPlatformStackAlignment - 1) & ~(kPlatformStackAlignment - 1);
  buffer_ = reinterpret_cast<uintptr_t*>(aligned);
}

StackBuffer::~StackBuffer() = default;

}  // namespace base
