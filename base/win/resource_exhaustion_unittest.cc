/*
 * Tests that OnResourceExhausted goes to an installed handler and returns, and that once the
 * handler is removed it writes the FATAL line and stops the process.
 */
#include "base/win/resource_exhaustion.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace base::win {
namespace {

int g_calls = 0;
void CountCall() { ++g_calls; }

TEST(ResourceExhaustionTest, AnInstalledHandlerTakesItAndReturns) {
  g_calls = 0;
  SetOnResourceExhaustedFunction(&CountCall);
  OnResourceExhausted();
  OnResourceExhausted();
  EXPECT_EQ(g_calls, 2);
  // The handler is process-wide, so it is cleared here to give later tests in the same process the
  // default stop.
  SetOnResourceExhaustedFunction(nullptr);
}

TEST(ResourceExhaustionDeathTest, WithoutAHandlerItNeverReturns) {
  EXPECT_EXIT(
      {
        SetOnResourceExhaustedFunction(&CountCall);
        SetOnResourceExhaustedFunction(nullptr);
        OnResourceExhausted();
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL:base/win/resource_exhaustion\\.cc:28\\] System resource "
      "exhausted\\.");
}

}  // namespace
}  // namespace base::win
