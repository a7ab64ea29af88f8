#include "win32/kernel32/stack_capture.h"

#include <execinfo.h>

#include <algorithm>

namespace win32 {

WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture,
                              void** back_trace, DWORD* back_trace_hash) {
  if (back_trace_hash) *back_trace_hash = 0;
  // This function's own frame is skipped too.
  constexpr int kMaxFrames = 512;
  void* frames[kMaxFrames];
  const int captured = backtrace(frames, kMaxFrames);
  const int first = static_cast<int>(frames_to_skip) + 1;
  if (captured <= first) return 0;
  const int count = std::min<int>(captured - first,
                                  static_cast<int>(frames_to_capture));
  std::copy(frames + first, frames + first + count, back_trace);
  return static_cast<WORD>(count);
}

}  // namespace win32
