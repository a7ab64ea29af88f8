// The thread calls a suspend-based stack copier makes on its target, and
// their Windows form for one thread of this process.
#ifndef BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_
#define BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/profiler/stack_unwinder.h"
#include "base/threading/platform_thread.h"
#include "win32/types.h"

namespace base {

class SuspendableThreadDelegate {
 public:
  // Keeps the thread stopped while it lives, when the suspension worked.
  class ScopedSuspendThread {
   public:
    virtual ~ScopedSuspendThread() = default;
    virtual bool WasSuccessful() const = 0;
  };

  virtual ~SuspendableThreadDelegate() = default;

  virtual PlatformThreadId GetThreadId() const = 0;
  // The highest address of the thread's stack.
  virtual uintptr_t GetStackBaseAddress() const = 0;
  // The registers that may point into the stack: Rbx, Rbp and Rsp.
  virtual std::vector<uintptr_t>
  ReadRegistersToRewrite(const RegisterContext& context) const = 0;
  virtual void
  WriteRewrittenRegisters(RegisterContext* context,
                          const std::vector<uintptr_t>& values) const = 0;
  virtual std::unique_ptr<ScopedSuspendThread>
  CreateScopedThreadSuspension() = 0;
  virtual bool GetThreadContext(RegisterContext* context) = 0;
  // False when the stack cannot be read from |stack_pointer| up.
  virtual bool CanCopyStack(uintptr_t stack_pointer) = 0;
};

// The delegate for one thread of this process, through a thread handle it
// owns (with suspend, context and query rights).
class SuspendableThreadDelegateWin : public SuspendableThreadDelegate {
 public:
  class ScopedSuspendThreadWin : public ScopedSuspendThread {
   public:
    explicit ScopedSuspendThreadWin(win32::HANDLE thread_handle);
    ScopedSuspendThreadWin(const ScopedSuspendThreadWin&) = delete;
    ScopedSuspendThreadWin& operator=(const ScopedSuspendThreadWin&) = delete;
    // Resumes the thread; a resume that fails stops the process.
    ~ScopedSuspendThreadWin() override;
    bool WasSuccessful() const override { return was_successful_; }

   private:
    const win32::HANDLE thread_handle_;
    bool boost_read_ = false;
    win32::BOOL boost_disabled_ = win32::FALSE;
    bool was_successful_ = false;
  };

  // Takes |thread_handle|; reads the thread's id and stack base from it.
  explicit SuspendableThreadDelegateWin(win32::HANDLE thread_handle);
  SuspendableThreadDelegateWin(const SuspendableThreadDelegateWin&) = delete;
  SuspendableThreadDelegateWin&
  operator=(const SuspendableThreadDelegateWin&) = delete;
  ~SuspendableThreadDelegateWin() override;

  PlatformThreadId GetThreadId() const override { return thread_id_; }
  uintptr_t GetStackBaseAddress() const override { return stack_base_; }
  std::vector<uintptr_t>
  ReadRegistersToRewrite(const RegisterContext& context) const override;
  void
  WriteRewrittenRegisters(RegisterContext* context,
                          const std::vector<uintptr_t>& values) const override;
  std::unique_ptr<ScopedSuspendThread> CreateScopedThreadSuspension() override;
  bool GetThreadContext(RegisterContext* context) override;
  bool CanCopyStack(uintptr_t stack_pointer) override;

 private:
  const win32::HANDLE thread_handle_;
  PlatformThreadId thread_id_ = 0;
  uintptr_t stack_limit_ = 0;
  uintptr_t stack_base_ = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_
