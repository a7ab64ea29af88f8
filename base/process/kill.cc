/*
 * Waits for, or ends, the processes of one executable that a NamedProcessIterator walk lists,
 * subject to an optional filter. WaitForProcessesToExit gives all listed processes one shared
 * deadline, measured with the 32-bit tick counter. KillProcesses reopens each listed process by id
 * and, before terminating it, uses IsProcessOfEntry to check that the id still names that process.
 * CleanupProcesses runs the wait first and the kill only if the wait fails.
 */
#include "base/process/kill.h"

#include <cstdint>
#include <limits>

#include "base/process/process.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/advapi32/access_rights.h"
#include "win32/kernel32/clock.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

// The largest DWORD is the INFINITE timeout value for WaitForSingleObject.
constexpr win32::DWORD kMaxWaitMs = std::numeric_limits<win32::DWORD>::max();

}  // namespace

bool WaitForProcessesToExit(const FilePath::StringType& executable_name,
                            TimeDelta wait, const ProcessFilter* filter) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD start_time = win32::GetTickCount();
  const bool unlimited = wait.is_max();
  // A negative span polls once; a finite span beyond the 32-bit range is
  // the longest finite wait.
  const int64_t wanted_ms = wait.is_max() ? 0 : wait.InMicroseconds() / 1000;
  // For example, 300 ms gives 300, and a negative span gives 0, which only polls. Fifty days
  // (4,320,000,000 ms) is past the 32-bit range and becomes 4,294,967,294, one less than INFINITE,
  // so a finite wait never turns into an endless one.
  const win32::DWORD limit_ms = wanted_ms <= 0 ? 0
                                : wanted_ms >= static_cast<int64_t>(kMaxWaitMs)
                                    ? kMaxWaitMs - 1
                                    : static_cast<win32::DWORD>(wanted_ms);

  bool result = true;
  NamedProcessIterator iter(executable_name, filter);
  while (const ProcessEntry* entry = iter.NextProcessEntry()) {
    // Unsigned 32-bit arithmetic keeps the tick counter's wrap harmless.
    const win32::DWORD elapsed = win32::GetTickCount() - start_time;
    // Each wait gets only what is left of the shared limit. With a 300 ms limit and 120 ms elapsed
    // it gets 180 ms; once 350 ms have elapsed it gets 0.
    win32::DWORD remaining;
    if (unlimited) {
      // This is INFINITE only while no tick has elapsed; after that it is a very long finite wait.
      remaining = kMaxWaitMs - elapsed;
    } else {
      remaining = elapsed < limit_ms ? limit_ms - elapsed : 0;
    }
    win32::HANDLE process = win32::OpenProcess(win32::SYNCHRONIZE, win32::FALSE,
                                               entry->th32ProcessID);
    const win32::DWORD wait_result =
        win32::WaitForSingleObject(process, remaining);
    win32::CloseHandle(process);
    // Any result other than a signalled process, including a timeout, makes the whole call fail,
    // but the walk still goes on through every listed process.
    if (wait_result != win32::WAIT_OBJECT_0) result = false;
  }
  return result;
}

bool KillProcesses(const FilePath::StringType& executable_name, int exit_code,
                   const ProcessFilter* filter) {
  bool result = true;
  // Taken before the snapshot: every process it lists was created no later.
  const Time snapshot_time = Time::Now();
  NamedProcessIterator iter(executable_name, filter);
  while (const ProcessEntry* entry = iter.NextProcessEntry()) {
    Process process = Process::Open(entry->th32ProcessID);
    if (!process.IsValid() ||
        !internal::IsProcessOfEntry(process, *entry, snapshot_time)) {
      // The listed process has gone (its id may already name another).
      result = false;
      continue;
    }
    // Terminate is called with wait set to true, so it waits for the process to end; a failure
    // here is recorded and the walk still goes on.
    if (!process.Terminate(exit_code, /*wait=*/true)) result = false;
  }
  return result;
}

bool CleanupProcesses(const FilePath::StringType& executable_name,
                      TimeDelta wait, int exit_code,
                      const ProcessFilter* filter) {
  // When every process ends within |wait|, none is killed.
  if (WaitForProcessesToExit(executable_name, wait, filter)) return true;
  return KillProcesses(executable_name, exit_code, filter);
}

namespace internal {

bool IsProcessOfEntry(const Process& process, const ProcessEntry& entry,
                      Time snapshot_time) {
  // The size is counted in characters. On input it is the buffer's capacity; after a successful
  // call it is the length of the name, which then bounds the view below.
  char16_t image[win32::MAX_PATH * 4];
  win32::DWORD size = sizeof(image) / sizeof(image[0]);
  if (!win32::QueryFullProcessImageNameW(process.Handle(), 0, image, &size)) {
    return false;
  }
  const FilePath image_name =
      FilePath(FilePath::StringViewType(image, size)).BaseName();
  // Only the base name is compared, ignoring case, with the name the snapshot listed.
  if (FilePath::CompareIgnoreCase(image_name.value(), entry.szExeFile) != 0) {
    return false;
  }
  const Time created = process.CreationTime();
  // A missing creation time is rejected. A process created after the snapshot holds an id that was
  // given out again.
  return !created.is_null() && created <= snapshot_time;
}

}  // namespace internal

}  // namespace base
