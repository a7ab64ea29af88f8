/*
 * Keeps at most one valid handle: the constructor, move construction and move assignment all go
 * through Set, which closes the old handle first. Close and Set hand the held handle to
 * CloseHandleThroughVerifier and reset it to null, so a handle is closed only once per owner.
 */
#include "base/win/scoped_handle.h"

#include "base/win/scoped_handle_verifier.h"
#include "win32/kernel32/last_error.h"

namespace base::win {

ScopedHandle::ScopedHandle(win32::HANDLE handle) { Set(handle); }

ScopedHandle::ScopedHandle(ScopedHandle&& other) { Set(other.Take()); }

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) {
  if (this != &other) Set(other.Take());
  return *this;
}

ScopedHandle::~ScopedHandle() { Close(); }

void ScopedHandle::Set(win32::HANDLE handle) {
  if (handle_ == handle) return;
  // The error is saved before Close so that nothing Close calls can change what the caller reads
  // afterwards.
  const win32::DWORD last_error = win32::GetLastError();
  Close();
  // An invalid value is dropped, so after Close the owner holds null.
  if (IsHandleValid(handle)) handle_ = handle;
  win32::SetLastError(last_error);
}

win32::HANDLE ScopedHandle::Take() {
  win32::HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

void ScopedHandle::Close() {
  if (!IsHandleValid(handle_)) return;
  CloseHandleThroughVerifier(handle_);
  handle_ = nullptr;
}

}  // namespace base::win
