// Waiting for, and ending, every running process of one executable.
#ifndef BASE_PROCESS_KILL_H_
#define BASE_PROCESS_KILL_H_

#include "base/files/file_path.h"
#include "base/process/process_iterator.h"
#include "base/time/time.h"

namespace base {

class Process;

// Waits for each process named |executable_name| that |filter| (may be
// null) accepts, all of them within |wait| together. True when there was
// none or every one ended in time; one that cannot be opened (it may have
// ended meanwhile) counts as a failure.
bool WaitForProcessesToExit(const FilePath::StringType& executable_name,
                            TimeDelta wait, const ProcessFilter* filter);

// Ends each process named |executable_name| that |filter| accepts with
// |exit_code|, waiting up to a minute for each. True when every one was
// ended; all are tried.
bool KillProcesses(const FilePath::StringType& executable_name, int exit_code,
                   const ProcessFilter* filter);

// Waits as WaitForProcessesToExit does; when some remain, kills them.
// The result of whichever ran last.
bool CleanupProcesses(const FilePath::StringType& executable_name,
                      TimeDelta wait, int exit_code,
                      const ProcessFilter* filter);

namespace internal {

// Whether |process|, opened by the id of |entry|, still is the process that
// a snapshot taken at |snapshot_time| listed: the same executable name, and
// created no later than the snapshot. An id that has been reused names an
// unrelated process that must not be ended in the listed one's place.
bool IsProcessOfEntry(const Process& process, const ProcessEntry& entry,
                      Time snapshot_time);

}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_KILL_H_
