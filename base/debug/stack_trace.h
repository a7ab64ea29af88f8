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

// Writes one line per frame, each starting with `prefix` and a tab:
// "module!function [address+offset]" where symbols are known, else
// "(No symbol) [address]" after the module when that is known. Without a
// working symbol library a header line comes first.
void WriteSymbolizedTrace(const void* const* trace, size_t count,
                          std::ostream& out, const char* prefix);

// The process-wide symbol handler, built on first use: the debug-help
// library loaded and started for this process with the executable's folder
// on its search path.
struct SymbolHandler;
SymbolHandler* InitializeSymbolHandler();
bool IsSymbolHandlerInitialized(const SymbolHandler* handler);

// Steps of building the handler.
bool LoadSymbolLibrary();
bool InitializeSymbolsWithRetry(void* process);

// Forgets the handler (leaking it, as the process would) and the library
// load, so that the next print builds them again.
void ResetSymbolHandlerForTesting();

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
