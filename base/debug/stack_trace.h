// The return addresses of the calling thread's stack, captured at
// construction, and their printout.
#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <ostream>
#include <string>

namespace base::debug {

class StackTrace {
 public:
  static constexpr size_t kMaxTraces = 250;

  // Captures the current stack, unless capture is switched off for the
  // process, in which case the trace holds no frames.
  StackTrace();

  // Switches capture on (the default) or off for the whole process.
  static void SetCaptureEnabledForProcess(bool enabled);

  const void* const* Addresses(size_t* count) const {
    *count = count_;
    return trace_;
  }
  size_t count() const { return count_; }

  // One line per frame; nothing at all for an empty trace.
  void Print(std::ostream& out) const;
  std::string ToString() const;

 private:
  const void* trace_[kMaxTraces];
  size_t count_ = 0;
};

// Writes the frames, each line starting with `prefix`. Symbols are not
// available, so every frame reads "(No symbol) [address]".
void WriteSymbolizedTrace(const void* const* trace, size_t count,
                          std::ostream& out, const char* prefix);

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
