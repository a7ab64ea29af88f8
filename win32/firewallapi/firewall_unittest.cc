/*
 * Tests the firewall objects through CoCreateInstance the way a client would: round-tripping every
 * rule field through the store, renaming and removing stored rules by name without case, refusing
 * changes to non-administrators, and reading profile settings with and without registry values.
 * The FirewallTest fixture creates a policy object and its rule collection in SetUp and releases
 * both and clears injected faults in TearDown. Helpers make standalone rules, add them, and list
 * stored names through the enumerator.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/firewallapi/firewall.h"
#include "win32/machine/fault_injection.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

// The same policy key the code under test reads, written directly by the profile test.
constexpr char16_t kPolicyKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy";

// An owned BSTR.
class Bstr {
 public:
  explicit Bstr(const char16_t* text) : value_(SysAllocString(text)) {}
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }
  BSTR get() const { return value_; }
  BSTR* receive() { return &value_; }
  std::u16string text() const {
    // A null BSTR reads as "(null)", so an unset field is told apart from an empty one in
    // comparisons.
    return value_ ? std::u16string(value_, SysStringLen(value_)) : u"(null)";
  }

 private:
  BSTR value_ = nullptr;
};

class FirewallTest : public test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_ALL,
                                     IID_INetFwPolicy2,
                                     reinterpret_cast<void**>(&policy_)));
    ASSERT_EQ(S_OK, policy_->get_Rules(&rules_));
  }
  void TearDown() override {
    rules_->Release();
    policy_->Release();
    fault::ClearAll();
  }

  // Makes a standalone rule with a name and, when |app| is given, an application; the caller
  // releases it.
  static INetFwRule* NewRule(const char16_t* name, const char16_t* app) {
    INetFwRule* rule = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_ALL,
                                     IID_INetFwRule,
                                     reinterpret_cast<void**>(&rule)));
    Bstr name_text(name);
    rule->put_Name(name_text.get());
    if (app) {
      Bstr app_text(app);
      rule->put_ApplicationName(app_text.get());
    }
    return rule;
  }

  // Add stores a copy, so the standalone rule is released right after.
  HRESULT AddRule(const char16_t* name, const char16_t* app) {
    INetFwRule* rule = NewRule(name, app);
    const HRESULT hr = rules_->Add(rule);
    rule->Release();
    return hr;
  }

  // The names of the stored rules, in order, read through the enumerator.
  std::vector<std::u16string> StoredNames() {
    std::vector<std::u16string> names;
    IUnknown* unknown = nullptr;
    EXPECT_EQ(S_OK, rules_->get__NewEnum(&unknown));
    IEnumVARIANT* items = nullptr;
    EXPECT_EQ(S_OK, unknown->QueryInterface(IID_IEnumVARIANT,
                                            reinterpret_cast<void**>(&items)));
    unknown->Release();
    VARIANT item;
    ULONG fetched = 0;
    // Requests one item at a time; the loop ends on S_FALSE when the snapshot is used up.
    while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) {
      EXPECT_EQ(VT_DISPATCH, item.vt);
      INetFwRule* rule = nullptr;
      EXPECT_EQ(S_OK, item.pdispVal->QueryInterface(
                          IID_INetFwRule, reinterpret_cast<void**>(&rule)));
      Bstr name;
      rule->get_Name(name.receive());
      names.push_back(name.text());
      rule->Release();
      // Releases the dispatch pointer the enumerator put in the VARIANT.
      VariantClear(&item);
    }
    items->Release();
    return names;
  }

  // Every test starts as an elevated administrator; tests that need other rights change them in an
  // inner scope.
  test::ScopedTokenSettings administrator_{test::AdministratorSettings(true)};
  INetFwPolicy2* policy_ = nullptr;
  INetFwRules* rules_ = nullptr;
};

TEST_F(FirewallTest, AddedRulesKeepEveryField) {
  // The name holds both "|" and "\", so reading it back exercises the escaping in the stored text.
  INetFwRule* rule = NewRule(u"Name | with \\ bars", u"C:\\App\\app.exe");
  Bstr description(u"desc"), ports(u"5353"), group(u"Group");
  rule->put_Description(description.get());
  rule->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
  rule->put_Direction(NET_FW_RULE_DIR_IN);
  rule->put_Enabled(VARIANT_TRUE);
  rule->put_LocalPorts(ports.get());
  rule->put_Grouping(group.get());
  rule->put_Profiles(NET_FW_PROFILE2_PUBLIC | NET_FW_PROFILE2_PRIVATE);
  rule->put_Action(NET_FW_ACTION_BLOCK);
  ASSERT_EQ(S_OK, rules_->Add(rule));
  rule->Release();

  INetFwRule* stored = nullptr;
  // Different case from the stored name, so Item must match without case.
  Bstr name(u"name | WITH \\ bars");
  ASSERT_EQ(S_OK, rules_->Item(name.get(), &stored));
  Bstr text[5];
  stored->get_Name(text[0].receive());
  stored->get_Description(text[1].receive());
  stored->get_ApplicationName(text[2].receive());
  stored->get_LocalPorts(text[3].receive());
  stored->get_Grouping(text[4].receive());
  EXPECT_EQ(u"Name | with \\ bars", text[0].text());
  EXPECT_EQ(u"desc", text[1].text());
  EXPECT_EQ(u"C:\\App\\app.exe", text[2].text());
  EXPECT_EQ(u"5353", text[3].text());
  EXPECT_EQ(u"Group", text[4].text());
  LONG protocol = 0, profiles = 0;
  NET_FW_RULE_DIRECTION direction{};
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_ACTION action{};
  stored->get_Protocol(&protocol);
  stored->get_Direction(&direction);
  stored->get_Enabled(&enabled);
  stored->get_Profiles(&profiles);
  stored->get_Action(&action);
  EXPECT_EQ(NET_FW_IP_PROTOCOL_UDP, protocol);
  EXPECT_EQ(NET_FW_RULE_DIR_IN, direction);
  EXPECT_EQ(VARIANT_TRUE, enabled);
  EXPECT_EQ(NET_FW_PROFILE2_PUBLIC | NET_FW_PROFILE2_PRIVATE, profiles);
  EXPECT_EQ(NET_FW_ACTION_BLOCK, action);
  stored->Release();
}

TEST_F(FirewallTest, StoredRulesAreRenamedAndRemovedByName) {
  ASSERT_EQ(S_OK, AddRule(u"one", u"C:\\a.exe"));
  ASSERT_EQ(S_OK, AddRule(u"two", nullptr));
  // Same name as "one" in a different case; both are kept, and the listing shows store order.
  ASSERT_EQ(S_OK, AddRule(u"ONE", u"C:\\b.exe"));
  EXPECT_EQ((std::vector<std::u16string>{u"one", u"two", u"ONE"}),
            StoredNames());

  // A rule without an application reads as a null name.
  INetFwRule* two = nullptr;
  Bstr two_name(u"two");
  ASSERT_EQ(S_OK, rules_->Item(two_name.get(), &two));
  Bstr app;
  EXPECT_EQ(S_OK, two->get_ApplicationName(app.receive()));
  EXPECT_EQ(nullptr, app.get());
  // Renaming a stored rule renames it in the store.
  Bstr renamed(u"three");
  // Succeeds because the rule came from Item and the test is an administrator; the listing below
  // shows "three".
  EXPECT_EQ(S_OK, two->put_Name(renamed.get()));
  two->Release();

  Bstr one(u"One");
  // Removes both "one" and "ONE", leaving only the renamed rule.
  EXPECT_EQ(S_OK, rules_->Remove(one.get()));
  EXPECT_EQ(S_OK, rules_->Remove(one.get()));  // None left: still fine.
  EXPECT_EQ((std::vector<std::u16string>{u"three"}), StoredNames());
  LONG count = 0;
  EXPECT_EQ(S_OK, rules_->get_Count(&count));
  EXPECT_EQ(1, count);
  INetFwRule* missing = nullptr;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            rules_->Item(one.get(), &missing));
}

TEST_F(FirewallTest, OnlyAdministratorsChangeTheRules) {
  ASSERT_EQ(S_OK, AddRule(u"kept", u"C:\\a.exe"));
  INetFwRule* stored = nullptr;
  Bstr kept(u"kept");
  ASSERT_EQ(S_OK, rules_->Item(kept.get(), &stored));
  {
    // The same administrator, not elevated; then a standard user.
    TokenSettings standard_user = test::AdministratorSettings(false);
    standard_user.administrator = false;
    for (const TokenSettings& settings :
         {test::AdministratorSettings(false), standard_user}) {
      test::ScopedTokenSettings user(settings);
      EXPECT_EQ(E_ACCESSDENIED, AddRule(u"new", u"C:\\a.exe"));
      EXPECT_EQ(E_ACCESSDENIED, rules_->Remove(kept.get()));
      Bstr other(u"other");
      // A stored rule fetched while elevated is still refused a change once rights drop, since
      // each setter checks the current token.
      EXPECT_EQ(E_ACCESSDENIED, stored->put_Name(other.get()));
      EXPECT_EQ(E_ACCESSDENIED, policy_->put_FirewallEnabled(
                                    NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE));
      // Reading needs nothing.
      EXPECT_EQ((std::vector<std::u16string>{u"kept"}), StoredNames());
    }
  }
  stored->Release();
  // E_ACCESSDENIED is HRESULT_FROM_WIN32 of error 5, as the header states.
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), E_ACCESSDENIED);
}

TEST_F(FirewallTest, ProfilesComeFromTheMachine) {
  // With no policy values stored, the defaults show: the private profile is current and every
  // profile's firewall is on.
  LONG current = 0;
  ASSERT_EQ(S_OK, policy_->get_CurrentProfileTypes(&current));
  EXPECT_EQ(NET_FW_PROFILE2_PRIVATE, current);
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ASSERT_EQ(S_OK,
            policy_->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled));
  EXPECT_EQ(VARIANT_TRUE, enabled);

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr));
  // Two bits together, 0x5, to show the value is returned as stored and not reduced to one
  // profile.
  const DWORD both = NET_FW_PROFILE2_PUBLIC | NET_FW_PROFILE2_DOMAIN;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, u"CurrentProfileTypes", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&both), sizeof(both)));
  RegCloseKey(key);
  ASSERT_EQ(S_OK, policy_->put_FirewallEnabled(NET_FW_PROFILE2_PUBLIC,
                                               VARIANT_FALSE));
  ASSERT_EQ(S_OK, policy_->get_CurrentProfileTypes(&current));
  EXPECT_EQ(static_cast<LONG>(both), current);
  ASSERT_EQ(S_OK,
            policy_->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled));
  EXPECT_EQ(VARIANT_FALSE, enabled);
  // NET_FW_PROFILE2_ALL is not a single profile bit, so there is no subkey for it.
  EXPECT_EQ(E_INVALIDARG,
            policy_->get_FirewallEnabled(NET_FW_PROFILE2_ALL, &enabled));

  // An injected fault is returned in place of the registry read even though the value is present.
  fault::Inject("INetFwPolicy2::get_CurrentProfileTypes", ERROR_GEN_FAILURE);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
            policy_->get_CurrentProfileTypes(&current));
}

}  // namespace
}  // namespace win32
