/*
 * Checks that ScopedHString reads and deletes what it owns, and that activating a runtime class
 * that is not registered fails.
 */
#include "base/win/scoped_hstring.h"

#include <gtest/gtest.h>

#include "base/win/hstring_reference.h"
#include "win32/errors.h"

namespace base::win {
namespace {

win32::HSTRING MakeHString(std::u16string_view text) {
  win32::HSTRING hstring = nullptr;
  EXPECT_EQ(win32::WindowsCreateString(
                text.data(), static_cast<win32::UINT32>(text.size()), &hstring),
            win32::S_OK);
  return hstring;
}

TEST(ScopedHStringTest, OwnsItsStringAndReadsIt) {
  const size_t live = win32::LiveHStringCountForTesting();
  {
    ScopedHString owner(MakeHString(u"Windows.Foo"));
    EXPECT_EQ(owner.Get(), u"Windows.Foo");
    ScopedHString empty;
    EXPECT_EQ(empty.Get(), u"");
    owner.Reset(MakeHString(u"second"));  // deletes the first
    // Reset deleted the first string, so only "second" is live beyond the starting count.
    EXPECT_EQ(win32::LiveHStringCountForTesting(), live + 1);
    ScopedHString given(MakeHString(u"given"));
    win32::HSTRING released = given.Release();
    EXPECT_EQ(given.Get(), u"");
    DeleteHString(released);
    // The released string was deleted here rather than by |given|, so the count stays at one
    // extra.
    EXPECT_EQ(win32::LiveHStringCountForTesting(), live + 1);
  }
  // Leaving the scope deletes "second"; |empty| and |given| hold null by then.
  EXPECT_EQ(win32::LiveHStringCountForTesting(), live);
}

TEST(ScopedHStringTest, ActivationOfAnUnregisteredClassFails) {
  HStringReference class_id(u"Windows.Nothing.Here");
  win32::IInspectable* instance = nullptr;
  EXPECT_EQ(ActivateRuntimeInstance(class_id.Get(), &instance),
            win32::REGDB_E_CLASSNOTREG);
  // A failed activation leaves the out pointer null.
  EXPECT_EQ(instance, nullptr);
}

}  // namespace
}  // namespace base::win
