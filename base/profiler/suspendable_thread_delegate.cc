#include "base/profiler/suspendable_thread_delegate.h"

#include <cstring>

#include "base/check.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/thread_suspension.h"
#include "win32/kernel32/threads.h"

namespace base {

namespace {

// GetCurrentThread and the other pseudo-handles are not to be closed.
bool IsPseudoHandle(win32::HANDLE handle) {
  const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return low >= 0xFFFFFFF4u;
}

}  // namespace

SuspendableThreadDelegateWin::ScopedSuspendThreadWin::ScopedSuspendThreadWin(
    win32::HANDLE thread_handle)
    : thread_handle_(thread_handle) {
  // Boosting is switched off across the resume. It is read and set before
  // the thread stops: those calls look the handle up under a lock that the
  // stopped thread might hold.
  boost_read_ = win32::GetThreadPriorityBoost(thread_handle_, &boost_disabled_);
  if (boost_read_) win32::SetThreadPriorityBoost(thread_handle_, win32::TRUE);
  was_successful_ =
      win32::SuspendThread(thread_handle_) != static_cast<win32::DWORD>(-1);
}

SuspendableThreadDelegateWin::ScopedSuspendThreadWin::
    ~ScopedSuspendThreadWin() {
  if (was_successful_) {
    PCHECK(win32::ResumeThread(thread_handle_) != static_cast<win32::DWORD>(-1))
        << "ResumeThread failed";
  }
  if (boost_read_)
    win32::SetThreadPriorityBoost(thread_handle_, boost_disabled_);
}

SuspendableThreadDelegateWin::SuspendableThreadDelegateWin(
    win32::HANDLE thread_handle)
    : thread_handle_(thread_handle) {
  thread_id_ = win32::GetThreadId(thread_handle_);
  win32::ULONG_PTR low = 0;
  win32::ULONG_PTR high = 0;
  if (win32::GetThreadStackLimits(thread_handle_, &low, &high)) {
    stack_limit_ = low;
    stack_base_ = high;
  }
}

SuspendableThreadDelegateWin::~SuspendableThreadDelegateWin() {
  if (thread_handle_ && !IsPseudoHandle(thread_handle_))
    win32::CloseHandle(thread_handle_);
}

std::vector<uintptr_t> SuspendableThreadDelegateWin::ReadRegistersToRewrite(
    const RegisterContext& context) const {
  return {context.Rbx, context.Rbp, context.Rsp};
}

void SuspendableThreadDelegateWin::WriteRewrittenRegisters(
    RegisterContext* context, const std::vector<uintptr_t>& values) const {
  context->Rbx = values[0];
  context->Rbp = values[1];
  context->Rsp = values[2];
}

std::unique_ptr<SuspendableThreadDelegate::ScopedSuspendThread>
SuspendableThreadDelegateWin::CreateScopedThreadSuspension() {
  return std::make_unique<ScopedSuspendThreadWin>(thread_handle_);
}

bool SuspendableThreadDelegateWin::GetThreadContext(RegisterContext* context) {
  memset(context, 0, sizeof(*context));
  context->ContextFlags = win32::CONTEXT_FULL;
  return win32::GetThreadContext(thread_handle_, context) != win32::FALSE;
}

bool SuspendableThreadDelegateWin::CanCopyStack(uintptr_t stack_pointer) {
  // Below the stack's limit lies its guard page, which no read may touch.
  // The limit was read when the delegate was made: asking the memory map
  // now could wait on a lock the stopped thread holds.
  return stack_pointer >= stack_limit_ && stack_pointer < stack_base_;
}

}  // namespace base
