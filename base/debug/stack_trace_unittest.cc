#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/debug/allocation_sampler_mute_scope.h"
#include "base/debug/stack_trace.h"
#include "win32/kernel32/module.h"

namespace base::debug {
namespace {

[[gnu::noinline]] std::string KnownFunctionForStackTrace() {
  StackTrace trace;
  std::string text = trace.ToString();
  // Keeps the call from becoming a tail call.
  asm volatile("" ::: "memory");
  return text;
}

int g_plain_data = 0;

// Symbols stay unavailable while this lives.
class ScopedNoSymbolLibrary {
 public:
  ScopedNoSymbolLibrary() {
    win32::SetModuleHiddenForTesting(u"dbghelp.dll", true);
    ResetSymbolHandlerForTesting();
  }
  ~ScopedNoSymbolLibrary() {
    win32::SetModuleHiddenForTesting(u"dbghelp.dll", false);
    ResetSymbolHandlerForTesting();
  }
};

TEST(StackTraceTest, TraceOfAKnownFunctionNamesIt) {
  const std::string text = KnownFunctionForStackTrace();
  EXPECT_EQ(text.find("Symbols not available"), std::string::npos);
  // Some compilers add an ABI tag to the name of a function that returns a
  // string ("KnownFunctionForStackTrace[abi:cxx11]()").
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "\tbase_unittests!base::debug::\\(anonymous "
                        "namespace\\)::KnownFunctionForStackTrace(\\[abi:"
                        "[a-z0-9]+\\])?\\(\\) \\[0x"));
}

TEST(StackTraceTest, AddressOutsideCodeNamesOnlyItsModule) {
  const void* frames[] = {&g_plain_data};
  std::ostringstream out;
  WriteSymbolizedTrace(frames, 1, out, ">");
  std::ostringstream expected;
  expected << ">\tbase_unittests!(No symbol) [" << frames[0] << "]\n";
  EXPECT_EQ(out.str(), expected.str());
}

TEST(StackTraceTest, WithoutTheSymbolLibraryFramesAreUnresolved) {
  ScopedNoSymbolLibrary no_symbols;
  StackTrace trace;
  size_t count = 0;
  const void* const* addresses = trace.Addresses(&count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, StackTrace::kMaxTraces);

  std::ostringstream expected;
  expected << "Symbols not available. Dumping unresolved backtrace:\n";
  for (size_t i = 0; i < count; ++i)
    expected << "\t(No symbol) [" << addresses[i] << "]\n";
  EXPECT_EQ(trace.ToString(), expected.str());
  EXPECT_FALSE(IsSymbolHandlerInitialized(InitializeSymbolHandler()));
}

TEST(StackTraceTest, HandlerStartsAgainOverALeftoverStart) {
  // The library is still started by the handler built before; building a
  // new one has to clean that up and start again.
  EXPECT_TRUE(IsSymbolHandlerInitialized(InitializeSymbolHandler()));
  ResetSymbolHandlerForTesting();
  EXPECT_TRUE(IsSymbolHandlerInitialized(InitializeSymbolHandler()));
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
  const int64_t start =
      AllocationSamplerMuteScope::GetSamplingCounterForTesting();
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
