// Owner of the process and thread handles that a launch returns.
#ifndef BASE_WIN_PROCESS_INFORMATION_H_
#define BASE_WIN_PROCESS_INFORMATION_H_

#include "base/win/scoped_handle.h"
#include "win32/kernel32/process_api.h"

namespace base::win {

class ProcessInformation {
 public:
  ProcessInformation();
  // Takes ownership of both handles.
  explicit ProcessInformation(const win32::PROCESS_INFORMATION& info);
  ProcessInformation(const ProcessInformation&) = delete;
  ProcessInformation& operator=(const ProcessInformation&) = delete;
  ~ProcessInformation();

  bool IsValid() const { return process_handle_.IsValid(); }
  win32::HANDLE process_handle() const { return process_handle_.Get(); }
  win32::HANDLE thread_handle() const { return thread_handle_.Get(); }
  win32::DWORD process_id() const { return process_id_; }
  win32::DWORD thread_id() const { return thread_id_; }

  // Gives up the process handle (and forgets the process id).
  [[nodiscard]] win32::HANDLE TakeProcessHandle();

 private:
  ScopedHandle process_handle_;
  ScopedHandle thread_handle_;
  win32::DWORD process_id_ = 0;
  win32::DWORD thread_id_ = 0;
};

}  // namespace base::win

#endif  // BASE_WIN_PROCESS_INFORMATION_H_
