/*
 * Keeps one process-wide list of foreground grants under a mutex. AllowSetForegroundWindow appends
 * ASFW_ANY unchecked, but appends a specific pid only after it opens as a process. The testing
 * functions copy the list or clear it.
 */
#include "win32/user32/window_focus.h"

#include <mutex>

#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"

namespace win32 {

namespace {

std::mutex g_lock;
std::vector<DWORD>& Grants() {
  // Allocated once and never deleted, so the list stays valid for the whole process.
  static auto* grants = new std::vector<DWORD>;
  return *grants;
}

}  // namespace

HWND GetActiveWindow() { return nullptr; }

BOOL AllowSetForegroundWindow(DWORD pid) {
  if (pid != ASFW_ANY) {
    // Opened only to prove the pid exists; the handle is closed at once.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    CloseHandle(process);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  Grants().push_back(pid);
  return TRUE;
}

std::vector<DWORD> ForegroundGrantsForTesting() {
  std::lock_guard<std::mutex> guard(g_lock);
  return Grants();
}

void ClearForegroundGrantsForTesting() {
  std::lock_guard<std::mutex> guard(g_lock);
  Grants().clear();
}

}  // namespace win32
