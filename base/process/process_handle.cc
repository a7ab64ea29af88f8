#include "base/process/process_handle.h"

#include "base/check.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"

namespace base {

ProcessId GetProcId(ProcessHandle process) {
  if (process == kNullProcessHandle) return 0;
  const ProcessId result = win32::GetProcessId(process);
  // A bad handle is a programming error worth stopping for; other failures
  // (such as a handle without the query right) just give no id.
  CHECK(result != 0 || win32::GetLastError() != win32::ERROR_INVALID_HANDLE);
  return result;
}

ProcessHandle GetCurrentProcessHandle() { return win32::GetCurrentProcess(); }

}  // namespace base
