/*
 * Checks that ScopedVariant frees the BSTR or interface it holds and leaves alone what it has
 * released.
 */
#include "base/win/scoped_variant.h"

#include <gtest/gtest.h>

#include <string_view>

#include "win32/errors.h"

namespace base::win {
namespace {

// Counts its references, so a test sees the owner let go of it.
class CountedUnknown : public win32::IUnknown {
 public:
  win32::HRESULT QueryInterface(win32::REFIID, void** object) override {
    *object = nullptr;
    return win32::E_NOINTERFACE;
  }
  win32::ULONG AddRef() override { return ++references; }
  win32::ULONG Release() override { return --references; }
  // Starts at one, the reference the test itself holds.
  win32::ULONG references = 1;
};

TEST(ScopedVariantTest, StartsEmptyAndHoldsACopyOfText) {
  const size_t live = win32::LiveBstrCountForTesting();
  {
    ScopedVariant empty;
    EXPECT_EQ(empty.type(), win32::VT_EMPTY);
    ScopedVariant text(u"value");
    EXPECT_EQ(text.type(), win32::VT_BSTR);
    EXPECT_EQ(std::u16string_view(text.Get().bstrVal), u"value");
    EXPECT_EQ(win32::LiveBstrCountForTesting(), live + 1);
    text.Reset();
    EXPECT_EQ(text.type(), win32::VT_EMPTY);
    // Reset freed the BSTR, so the live count is back at its start.
    EXPECT_EQ(win32::LiveBstrCountForTesting(), live);
    ScopedVariant kept(u"kept");
  }
  // |kept| was freed by its destructor at scope end.
  EXPECT_EQ(win32::LiveBstrCountForTesting(), live);
}

TEST(ScopedVariantTest, FreesWhatItTookOverAndNotWhatItGaveUp) {
  CountedUnknown unknown;
  {
    ScopedVariant owner;
    win32::VARIANT* out = owner.Receive();
    out->vt = win32::VT_UNKNOWN;
    out->punkVal = &unknown;
    // This AddRef stands for the reference the variant now owns, which VariantClear drops.
    unknown.AddRef();
    EXPECT_EQ(unknown.references, 2u);

    win32::VARIANT number;
    win32::VariantInit(&number);
    number.vt = win32::VT_I4;
    number.lVal = 7;
    owner.Reset(number);  // releases the interface
    // Reset cleared the VT_UNKNOWN value before taking the number, releasing that reference: 2
    // becomes 1.
    EXPECT_EQ(unknown.references, 1u);
    EXPECT_EQ(owner.Get().lVal, 7);

    ScopedVariant text(u"given away");
    win32::VARIANT released = text.Release();
    EXPECT_EQ(text.type(), win32::VT_EMPTY);
    ASSERT_EQ(released.vt, win32::VT_BSTR);
    // The released BSTR is now the test's to free.
    win32::VariantClear(&released);
  }
  // The owner's destructor cleared only a VT_I4, so the count stays at one.
  EXPECT_EQ(unknown.references, 1u);
}

}  // namespace
}  // namespace base::win
