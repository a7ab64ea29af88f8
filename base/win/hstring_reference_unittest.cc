/*
 * Checks that HStringReference hands back the caller's own buffer and length without creating a
 * string, and that null or empty text gives a null handle.
 */
#include "base/win/hstring_reference.h"

#include <gtest/gtest.h>

namespace base::win {
namespace {

TEST(HStringReferenceTest, RefersToTheCallersText) {
  const size_t live = win32::LiveHStringCountForTesting();
  static const char16_t kText[] = u"9NRZT3Q9R3DL";
  HStringReference reference(kText);
  win32::UINT32 length = 0;
  EXPECT_EQ(win32::WindowsGetStringRawBuffer(reference.Get(), &length), kText);
  // 12 UTF-16 units, without the terminator.
  EXPECT_EQ(length, 12u);
  // Nothing was copied or allocated.
  EXPECT_EQ(win32::LiveHStringCountForTesting(), live);

  for (const char16_t* empty : {static_cast<const char16_t*>(nullptr), u""}) {
    HStringReference none(empty);
    EXPECT_EQ(none.Get(), nullptr);
  }
}

}  // namespace
}  // namespace base::win
