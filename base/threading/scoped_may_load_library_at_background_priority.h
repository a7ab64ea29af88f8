// Wraps work that may take the platform's loader lock (loading a library,
// launching a process, copying files): a background or utility thread runs
// at normal priority meanwhile, so that it does not hold the lock for long.
#ifndef BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
#define BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_

#include <atomic>
#include <optional>

#include "base/location.h"
#include "base/threading/scoped_thread_type_boost.h"

namespace base {

class [[nodiscard]] ScopedMayLoadLibraryAtBackgroundPriority {
 public:
  // |already_loaded|, when given, is a per-call-site flag: once a scope
  // with it has ended, later scopes with it do not boost.
  ScopedMayLoadLibraryAtBackgroundPriority(const Location& from_here,
                                           std::atomic_bool* already_loaded);
  ScopedMayLoadLibraryAtBackgroundPriority(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ScopedMayLoadLibraryAtBackgroundPriority& operator=(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ~ScopedMayLoadLibraryAtBackgroundPriority();

 private:
  std::atomic_bool* const already_loaded_;
  std::optional<ScopedThreadTypeBoost> boost_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
