// Copies a thread's stack while the thread is suspended, moving the words
// that point into the stack so that they point into the copy.
#ifndef BASE_PROFILER_SUSPEND_THREAD_STACK_COPIER_H_
#define BASE_PROFILER_SUSPEND_THREAD_STACK_COPIER_H_

#include <cstdint>
#include <memory>

#include "base/profiler/stack_buffer.h"
#include "base/profiler/stack_unwinder.h"
#include "base/profiler/suspendable_thread_delegate.h"
#include "base/time/time.h"

namespace base {

// Told while the thread is stopped, just before the copy: no locks, no
// allocation.
class StackCopyObserver {
 public:
  virtual ~StackCopyObserver() = default;
  virtual void OnStackCopy() = 0;
};

class SuspendThreadStackCopier {
 public:
  explicit SuspendThreadStackCopier(
      std::unique_ptr<SuspendableThreadDelegate> delegate);
  SuspendThreadStackCopier(const SuspendThreadStackCopier&) = delete;
  SuspendThreadStackCopier& operator=(const SuspendThreadStackCopier&) = delete;
  virtual ~SuspendThreadStackCopier();

  // Stops the thread, reads its registers, copies its stack from the stack
  // pointer up to (not past) the stack base into |stack_buffer| and resumes
  // it. On success |*stack_top| is the end of the copy and the context's
  // stack registers point into the copy. |*timestamp| is the moment of the
  // suspension, also when it failed.
  virtual bool CopyStack(StackBuffer* stack_buffer, uintptr_t* stack_top,
                         TimeTicks* timestamp, RegisterContext* thread_context,
                         StackCopyObserver* observer);

  virtual std::vector<uintptr_t>
  ReadRegistersToRewrite(const RegisterContext& context) const;
  virtual void
  WriteRewrittenRegisters(RegisterContext* context,
                          const std::vector<uintptr_t>& values) const;

  // A buffer that holds just the used part of |stack_buffer| (up to
  // |*stack_top|), with the words and registers that pointed into the first
  // copy moved to the new one; |*stack_top| becomes the clone's end.
  std::unique_ptr<StackBuffer> CloneStack(const StackBuffer& stack_buffer,
                                          uintptr_t* stack_top,
                                          RegisterContext* thread_context);

  // Copies [bottom, top) to |destination| at the same offset modulo
  // |alignment|, rewriting words that point into the range; returns the
  // copy's bottom.
  static const uint8_t* CopyStackContents(const uint8_t* bottom,
                                          const uintptr_t* top,
                                          size_t alignment,
                                          uintptr_t* destination);
  static uintptr_t RewriteIfInStack(const uint8_t* bottom, const uintptr_t* top,
                                    const uint8_t* copy_bottom,
                                    uintptr_t value);

 private:
  void RewriteRegisters(const uint8_t* bottom, const uintptr_t* top,
                        const uint8_t* copy_bottom,
                        RegisterContext* context) const;

  std::unique_ptr<SuspendableThreadDelegate> delegate_;
};

}  // namespace base

#endif  // BASE_PROFILER_SUSPEND_THREAD_STACK_COPIER_H_
