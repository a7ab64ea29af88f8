#include "win32/kernel32/stack_capture.h"

#include <execinfo.h>

#include <algorithm>

namespace win32 {

WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture,
                              void** back_trace, DWORD* back_trace_hash) {
  if (back_trace_hash) *back_trace_hash = 0;
  constexpr int kMaxFrames = 512;
  void* frames[kMaxFrames];
  const int captured = backtrace(frames, kMaxFrames);
  // The capture starts at the caller's frame: this function's own, and any
  // that a wrapper of backtrace() adds (a sanitizer's run time does), are
  // dropped by finding the caller's return address.
  void* const caller = __builtin_return_address(0);
  int own = 0;
  while (own < captured && frames[own] != caller) ++own;
  if (own == captured) own = 1;
  const int first = own + static_cast<int>(frames_to_skip);
  if (captured <= first) return 0;
  const int count =
      std::min<int>(captured - first, static_cast<int>(frames_to_capture));
  std::copy(frames + first, frames + first + count, back_trace);
  return static_cast<WORD>(count);
}

}  // namespace win32
