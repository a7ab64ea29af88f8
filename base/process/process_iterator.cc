/*
 * Walks a process snapshot taken at construction, one entry at a time, and skips each entry that
 * IncludeEntry rejects. The named subclass checks the executable name first and only then asks the
 * base filter.
 */
#include "base/process/process_iterator.h"

#include <cstring>

#include "win32/kernel32/handles.h"

namespace base {

ProcessIterator::ProcessIterator(const ProcessFilter* filter)
    : snapshot_(win32::CreateToolhelp32Snapshot(win32::TH32CS_SNAPPROCESS, 0)),
      filter_(filter) {
  std::memset(&entry_, 0, sizeof(entry_));
}

ProcessIterator::~ProcessIterator() {
  // The snapshot is not a handle the verifier tracks.
  win32::CloseHandle(snapshot_);
}

const ProcessEntry* ProcessIterator::NextProcessEntry() {
  bool result = false;
  // Loops past rejected entries and stops at the first accepted one or when the snapshot has no
  // more.
  do {
    result = CheckForNextProcess();
  } while (result && !IncludeEntry());
  return result ? &entry_ : nullptr;
}

bool ProcessIterator::IncludeEntry() {
  return !filter_ || filter_->Includes(entry_);
}

bool ProcessIterator::CheckForNextProcess() {
  // The entry is cleared and dwSize is set again before every read, because the snapshot calls
  // require dwSize.
  std::memset(&entry_, 0, sizeof(entry_));
  entry_.dwSize = sizeof(entry_);
  // The first read must use Process32FirstW; every later read continues with Process32NextW.
  if (!started_iteration_) {
    started_iteration_ = true;
    return win32::Process32FirstW(snapshot_, &entry_);
  }
  return win32::Process32NextW(snapshot_, &entry_);
}

NamedProcessIterator::NamedProcessIterator(
    const FilePath::StringType& executable_name, const ProcessFilter* filter)
    : ProcessIterator(filter), executable_name_(executable_name) {}

NamedProcessIterator::~NamedProcessIterator() = default;

bool NamedProcessIterator::IncludeEntry() {
  // The name is compared before the filter runs, so the filter only sees entries whose executable
  // name already matches.
  return FilePath::CompareIgnoreCase(executable_name_, entry().szExeFile) ==
             0 &&
         ProcessIterator::IncludeEntry();
}

}  // namespace base
