/*
 * Checks the copy, length and lifetime of ScopedBstr strings against the live BSTR count, the
 * moves of ownership through Reset, Release and Receive, and the refusal of lengths above 32 bits.
 */
#include "base/win/scoped_bstr.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string_view>

namespace base::win {
namespace {

TEST(ScopedBstrTest, CopiesTextAndFreesIt) {
  const size_t live = win32::LiveBstrCountForTesting();
  {
    // Built from the bare array, the view stops at the first null, so only "ab" is copied and the
    // length is 2.
    ScopedBstr text(u"ab\0c");
    EXPECT_EQ(text.Length(), 2u);
    constexpr char16_t kEmbedded[] = u"x\0y";
    ScopedBstr embedded(std::u16string_view(kEmbedded, 3));
    EXPECT_EQ(embedded.Length(), 3u);
    EXPECT_EQ(std::u16string_view(embedded.Get(), 3),
              std::u16string_view(kEmbedded, 3));
    // The copy is terminated one past its length even though the text itself holds a null.
    EXPECT_EQ(embedded.Get()[3], u'\0');
    // Empty text is an empty string, not null.
    ScopedBstr empty(u"");
    ASSERT_NE(empty.Get(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    // Three owners, including the empty one, each hold a live string until the block ends.
    EXPECT_EQ(win32::LiveBstrCountForTesting(), live + 3);
  }
  EXPECT_EQ(win32::LiveBstrCountForTesting(), live);
}

TEST(ScopedBstrTest, ResetReleaseAndReceiveMoveOwnership) {
  const size_t live = win32::LiveBstrCountForTesting();
  ScopedBstr owner;
  EXPECT_EQ(owner.Get(), nullptr);
  EXPECT_EQ(owner.Length(), 0u);
  *owner.Receive() = win32::SysAllocString(u"out");
  EXPECT_EQ(owner.Length(), 3u);
  owner.Reset(win32::SysAllocString(u"next"));  // frees "out"
  EXPECT_EQ(win32::LiveBstrCountForTesting(), live + 1);
  // Reset returns early for the pointer already held, so the string is neither freed nor replaced.
  owner.Reset(owner.Get());  // the same string again is kept
  EXPECT_EQ(owner.Length(), 4u);
  win32::BSTR released = owner.Release();
  EXPECT_EQ(owner.Get(), nullptr);
  EXPECT_EQ(win32::SysStringLen(released), 4u);
  win32::SysFreeString(released);
  EXPECT_EQ(win32::LiveBstrCountForTesting(), live);
}

TEST(ScopedBstrDeathTest, TextBeyondThirtyTwoBitsStops) {
  // Never read: the length is refused first.
  static const char16_t kOne[] = u"x";
  // The CHECK on the size fails before SysAllocStringLen could read past the one-character array.
  EXPECT_EXIT(ScopedBstr(std::u16string_view(kOne, size_t{UINT32_MAX} + 1)),
              testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace base::win
