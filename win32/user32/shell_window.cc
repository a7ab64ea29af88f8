#include "win32/user32/shell_window.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/process_table.h"

namespace win32 {
namespace {

// What another process sees as the shell window. Windows of a process are
// numbered from 0x10010 upwards in steps of two (window_messages.cc), so an
// odd value is never one of its own.
constexpr uintptr_t kForeignShellWindow = 0x7FFF0001;

// The machine's record of its desktop shell, one line:
// "<pid> <start time> <thread id> <window>".
struct ShellRecord {
  DWORD pid = 0;
  uint64_t start_time = 0;
  DWORD thread_id = 0;
  uintptr_t window = 0;
};

std::string RecordPath() { return machine::Root() + "/desktop_shell.txt"; }

bool ReadRecord(ShellRecord* record) {
  FILE* file = fopen(RecordPath().c_str(), "r");
  if (!file) return false;
  unsigned long pid = 0, thread_id = 0;
  uint64_t start_time = 0;
  uintmax_t window = 0;
  const int fields = fscanf(file, "%lu %" SCNu64 " %lu %" SCNuMAX, &pid,
                            &start_time, &thread_id, &window);
  fclose(file);
  if (fields != 4) return false;
  *record = {static_cast<DWORD>(pid), start_time, static_cast<DWORD>(thread_id),
             static_cast<uintptr_t>(window)};
  return true;
}

// Replaces the record whole, so that no reader sees half of one.
bool WriteRecord(const ShellRecord& record) {
  const std::string path = RecordPath();
  const std::string temp = path + "." + std::to_string(getpid());
  FILE* file = fopen(temp.c_str(), "w");
  if (!file) return false;
  const bool written =
      fprintf(file, "%lu %" PRIu64 " %lu %" PRIuMAX "\n",
              static_cast<unsigned long>(record.pid), record.start_time,
              static_cast<unsigned long>(record.thread_id),
              static_cast<uintmax_t>(record.window)) > 0;
  if (fclose(file) != 0 || !written) {
    unlink(temp.c_str());
    return false;
  }
  return rename(temp.c_str(), path.c_str()) == 0;
}

// The record of the shell that runs now: a recorded process that ended,
// or another that was given its id since, is no shell.
bool RunningShell(ShellRecord* record) {
  if (!ReadRecord(record)) return false;
  std::unique_ptr<process_table::RecordRef> process =
      process_table::OpenRecord(record->pid);
  if (!process) return false;
  const process_table::ProcessInfo info = process->Read();
  return info.alive && info.start_time == record->start_time;
}

}  // namespace

HWND GetShellWindow() {
  ShellRecord record;
  if (!RunningShell(&record)) return nullptr;
  return reinterpret_cast<HWND>(record.pid == GetCurrentProcessId()
                                    ? record.window
                                    : kForeignShellWindow);
}

BOOL SetShellWindow(HWND window) {
  const DWORD self = GetCurrentProcessId();
  ShellRecord running;
  const bool has_shell = RunningShell(&running);
  if (!window) {
    if (has_shell && running.pid == self) unlink(RecordPath().c_str());
    return TRUE;
  }
  DWORD owner = 0;
  const DWORD thread_id = GetWindowThreadProcessId(window, &owner);
  if (thread_id == 0 || owner != self) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (has_shell && running.pid != self) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::shared_ptr<process_table::RecordRef> own =
      process_table::CurrentRecord();
  if (!own) return FALSE;
  if (!WriteRecord({self, own->start_time(), thread_id,
                    reinterpret_cast<uintptr_t>(window)})) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

DWORD ForeignShellWindowOwner(HWND window, DWORD* pid) {
  if (reinterpret_cast<uintptr_t>(window) != kForeignShellWindow) return 0;
  ShellRecord record;
  if (!RunningShell(&record) || record.pid == GetCurrentProcessId()) return 0;
  if (pid) *pid = record.pid;
  return record.thread_id;
}

}  // namespace win32
