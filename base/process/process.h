// A process other than the caller, by handle, or the calling process
// itself: waiting for it, ending it, its id and creation time.
#ifndef BASE_PROCESS_PROCESS_H_
#define BASE_PROCESS_PROCESS_H_

#include "base/process/process_handle.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class Process {
 public:
  // Owns |handle| when it is a valid handle. The calling process's
  // pseudo-handle is refused (use Current()).
  explicit Process(ProcessHandle handle = kNullProcessHandle);
  Process(Process&& other);
  Process& operator=(Process&& other);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The calling process; it holds no handle.
  static Process Current();

  // Opens the process with the rights to wait for it, query it and end it;
  // invalid on failure (the last error tells why).
  static Process Open(ProcessId pid);
  static Process OpenWithAccess(ProcessId pid, win32::DWORD desired_access);

  bool IsValid() const;
  bool IsCurrent() const { return is_current_process_; }

  // The held handle, or the pseudo-handle for the calling process.
  ProcessHandle Handle() const;

  // Another object for the same process (a duplicated handle); invalid when
  // this one is or the handle cannot be duplicated.
  Process Duplicate() const;

  // Gives the handle up to the caller.
  [[nodiscard]] ProcessHandle Release();

  void Close();

  ProcessId Pid() const;

  // The null time when it cannot be read.
  Time CreationTime() const;

  // Ends the process with |exit_code|; with |wait|, waits up to a minute for
  // it to be gone. True when it was ended (or, with |wait|, had ended).
  bool Terminate(int exit_code, bool wait) const;

  // Waits without limit; the full 32-bit exit code is stored only on
  // success.
  bool WaitForExit(int* exit_code) const;

  // Zero or a negative |timeout| polls once; the maximum waits without
  // limit.
  bool WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const;

 private:
  win::ScopedHandle process_;
  bool is_current_process_ = false;
};

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_H_
