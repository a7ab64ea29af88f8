/*
 * Holds the process and thread handles from a PROCESS_INFORMATION in ScopedHandle members, along
 * with both ids; TakeProcessHandle hands the process handle to the caller.
 */
#include "base/win/process_information.h"

namespace base::win {

ProcessInformation::ProcessInformation() = default;

ProcessInformation::ProcessInformation(const win32::PROCESS_INFORMATION& info)
    : process_handle_(info.hProcess),
      thread_handle_(info.hThread),
      process_id_(info.dwProcessId),
      thread_id_(info.dwThreadId) {}

ProcessInformation::~ProcessInformation() = default;

win32::HANDLE ProcessInformation::TakeProcessHandle() {
  // After the handle is given away, process_id() reads 0. The thread handle and thread id stay.
  process_id_ = 0;
  return process_handle_.Take();
}

}  // namespace base::win
