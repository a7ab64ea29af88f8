/*
 * Tests that stack capture counts and skips frames relative to its direct caller, through a helper
 * that cannot be inlined.
 */
#include "win32/kernel32/stack_capture.h"

#include <gtest/gtest.h>

namespace win32 {
namespace {

__attribute__((noinline)) WORD CaptureFromHere(void** frames, DWORD skip,
                                               DWORD count) {
  WORD captured = RtlCaptureStackBackTrace(skip, count, frames, nullptr);
  // The empty asm with a memory clobber keeps the call from becoming a tail call, so
  // CaptureFromHere keeps its own frame.
  asm volatile("" ::: "memory");
  return captured;
}

TEST(StackCaptureTest, CapturesAndSkipsFrames) {
  void* all[64] = {};
  const WORD full = CaptureFromHere(all, 0, 64);
  ASSERT_GE(full, 3);
  void* skipped[64] = {};
  const WORD fewer = CaptureFromHere(skipped, 1, 64);
  // Skipping one frame drops only the return address into CaptureFromHere, so every later frame
  // moves down by one place.
  EXPECT_EQ(fewer, full - 1);
  // Frames outside this test body are the same for both captures.
  EXPECT_EQ(skipped[1], all[2]);
  void* two[2] = {};
  EXPECT_EQ(CaptureFromHere(two, 0, 2), 2);
  // A skip larger than the stack's depth captures nothing.
  EXPECT_EQ(CaptureFromHere(two, 1000, 2), 0);
}

}  // namespace
}  // namespace win32
