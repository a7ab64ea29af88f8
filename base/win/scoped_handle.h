// Owner of one Windows kernel-object handle (file, process, thread, event,
// token, job, mapping), closed exactly once through the handle verifier.
#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <cstdint>

#include "win32/types.h"

namespace base::win {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  // Keeps |handle| only when it is valid.
  explicit ScopedHandle(win32::HANDLE handle);
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other);
  ScopedHandle& operator=(ScopedHandle&& other);
  ~ScopedHandle();

  // Null and the pseudo-handles (low 32 bits 0xFFFFFFF4 and above, such as
  // INVALID_HANDLE_VALUE, GetCurrentProcess and GetCurrentThread) are never
  // owned. Only the low 32 bits count.
  static bool IsHandleValid(win32::HANDLE handle) {
    return handle != nullptr &&
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) <
               0xFFFFFFF4u;
  }

  bool IsValid() const { return IsHandleValid(handle_); }

  // Closes the held handle and keeps |handle| when valid; the same value
  // again does nothing. The thread's last error is left as it was, so the
  // result of a failed call can be stored and its error still read.
  void Set(win32::HANDLE handle);

  win32::HANDLE Get() const { return handle_; }

  // Gives up ownership; the last error is left as it was.
  [[nodiscard]] win32::HANDLE Take();

  void Close();

 private:
  win32::HANDLE handle_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
