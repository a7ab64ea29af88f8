/*
 * SHChangeNotify adds each event to a process-wide journal under one mutex, and ShellChangeJournal
 * copies it out while ClearShellChangeJournal empties it.
 */
#include "win32/shell32/shell_notify.h"

#include <mutex>

namespace win32 {
namespace {

std::mutex& JournalLock() {
  static std::mutex lock;
  return lock;
}

std::vector<ShellChangeRecord>& Journal() {
  static auto* journal = new std::vector<ShellChangeRecord>();
  return *journal;
}

}  // namespace

void SHChangeNotify(LONG event_id, UINT flags, LPCVOID item1, LPCVOID) {
  ShellChangeRecord record{event_id, flags, {}};
  // Only the low byte names the item type, so SHCNF_PATHW | SHCNF_FLUSH (0x1005) still stores the
  // path; item2 is never read.
  if ((flags & 0xFF) == SHCNF_PATHW && item1) {
    record.path = static_cast<const char16_t*>(item1);
  }
  std::lock_guard<std::mutex> hold(JournalLock());
  Journal().push_back(record);
}

std::vector<ShellChangeRecord> ShellChangeJournal() {
  std::lock_guard<std::mutex> hold(JournalLock());
  return Journal();
}

void ClearShellChangeJournal() {
  std::lock_guard<std::mutex> hold(JournalLock());
  Journal().clear();
}

}  // namespace win32
