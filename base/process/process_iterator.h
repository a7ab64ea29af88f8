// Walking the machine's running processes, optionally only those of one
// executable name and those a filter accepts.
#ifndef BASE_PROCESS_PROCESS_ITERATOR_H_
#define BASE_PROCESS_PROCESS_ITERATOR_H_

#include <string>

#include "base/files/file_path.h"
#include "win32/kernel32/toolhelp.h"
#include "win32/types.h"

namespace base {

using ProcessEntry = win32::PROCESSENTRY32W;

// Decides whether a process counts for a walk.
class ProcessFilter {
 public:
  virtual bool Includes(const ProcessEntry& entry) const = 0;

 protected:
  virtual ~ProcessFilter() = default;
};

// The processes running when the iterator was built; |filter| (may be null,
// must outlive the iterator) restricts them.
class ProcessIterator {
 public:
  explicit ProcessIterator(const ProcessFilter* filter);
  ProcessIterator(const ProcessIterator&) = delete;
  ProcessIterator& operator=(const ProcessIterator&) = delete;
  virtual ~ProcessIterator();

  // The next entry that counts; null when the snapshot is exhausted or
  // cannot be read. Valid until the next call.
  const ProcessEntry* NextProcessEntry();

 protected:
  virtual bool IncludeEntry();
  const ProcessEntry& entry() const { return entry_; }

 private:
  bool CheckForNextProcess();

  win32::HANDLE snapshot_;
  bool started_iteration_ = false;
  ProcessEntry entry_;
  const ProcessFilter* const filter_;
};

// The processes whose executable file name is |executable_name| (compared
// as paths are, without case).
class NamedProcessIterator : public ProcessIterator {
 public:
  NamedProcessIterator(const FilePath::StringType& executable_name,
                       const ProcessFilter* filter);
  ~NamedProcessIterator() override;

 protected:
  bool IncludeEntry() override;

 private:
  const FilePath::StringType executable_name_;
};

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_ITERATOR_H_
