// Saves the thread's run-time error number and Win32 last error, clears
// both, and restores them when the scope ends, so that work done inside
// (logging, blocking-scope notifications) leaves the caller's error codes as
// they were.
#ifndef BASE_SCOPED_CLEAR_LAST_ERROR_H_
#define BASE_SCOPED_CLEAR_LAST_ERROR_H_

#include <cstdint>

namespace base {

class ScopedClearLastError {
 public:
  ScopedClearLastError();
  ScopedClearLastError(const ScopedClearLastError&) = delete;
  ScopedClearLastError& operator=(const ScopedClearLastError&) = delete;
  ~ScopedClearLastError();

 private:
  const int last_errno_;
  const uint32_t last_system_error_;
};

}  // namespace base

#endif  // BASE_SCOPED_CLEAR_LAST_ERROR_H_
