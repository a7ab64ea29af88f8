/*
 * Wraps either a process handle owned through a ScopedHandle or a flag standing for the calling
 * process, which has no handle to own. Handle() chooses between the stored handle and the
 * pseudo-handle, and every query, wait and termination goes through it, so they work the same for
 * both kinds. Moves carry the flag along and clear it in the source.
 */
#include "base/process/process.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"
#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

// One minute, the longest Terminate waits for the ended process to be gone.
constexpr win32::DWORD kTerminateWaitMs = 60000;

// Open's rights: waiting on the handle, reading exit code and times, and ending the process.
constexpr win32::DWORD kBasicAccess = win32::SYNCHRONIZE |
                                      win32::PROCESS_QUERY_INFORMATION |
                                      win32::PROCESS_TERMINATE;

}  // namespace

Process::Process(ProcessHandle handle) {
  // Current() represents the calling process through the flag, never by owning its pseudo-handle.
  CHECK(handle != win32::GetCurrentProcess());
  process_.Set(handle);
}

Process::Process(Process&& other)
    : process_(std::move(other.process_)),
      is_current_process_(other.is_current_process_) {
  // Clears the flag so the moved-from object is no longer treated as the current process.
  other.is_current_process_ = false;
}

Process& Process::operator=(Process&& other) {
  if (this != &other) {
    process_ = std::move(other.process_);
    is_current_process_ = other.is_current_process_;
    other.is_current_process_ = false;
  }
  return *this;
}

Process::~Process() = default;

// static
Process Process::Current() {
  Process process;
  process.is_current_process_ = true;
  return process;
}

// static
Process Process::Open(ProcessId pid) {
  return OpenWithAccess(pid, kBasicAccess);
}

// static
Process Process::OpenWithAccess(ProcessId pid, win32::DWORD desired_access) {
  return Process(win32::OpenProcess(desired_access, win32::FALSE, pid));
}

bool Process::IsValid() const {
  return process_.IsValid() || is_current_process_;
}

ProcessHandle Process::Handle() const {
  return is_current_process_ ? win32::GetCurrentProcess() : process_.Get();
}

Process Process::Duplicate() const {
  // The current process has no stored handle to duplicate, so another Current() object stands in.
  if (is_current_process_) return Current();
  if (!IsValid()) return Process();
  win32::HANDLE duplicate = nullptr;
  if (!win32::DuplicateHandle(win32::GetCurrentProcess(), Handle(),
                              win32::GetCurrentProcess(), &duplicate, 0,
                              win32::FALSE, win32::DUPLICATE_SAME_ACCESS)) {
    return Process();
  }
  return Process(duplicate);
}

ProcessHandle Process::Release() {
  // For the current process the pseudo-handle is returned and the flag stays set.
  if (is_current_process_) return win32::GetCurrentProcess();
  return process_.Take();
}

void Process::Close() {
  is_current_process_ = false;
  process_.Close();
}

ProcessId Process::Pid() const { return GetProcId(Handle()); }

Time Process::CreationTime() const {
  win32::FILETIME creation = {};
  win32::FILETIME exit = {};
  win32::FILETIME kernel = {};
  win32::FILETIME user = {};
  if (!win32::GetProcessTimes(Handle(), &creation, &exit, &kernel, &user)) {
    return Time();
  }
  return Time::FromFileTime(creation);
}

bool Process::Terminate(int exit_code, bool wait) const {
  if (win32::TerminateProcess(Handle(), static_cast<win32::UINT>(exit_code))) {
    if (wait) win32::WaitForSingleObject(Handle(), kTerminateWaitMs);
    return true;
  }
  if (!wait) return false;
  // It may have ended on its own already.
  if (win32::WaitForSingleObject(Handle(), kTerminateWaitMs) !=
      win32::WAIT_OBJECT_0) {
    return false;
  }
  win32::DWORD code = 0;
  win32::GetExitCodeProcess(Handle(), &code);
  return true;
}

bool Process::WaitForExit(int* exit_code) const {
  return WaitForExitWithTimeout(TimeDelta::Max(), exit_code);
}

bool Process::WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const {
  TRACE_EVENT("base", "Process::WaitForExitWithTimeout");
  int64_t milliseconds;
  if (timeout.is_max()) {
    milliseconds = std::numeric_limits<int64_t>::max();
  } else if (timeout.is_min()) {
    milliseconds = std::numeric_limits<int64_t>::min();
  } else {
    // Whole milliseconds, rounded toward zero: 1500 microseconds give a 1 ms wait.
    milliseconds = timeout.InMicroseconds() / 1000;
  }
  win32::DWORD wait_ms;
  // Negative values, the minimum included, poll with 0; values at or above INFINITE, the maximum
  // included, wait without limit.
  if (milliseconds < 0) {
    wait_ms = 0;
  } else if (milliseconds >= int64_t{win32::INFINITE}) {
    wait_ms = win32::INFINITE;
  } else {
    wait_ms = static_cast<win32::DWORD>(milliseconds);
  }

  {
    // Marks the wait as blocking for the threading code while it lasts.
    ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
    if (win32::WaitForSingleObject(Handle(), wait_ms) != win32::WAIT_OBJECT_0) {
      return false;
    }
  }
  win32::DWORD code = 0;
  if (!win32::GetExitCodeProcess(Handle(), &code)) return false;
  // The DWORD exit code is converted to int, so codes above the int range come out negative.
  if (exit_code) *exit_code = static_cast<int>(code);
  return true;
}

}  // namespace base
