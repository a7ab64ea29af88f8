// A block of memory, aligned to 16 bytes, that holds a copy of a thread's
// stack.
#ifndef BASE_PROFILER_STACK_BUFFER_H_
#define BASE_PROFILER_STACK_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

class StackBuffer {
 public:
  static constexpr size_t kPlatformStackAlignment = 16;
  // The buffer of the sampling thread.
  static constexpr size_t kSamplingThreadBufferSize = 0x200000;

  // |size| is rounded down to whole 8-byte words; below 8 bytes the buffer
  // is empty.
  explicit StackBuffer(size_t size);
  StackBuffer(const StackBuffer&) = delete;
  StackBuffer& operator=(const StackBuffer&) = delete;
  ~StackBuffer();

  // The aligned start; null for an empty buffer.
  uintptr_t* buffer() const { return buffer_; }
  // In bytes.
  size_t size() const { return words_ * sizeof(uintptr_t); }

 private:
  std::unique_ptr<uintptr_t[]> storage_;
  uintptr_t* buffer_ = nullptr;
  size_t words_ = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_BUFFER_H_
