/*
 * Builds process snapshots from the process table. CreateToolhelp32Snapshot copies every running
 * process into a PROCESSENTRY32W and stores the list in a Snapshot handle object. Process32FirstW
 * and Process32NextW walk the list through a cursor guarded by the object's mutex: First resets
 * the cursor to 0, and Next goes on from where the last read stopped. Both fail with
 * ERROR_NO_MORE_FILES past the end.
 */
#include "win32/kernel32/toolhelp.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/process_table.h"

namespace win32 {

namespace {

class Snapshot : public KernelObject {
 public:
  explicit Snapshot(std::vector<PROCESSENTRY32W> entries)
      : entries_(std::move(entries)) {}
  ObjectType type() const override { return ObjectType::kOther; }

  BOOL Read(bool first, PROCESSENTRY32W* entry) {
    // The caller must set dwSize; it is checked before the lock is taken.
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (first) next_ = 0;
    if (next_ >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    *entry = entries_[next_++];
    return TRUE;
  }

 private:
  std::mutex lock_;
  const std::vector<PROCESSENTRY32W> entries_;
  size_t next_ = 0;
};

BOOL Read(HANDLE snapshot, bool first, PROCESSENTRY32W* entry) {
  std::shared_ptr<KernelObject> object = LookupHandle(snapshot);
  // A handle to any other kind of object fails with ERROR_INVALID_HANDLE, as does one that
  // LookupHandle does not find.
  auto* reader = dynamic_cast<Snapshot*>(object.get());
  if (!reader) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return reader->Read(first, entry);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
  (void)pid;
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<PROCESSENTRY32W> entries;
  for (const process_table::ProcessInfo& info : process_table::Snapshot()) {
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    entry.th32ProcessID = info.pid;
    // The table gives no thread count or priority, so each entry reports one thread and base
    // priority 8.
    entry.cntThreads = 1;
    entry.th32ParentProcessID = info.parent_pid;
    entry.pcPriClassBase = 8;
    // Keeps what follows the last backslash or slash; for example, u"C:\\bin\\app.exe" gives
    // u"app.exe".
    const size_t slash = info.image_path.find_last_of(u"\\/");
    const std::u16string name = slash == std::u16string::npos
                                    ? info.image_path
                                    : info.image_path.substr(slash + 1);
    // Cut to MAX_PATH - 1 characters, leaving room for the terminator.
    const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), length, entry.szExeFile);
    entry.szExeFile[length] = 0;
    entries.push_back(entry);
  }
  return InsertHandle(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Read(snapshot, true, entry);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Read(snapshot, false, entry);
}

}  // namespace win32
