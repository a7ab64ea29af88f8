/*
 * Answers K32GetProcessMemoryInfo from the Linux proc status file of the process behind a handle.
 * The handle gives a process id, "/proc/<pid>/status" is read line by line, and four kB figures
 * are copied into the counters in bytes; other fields stay zero.
 */
#include "win32/kernel32/process_memory.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"

namespace win32 {

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters,
                             DWORD size) {
  // Only the 72-byte record's size is checked; a larger size is accepted and only those 72 bytes
  // are written.
  if (!counters || size < sizeof(PROCESS_MEMORY_COUNTERS)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const DWORD pid = GetProcessId(process);
  // A process id of 0 means the handle names no process.
  if (pid == 0) return Fail(ERROR_INVALID_HANDLE);
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  // "e" opens the file close-on-exec; a vanished or unreadable file gives ERROR_ACCESS_DENIED.
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return Fail(ERROR_ACCESS_DENIED);
  PROCESS_MEMORY_COUNTERS result = {};
  result.cb = sizeof(result);
  char line[256];
  while (fgets(line, sizeof(line), file)) {
    unsigned long long kib = 0;
    // Only "Name: number kB" lines count; "VmRSS:  1234 kB" gives 1234 * 1024 = 1263616 bytes.
    if (sscanf(line, "%*[^:]: %llu kB", &kib) != 1) continue;
    const SIZE_T bytes = static_cast<SIZE_T>(kib) * 1024;
    if (strncmp(line, "VmHWM:", 6) == 0) {
      result.PeakWorkingSetSize = bytes;
    } else if (strncmp(line, "VmRSS:", 6) == 0) {
      result.WorkingSetSize = bytes;
    } else if (strncmp(line, "VmData:", 7) == 0) {
      result.PagefileUsage = bytes;
    } else if (strncmp(line, "VmPeak:", 7) == 0) {
      result.PeakPagefileUsage = bytes;
    }
  }
  fclose(file);
  // A zombie has no memory left to count.
  if (result.PeakWorkingSetSize == 0) return Fail(ERROR_ACCESS_DENIED);
  *counters = result;
  return TRUE;
}

}  // namespace win32
