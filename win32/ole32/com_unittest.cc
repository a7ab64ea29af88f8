/*
 * Exercises the per-thread COM apartment: initialisation counts and mode clashes, the main and
 * implicit multithreaded apartments, and initialise spies, along with the runtime string, BSTR and
 * VARIANT helpers. Each apartment test runs its body on a new std::thread, since apartment state
 * belongs to the thread and a fresh thread starts outside any apartment. ApartmentType folds a
 * failed query into APTTYPE_CURRENT, which the tests read as "not in an apartment".
 */
#include "win32/combase/winrt.h"
#include "win32/ole32/com.h"
#include "win32/oleaut32/bstr.h"

#include <thread>

#include <gtest/gtest.h>

#include "win32/errors.h"

namespace win32 {
namespace {

APTTYPE ApartmentType() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? type
                                                          : APTTYPE_CURRENT;
}

TEST(ComTest, ApartmentModesAndCounts) {
  std::thread([] {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    // DISABLE_OLE1DDE rides along with the apartment-threaded bit, so a repeat of the same flags
    // still counts as the same mode and gets S_FALSE.
    const DWORD sta = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;
    EXPECT_EQ(CoInitializeEx(nullptr, sta), S_OK);
    EXPECT_EQ(ApartmentType(), APTTYPE_MAINSTA);  // the process's first STA
    EXPECT_EQ(CoInitializeEx(nullptr, sta), S_FALSE);
    // The mode clash is refused and not counted, so only two CoUninitialize calls follow, one for
    // the S_OK and one for the S_FALSE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED),
              RPC_E_CHANGED_MODE);
    CoUninitialize();  // balances the S_FALSE
    EXPECT_EQ(ApartmentType(), APTTYPE_MAINSTA);
    CoUninitialize();
    EXPECT_EQ(ApartmentType(), APTTYPE_CURRENT);
    // A second thread's STA is not the main one.
    EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
    // The outer thread holds a single-threaded apartment through RoInitialize while this inner
    // thread makes its own, and the inner one reports plain APTTYPE_STA.
    std::thread([] {
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      EXPECT_EQ(ApartmentType(), APTTYPE_STA);
      CoUninitialize();
    }).join();
    RoUninitialize();
  }).join();
}

TEST(ComTest, ThreadsJoinTheMultithreadedApartmentImplicitly) {
  std::thread([] {
    // This puts the outer thread in the multithreaded apartment, so asking for a single-threaded
    // one on the same thread is a mode clash.
    ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED),
              RPC_E_CHANGED_MODE);
    // This thread never initialises, yet while the outer thread's apartment lives it reports the
    // MTA with the implicit qualifier.
    std::thread([] {
      APTTYPE type;
      APTTYPEQUALIFIER qualifier;
      ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
      EXPECT_EQ(type, APTTYPE_MTA);
      EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
    }).join();
    RoUninitialize();
  }).join();
}

// Keeps the apartment alive across an unbalanced uninitialisation, the way
// the program's spy does.
class KeepAliveSpy : public IInitializeSpy {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IInitializeSpy)) {
      AddRef();
      *object = static_cast<IInitializeSpy*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT PreInitialize(DWORD, DWORD) override { return S_OK; }
  HRESULT PostInitialize(HRESULT result, DWORD, DWORD count) override {
    last_count = count;
    return result;
  }
  // On the uninitialisation that would end the apartment (count 1), this initialises once more, so
  // the count goes from 1 to 2 and the pending uninitialisation brings it back to 1. That inner
  // call also reaches PostInitialize with 2, which PostUninitialize then overwrites with 1.
  HRESULT PreUninitialize(DWORD count) override {
    if (count == 1) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return S_OK;
  }
  HRESULT PostUninitialize(DWORD count) override {
    last_count = count;
    return S_OK;
  }

  // Starts at 1 for the stack owner; Release never deletes, and the test reads this to see
  // registration add a reference and revocation drop it.
  ULONG refs = 1;
  DWORD last_count = 0;
};

TEST(ComTest, InitializeSpiesSeeEveryChange) {
  std::thread([] {
    KeepAliveSpy spy;
    ULARGE_INTEGER cookie;
    ASSERT_EQ(CoRegisterInitializeSpy(&spy, &cookie), S_OK);
    EXPECT_EQ(spy.refs, 2u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(spy.last_count, 1u);
    CoUninitialize();  // the spy re-initialises first
    // 1, not 0: the spy's re-initialisation kept the apartment, which is still the process's main
    // STA.
    EXPECT_EQ(spy.last_count, 1u);
    EXPECT_EQ(ApartmentType(), APTTYPE_MAINSTA);
    // Revoking drops the registration's reference, and the cookie is then unknown, so a second
    // revoke is E_INVALIDARG.
    EXPECT_EQ(CoRevokeInitializeSpy(cookie), S_OK);
    EXPECT_EQ(spy.refs, 1u);
    EXPECT_EQ(CoRevokeInitializeSpy(cookie), E_INVALIDARG);
    // With no spy left, this balances the spy's own CoInitializeEx and ends the apartment.
    CoUninitialize();
    EXPECT_EQ(ApartmentType(), APTTYPE_CURRENT);
  }).join();
}

TEST(ComTest, RuntimeStrings) {
  HSTRING string = nullptr;
  ASSERT_EQ(WindowsCreateString(u"abc", 3, &string), S_OK);
  UINT32 length = 0;
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(string, &length)), u"abc");
  EXPECT_EQ(length, 3u);
  WindowsDeleteString(string);

  HSTRING_HEADER header;
  const char16_t text[] = u"reference";
  ASSERT_EQ(WindowsCreateStringReference(text, 9, &header, &string), S_OK);
  EXPECT_EQ(WindowsGetStringRawBuffer(string, nullptr), text);  // not copied
  EXPECT_EQ(WindowsGetStringLen(string), 9u);
  EXPECT_EQ(WindowsDeleteString(string), S_OK);  // nothing to free
  // The text must end where the length says.
  EXPECT_EQ(WindowsCreateStringReference(text, 4, &header, &string),
            E_INVALIDARG);

  // The empty string is null and reads as "".
  ASSERT_EQ(WindowsCreateStringReference(nullptr, 0, &header, &string), S_OK);
  EXPECT_EQ(string, nullptr);
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(nullptr, &length)), u"");
  EXPECT_EQ(length, 0u);
  IInspectable* instance = nullptr;
  // The null, empty class name names no registered class.
  EXPECT_EQ(RoActivateInstance(string, &instance), REGDB_E_CLASSNOTREG);
}

TEST(ComTest, BstrAndVariant) {
  BSTR empty = SysAllocStringLen(u"", 0);
  ASSERT_NE(empty, nullptr);  // empty, not null
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
  // Null text gives no string at all, unlike SysAllocStringLen with length 0 above.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_BSTR;
  variant.bstrVal = SysAllocString(u"value");
  EXPECT_EQ(SysStringLen(variant.bstrVal), 5u);
  // The BSTR the variant owns is freed and the variant is left VT_EMPTY.
  EXPECT_EQ(VariantClear(&variant), S_OK);
  EXPECT_EQ(variant.vt, VT_EMPTY);
}

}  // namespace
}  // namespace win32
