/*
 * Copies the stack of a suspended thread into a StackBuffer so it can be walked after the thread
 * resumes. CopyStack reads the stack base and the context's stack pointer, then copies the bytes
 * between them while the thread is suspended. Any word that points into the original stack,
 * whether in the copy or in the rewritable registers, is moved to point at the same offset in the
 * copy. CloneStack repeats this from one buffer to a new one.
 */
#include "base/profiler/suspend_thread_stack_copier.h"

#include <utility>

namespace base {

SuspendThreadStackCopier::SuspendThreadStackCopier(
    std::unique_ptr<SuspendableThreadDelegate> delegate)
    : delegate_(std::move(delegate)) {}

SuspendThreadStackCopier::~SuspendThreadStackCopier() = default;

bool SuspendThreadStackCopier::CopyStack(StackBuffer* stack_buffer,
                                         uintptr_t* stack_top,
                                         TimeTicks* timestamp,
                                         RegisterContext* thread_context,
                                         StackCopyObserver* observer) {
  // Read before the suspension, since calls made while the thread is stopped must not need
  // anything it might hold.
  const uintptr_t top = delegate_->GetStackBaseAddress();
  uintptr_t bottom = 0;
  const uint8_t* copy_bottom = nullptr;
  {
    // Everything used until the thread resumes exists before it stops.
    std::unique_ptr<SuspendableThreadDelegate::ScopedSuspendThread> suspension =
        delegate_->CreateScopedThreadSuspension();
    *timestamp = TimeTicks::Now();
    // Every failure returns inside the block, so the thread is resumed on each path.
    if (!suspension->WasSuccessful()) return false;
    if (!delegate_->GetThreadContext(thread_context)) return false;
    bottom = thread_context->Rsp;
    // A stack pointer at or above the base would make the copy run past it.
    if (bottom >= top || top - bottom > stack_buffer->size()) return false;
    if (!delegate_->CanCopyStack(bottom)) return false;
    observer->OnStackCopy();
    copy_bottom = CopyStackContents(reinterpret_cast<const uint8_t*>(bottom),
                                    reinterpret_cast<const uintptr_t*>(top),
                                    StackBuffer::kPlatformStackAlignment,
                                    stack_buffer->buffer());
  }
  *stack_top = reinterpret_cast<uintptr_t>(copy_bottom) + (top - bottom);
  // Done after the resume, since it only touches the copy and the saved context.
  RewriteRegisters(reinterpret_cast<const uint8_t*>(bottom),
                   reinterpret_cast<const uintptr_t*>(top), copy_bottom,
                   thread_context);
  return true;
}

std::vector<uintptr_t> SuspendThreadStackCopier::ReadRegistersToRewrite(
    const RegisterContext& context) const {
  return delegate_->ReadRegistersToRewrite(context);
}

void SuspendThreadStackCopier::WriteRewrittenRegisters(
    RegisterContext* context, const std::vector<uintptr_t>& values) const {
  delegate_->WriteRewrittenRegisters(context, values);
}

void SuspendThreadStackCopier::RewriteRegisters(
    const uint8_t* bottom, const uintptr_t* top, const uint8_t* copy_bottom,
    RegisterContext* context) const {
  std::vector<uintptr_t> values = ReadRegistersToRewrite(*context);
  // Register values that do not point into the stack are left unchanged.
  for (uintptr_t& value : values)
    value = RewriteIfInStack(bottom, top, copy_bottom, value);
  WriteRewrittenRegisters(context, values);
}

std::unique_ptr<StackBuffer>
SuspendThreadStackCopier::CloneStack(const StackBuffer& stack_buffer,
                                     uintptr_t* stack_top,
                                     RegisterContext* thread_context) {
  const auto* start = reinterpret_cast<const uint8_t*>(stack_buffer.buffer());
  const auto* top = reinterpret_cast<const uintptr_t*>(*stack_top);
  // The used part runs from the old buffer's start to its stack top.
  const size_t length = *stack_top - reinterpret_cast<uintptr_t>(start);
  // Rounded up, so that no tail byte of the used part is cut off.
  auto clone = std::make_unique<StackBuffer>(length + sizeof(uintptr_t) - 1);
  // When no buffer was allocated, the clone is returned empty and stack_top is left unchanged.
  if (!clone->buffer()) return clone;
  const uint8_t* copy_bottom = CopyStackContents(
      start, top, StackBuffer::kPlatformStackAlignment, clone->buffer());
  *stack_top = reinterpret_cast<uintptr_t>(copy_bottom) + length;
  RewriteRegisters(start, top, copy_bottom, thread_context);
  return clone;
}

// The stack belongs to another thread: its bytes are read without the
// checks the sanitizers put on ordinary reads (its frames have poisoned
// redzones, and it is written without synchronisation with this thread).
// Volatile reads keep the loops from turning into library copies, which the
// sanitizers check.
__attribute__((no_sanitize("address", "thread"))) const uint8_t*
SuspendThreadStackCopier::CopyStackContents(const uint8_t* bottom,
                                            const uintptr_t* top,
                                            size_t alignment,
                                            uintptr_t* destination) {
  // Starts the copy at the source's offset within the alignment. For example, bottom = 1000 with
  // alignment 16 gives 1000 % 16 = 8 bytes of offset, so words keep the same alignment as in the
  // original stack.
  uint8_t* byte_dst = reinterpret_cast<uint8_t*>(destination) +
                      reinterpret_cast<uintptr_t>(bottom) % alignment;
  const uint8_t* copy_bottom = byte_dst;
  const volatile uint8_t* byte_src = bottom;
  const auto* top_bytes = reinterpret_cast<const uint8_t*>(top);
  // Bytes up to the first word boundary, as they are.
  while (reinterpret_cast<uintptr_t>(byte_src) % sizeof(uintptr_t) != 0 &&
         const_cast<const uint8_t*>(byte_src) < top_bytes) {
    *byte_dst++ = *byte_src++;
  }
  const volatile uintptr_t* src =
      reinterpret_cast<const volatile uintptr_t*>(byte_src);
  auto* dst = reinterpret_cast<uintptr_t*>(byte_dst);
  // Each whole word is copied through RewriteIfInStack, so saved frame pointers and return
  // addresses into the stack follow the copy.
  while (reinterpret_cast<const uint8_t*>(const_cast<const uintptr_t*>(src)) +
             sizeof(uintptr_t) <=
         top_bytes) {
    *dst++ = RewriteIfInStack(bottom, top, copy_bottom, *src++);
  }
  return copy_bottom;
}

uintptr_t SuspendThreadStackCopier::RewriteIfInStack(const uint8_t* bottom,
                                                     const uintptr_t* top,
                                                     const uint8_t* copy_bottom,
                                                     uintptr_t value) {
  const auto low = reinterpret_cast<uintptr_t>(bottom);
  const auto high = reinterpret_cast<uintptr_t>(top);
  // For example, low = 1000, high = 2000 and copy_bottom = 5008: value 1040 becomes 5048, while
  // 2000 lies outside the range and stays the same.
  if (value >= low && value < high)
    return value - low + reinterpret_cast<uintptr_t>(copy_bottom);
  return value;
}

}  // namespace base
