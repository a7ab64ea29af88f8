// The process-wide handle verifier: every close of an owned kernel-object
// handle goes through it. It can also keep a table of tracked handles and
// stop the process when a handle is tracked twice, released by a holder that
// does not own it, or closed behind its owner's back. The executable exports
// GetHandleVerifier so that every module of the process shares one instance.
#ifndef BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
#define BASE_WIN_SCOPED_HANDLE_VERIFIER_H_

#include <atomic>
#include <unordered_map>

#include "base/debug/stack_trace.h"
#include "win32/types.h"

namespace base::win {

// Why the verifier stopped the process; kept beside the stacks in the dump.
enum class HandleOperation : int32_t {
  kHandleAlreadyTracked = 0,
  kCloseHandleNotTracked = 1,
  kCloseHandleNotOwner = 2,
  kCloseHandleHook = 3,
  kDuplicateHandleHook = 4,
};

namespace internal {

struct HandleInfo {
  const void* owner;
  const void* pc1;
  const void* pc2;
  base::debug::StackTrace* stack;  // owned
  win32::DWORD thread_id;
};

}  // namespace internal

class ScopedHandleVerifier {
 public:
  // Built only by GetHandleVerifier (and tests); never destroyed, since
  // other modules may hold it.
  explicit ScopedHandleVerifier(bool enabled);
  ScopedHandleVerifier(const ScopedHandleVerifier&) = delete;
  ScopedHandleVerifier& operator=(const ScopedHandleVerifier&) = delete;
  // Only a test's own verifier ends; it frees the stacks it still holds.
  ~ScopedHandleVerifier();

  // Other modules reach the verifier only through these virtual functions,
  // so their order is part of the exported interface.

  // Closes |handle|; a failing close stops the process. Returns true.
  virtual bool CloseHandle(win32::HANDLE handle);
  virtual void StartTracking(win32::HANDLE handle, const void* owner,
                             const void* pc1, const void* pc2);
  virtual void StopTracking(win32::HANDLE handle, const void* owner,
                            const void* pc1, const void* pc2);
  virtual void Disable();
  // For code that learns of |handle| being closed or duplicated outside its
  // holder: a tracked handle stops the process with |operation|.
  virtual void OnHandleBeingClosed(win32::HANDLE handle,
                                   HandleOperation operation);
  // The load address of the executable that built the verifier.
  virtual win32::HMODULE GetModule() const;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  base::debug::StackTrace creation_stack_;
  std::atomic<bool> enabled_;
  std::unordered_map<win32::HANDLE, internal::HandleInfo> handles_;
};

// The process-wide verifier: the main executable's own, or the one that the
// executable's export hands out.
ScopedHandleVerifier* GetHandleVerifier();

// Closes |handle| through the process-wide verifier.
void CloseHandleThroughVerifier(win32::HANDLE handle);

// Switches tracking off for the process (start-up does it once).
void DisableHandleVerifier();

// Tells the verifier that |handle| is being closed outside its holder.
void OnHandleBeingClosed(win32::HANDLE handle, HandleOperation operation);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
