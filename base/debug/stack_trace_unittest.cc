#include "base/debug/stack_trace.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/debug/allocation_sampler_mute_scope.h"

namespace base::debug {
namespace {

TEST(StackTraceTest, CapturesAndPrintsUnresolvedFrames) {
  StackTrace trace;
  size_t count = 0;
  const void* const* addresses = trace.Addresses(&count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, StackTrace::kMaxTraces);

  const std::string text = trace.ToString();
  EXPECT_EQ(text.rfind("Symbols not available. Dumping unresolved "
                       "backtrace:\n\t(No symbol) [",
                       0),
            0u);
  std::ostringstream first_frame;
  first_frame << "\t(No symbol) [" << addresses[0] << "]\n";
  EXPECT_NE(text.find(first_frame.str()), std::string::npos);
}

TEST(StackTraceTest, CaptureCanBeSwitchedOff) {
  StackTrace::SetCaptureEnabledForProcess(false);
  StackTrace trace;
  StackTrace::SetCaptureEnabledForProcess(true);
  EXPECT_EQ(trace.count(), 0u);
  // An empty trace prints nothing, not even the header.
  EXPECT_EQ(trace.ToString(), "");
}

TEST(AllocationSamplerMuteScopeTest, NestedScopesLowerAndRestoreOnce) {
  const int64_t start = AllocationSamplerMuteScope::GetSamplingCounterForTesting();
  {
    AllocationSamplerMuteScope outer;
    const int64_t muted =
        AllocationSamplerMuteScope::GetSamplingCounterForTesting();
    EXPECT_EQ(muted, start - 0x20000000);
    {
      AllocationSamplerMuteScope inner;
      EXPECT_EQ(AllocationSamplerMuteScope::GetSamplingCounterForTesting(),
                muted);
    }
    EXPECT_EQ(AllocationSamplerMuteScope::GetSamplingCounterForTesting(),
              muted);
  }
  EXPECT_EQ(AllocationSamplerMuteScope::GetSamplingCounterForTesting(), start);
}

}  // namespace
}  // namespace base::debug
