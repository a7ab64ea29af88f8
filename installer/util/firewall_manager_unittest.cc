/*
 * Tests FirewallManager on a win32::test::MachineTest machine. The tests add rules behind the
 * manager's back and read the store directly through the same firewall COM objects to check the
 * results. The fixture opens its own policy and rule collection in SetUp and runs with an
 * administrator token by default. At TearDown it checks that the live BSTR count is back where it
 * started. Faults are injected into named calls through win32::fault and cleared at each TearDown.
 * The cases cover repeated adding, ownership by path, the traffic check, failed removal,
 * replacement and save/restore under faults, user rights, and a missing policy.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/win/registry.h"
#include "base/win/scoped_bstr.h"
#include "installer/util/firewall_manager.h"
#include "installer/util/install_util.h"
#include "installer/util/localized_strings.h"
#include "installer/util/string_table.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::win::ScopedBstr;

// Every manager here is created with this path. Rules with this path, or with the same path in
// other letters, count as the browser's own.
constexpr char16_t kBrowser[] =
    u"C:\\Program Files\\Quisk\\Application\\lumora.exe";

// What a stored rule says, read through the firewall's own objects.
struct Rule {
  std::u16string name;
  std::u16string description;
  std::u16string application;
  win32::LONG protocol = 0;
  win32::NET_FW_RULE_DIRECTION direction{};
  // Kept as the raw VARIANT_BOOL so a check can require VARIANT_TRUE itself.
  win32::VARIANT_BOOL enabled = 0;
  std::u16string ports;
  std::u16string grouping;
  win32::LONG profiles = 0;
  win32::NET_FW_ACTION action{};

  bool operator==(const Rule&) const = default;
};

// A null BSTR becomes empty text, so unlike FirewallRuleSettings, a Rule cannot tell an unset
// field from an empty one.
std::u16string Text(const ScopedBstr& text) {
  return text.Get() ? std::u16string(text.Get(), text.Length()) : u"";
}

class FirewallManagerTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Taken before anything else, so TearDown covers every BSTR made during the test, whether by
    // the manager or by the fixture.
    live_bstrs_ = win32::LiveBstrCountForTesting();
    ASSERT_EQ(win32::S_OK, win32::CoCreateInstance(win32::CLSID_NetFwPolicy2,
                                                   nullptr, win32::CLSCTX_ALL,
                                                   win32::IID_INetFwPolicy2,
                                                   policy_.ReceiveVoid()));
    ASSERT_EQ(win32::S_OK, policy_->get_Rules(rules_.Receive()));
  }
  void TearDown() override {
    // Clears faults even when an ASSERT ended a test before its own ClearAll.
    win32::fault::ClearAll();
    // Every text the firewall handed out or was given has been freed.
    EXPECT_EQ(live_bstrs_, win32::LiveBstrCountForTesting());
  }

  // Adds a rule directly, as something else on the machine would.
  void AddForeignRule(const char16_t* name, const char16_t* application) {
    ComReference<win32::INetFwRule> rule;
    ASSERT_EQ(win32::S_OK,
              win32::CoCreateInstance(win32::CLSID_NetFwRule, nullptr,
                                      win32::CLSCTX_ALL, win32::IID_INetFwRule,
                                      rule.ReceiveVoid()));
    ScopedBstr name_text(name);
    rule->put_Name(name_text.Get());
    // A null |application| leaves the field unset, which StoredRules reads as empty text; every
    // other field keeps the new rule's defaults.
    if (application) {
      ScopedBstr application_text(application);
      rule->put_ApplicationName(application_text.Get());
    }
    ASSERT_EQ(win32::S_OK, rules_->Add(rule.get()));
  }

  // Stores |rule| as it is, as an earlier install would have.
  void StoreRule(const Rule& rule) {
    ComReference<win32::INetFwRule> stored;
    ASSERT_EQ(win32::S_OK,
              win32::CoCreateInstance(win32::CLSID_NetFwRule, nullptr,
                                      win32::CLSCTX_ALL, win32::IID_INetFwRule,
                                      stored.ReceiveVoid()));
    // Every Rule field is written, grouping and enabled included, so a stored rule can differ from
    // the manager's in any field.
    ScopedBstr texts[5] = {ScopedBstr(rule.name), ScopedBstr(rule.description),
                           ScopedBstr(rule.application), ScopedBstr(rule.ports),
                           ScopedBstr(rule.grouping)};
    stored->put_Name(texts[0].Get());
    stored->put_Description(texts[1].Get());
    stored->put_ApplicationName(texts[2].Get());
    stored->put_LocalPorts(texts[3].Get());
    stored->put_Grouping(texts[4].Get());
    stored->put_Protocol(rule.protocol);
    stored->put_Direction(rule.direction);
    stored->put_Enabled(rule.enabled);
    stored->put_Profiles(rule.profiles);
    stored->put_Action(rule.action);
    ASSERT_EQ(win32::S_OK, rules_->Add(stored.get()));
  }

  // Lists every rule in the store's order, whatever program it belongs to, so the foreign rules
  // are seen too.
  std::vector<Rule> StoredRules() {
    std::vector<Rule> stored;
    ComReference<win32::IUnknown> unknown;
    EXPECT_EQ(win32::S_OK, rules_->get__NewEnum(unknown.Receive()));
    ComReference<win32::IEnumVARIANT> items;
    EXPECT_EQ(win32::S_OK, unknown->QueryInterface(win32::IID_IEnumVARIANT,
                                                   items.ReceiveVoid()));
    win32::VARIANT item;
    win32::ULONG fetched = 0;
    // Each item is taken to be a dispatch rule, and the loop ends at the first Next that does not
    // return S_OK.
    while (items->Next(1, &item, &fetched) == win32::S_OK) {
      ComReference<win32::INetFwRule> rule;
      EXPECT_EQ(win32::S_OK, item.pdispVal->QueryInterface(
                                 win32::IID_INetFwRule, rule.ReceiveVoid()));
      win32::VariantClear(&item);
      Rule r;
      ScopedBstr texts[5];
      rule->get_Name(texts[0].Receive());
      rule->get_Description(texts[1].Receive());
      rule->get_ApplicationName(texts[2].Receive());
      rule->get_LocalPorts(texts[3].Receive());
      rule->get_Grouping(texts[4].Receive());
      r.name = Text(texts[0]);
      r.description = Text(texts[1]);
      r.application = Text(texts[2]);
      r.ports = Text(texts[3]);
      r.grouping = Text(texts[4]);
      rule->get_Protocol(&r.protocol);
      rule->get_Direction(&r.direction);
      rule->get_Enabled(&r.enabled);
      rule->get_Profiles(&r.profiles);
      rule->get_Action(&r.action);
      stored.push_back(r);
    }
    return stored;
  }

  std::vector<std::u16string> StoredNames() {
    std::vector<std::u16string> names;
    for (const Rule& rule : StoredRules()) names.push_back(rule.name);
    return names;
  }

  // Each test runs with an administrator token unless it sets token settings of its own.
  win32::test::ScopedTokenSettings administrator_{
      win32::test::AdministratorSettings(true)};
  ComReference<win32::INetFwPolicy2> policy_;
  ComReference<win32::INetFwRules> rules_;
  size_t live_bstrs_ = 0;
};

TEST_F(FirewallManagerTest, AddsOneInboundMdnsRuleHoweverOftenAsked) {
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->AddFirewallRules());
  // The second call must find the first call's rule as wanted and add nothing.
  EXPECT_TRUE(manager->AddFirewallRules());

  const std::vector<Rule> rules = StoredRules();
  ASSERT_EQ(1u, rules.size());
  EXPECT_EQ(u"QUISK Browser (mDNS-In)", rules[0].name);
  EXPECT_EQ(GetLocalizedString(kMessageFirewallRuleName), rules[0].name);
  EXPECT_EQ(u"Inbound rule for QUISK Browser to allow mDNS traffic.",
            rules[0].description);
  EXPECT_EQ(kBrowser, rules[0].application);
  // 17 is the IP protocol number of UDP, the value NET_FW_IP_PROTOCOL_UDP stores.
  EXPECT_EQ(17, rules[0].protocol);
  EXPECT_EQ(win32::NET_FW_RULE_DIR_IN, rules[0].direction);
  EXPECT_EQ(win32::VARIANT_TRUE, rules[0].enabled);
  EXPECT_EQ(u"5353", rules[0].ports);
  EXPECT_EQ(InstallUtil::GetLocalizedProductName(), rules[0].grouping);
  // NET_FW_PROFILE2_ALL as the store reports it.
  EXPECT_EQ(0x7FFFFFFF, rules[0].profiles);
  EXPECT_EQ(win32::NET_FW_ACTION_ALLOW, rules[0].action);
}

TEST_F(FirewallManagerTest, RulesBelongToTheBrowserByPathWithoutCase) {
  // The browser's path in other letters, with the rule's name in other
  // letters; another program's rule of the same name; a rule of no program.
  AddForeignRule(u"quisk browser (mdns-in)",
                 u"c:\\program files\\QUISK\\application\\LUMORA.EXE");
  AddForeignRule(u"QUISK Browser (mDNS-In)", u"C:\\Other\\other.exe");
  AddForeignRule(u"QUISK Browser (mDNS-In)", nullptr);

  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  // Adding replaces only the browser's rules of exactly that name.
  ASSERT_TRUE(manager->AddFirewallRules());
  // The first rule's path differs only in case, so it belongs to the browser. Its name differs in
  // case too, so it is kept and a fourth rule is added. The other two rules are not the browser's
  // at all.
  EXPECT_EQ((std::vector<std::u16string>{
                u"quisk browser (mdns-in)", u"QUISK Browser (mDNS-In)",
                u"QUISK Browser (mDNS-In)", u"QUISK Browser (mDNS-In)"}),
            StoredNames());

  // Removal goes by path, not by name: the lowercase-named rule and the new rule both go, and the
  // two rules of other programs stay.
  manager->RemoveFirewallRules();
  const std::vector<Rule> left = StoredRules();
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(u"C:\\Other\\other.exe", left[0].application);
  EXPECT_EQ(u"", left[1].application);
}

TEST_F(FirewallManagerTest, TrafficIsAllowedWithARuleOrWithoutFirewall) {
  constexpr char16_t kPolicyKey[] =
      u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
      u"FirewallPolicy";
  // Writes CurrentProfileTypes under the policy key; the cases rely on get_CurrentProfileTypes
  // reporting this value.
  auto set_current_profiles = [&](win32::DWORD profiles) {
    win32::HKEY key = nullptr;
    ASSERT_EQ(win32::ERROR_SUCCESS,
              win32::RegCreateKeyExW(win32::HKEY_LOCAL_MACHINE, kPolicyKey, 0,
                                     nullptr, 0, win32::KEY_SET_VALUE, nullptr,
                                     &key, nullptr));
    ASSERT_EQ(
        win32::ERROR_SUCCESS,
        win32::RegSetValueExW(key, u"CurrentProfileTypes", 0, win32::REG_DWORD,
                              reinterpret_cast<const win32::BYTE*>(&profiles),
                              sizeof(profiles)));
    win32::RegCloseKey(key);
  };
  struct Case {
    win32::DWORD current_profiles;
    bool public_firewall_on;
    const char* fault;  // A policy query that fails, or null.
    bool with_rule;
    bool allowed;
  } cases[] = {
      // The firewall is on for a current profile: the rule decides.
      {win32::NET_FW_PROFILE2_PUBLIC, true, nullptr, false, false},
      {win32::NET_FW_PROFILE2_PUBLIC, true, nullptr, true, true},
      // Off for every current profile; the domain profile is on but not
      // current.
      {win32::NET_FW_PROFILE2_PUBLIC, false, nullptr, false, true},
      // A profile whose state cannot be read counts as on.
      {win32::NET_FW_PROFILE2_PUBLIC, false,
       "INetFwPolicy2::get_FirewallEnabled", false, false},
      // Unknown current profiles: allowed.
      {win32::NET_FW_PROFILE2_PUBLIC, true,
       "INetFwPolicy2::get_CurrentProfileTypes", false, true},
  };
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    set_current_profiles(c.current_profiles);
    ASSERT_EQ(win32::S_OK, policy_->put_FirewallEnabled(
                               win32::NET_FW_PROFILE2_PUBLIC,
                               c.public_firewall_on ? win32::VARIANT_TRUE
                                                    : win32::VARIANT_FALSE));
    // Each case starts without the browser's rule and adds it only when with_rule is set.
    manager->RemoveFirewallRules();
    if (c.with_rule) {
      ASSERT_TRUE(manager->AddFirewallRules());
    }
    // Injected after the rule is added, so the fault reaches only the queries made by
    // IsTrafficAllowed.
    if (c.fault) win32::fault::Inject(c.fault, win32::ERROR_GEN_FAILURE);
    EXPECT_EQ(c.allowed, manager->IsTrafficAllowed());
    win32::fault::ClearAll();
  }
}

TEST_F(FirewallManagerTest, ARuleWhoseRemovalFailsKeepsItsName) {
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->AddFirewallRules());
  // With Remove failing, RemoveRule renames the rule, fails to remove it, and puts the old name
  // back. The store therefore shows the original name, and the rule goes once faults are cleared.
  win32::fault::Inject("INetFwRules::Remove", win32::ERROR_GEN_FAILURE);
  manager->RemoveFirewallRules();
  EXPECT_EQ((std::vector<std::u16string>{u"QUISK Browser (mDNS-In)"}),
            StoredNames());
  win32::fault::ClearAll();
  manager->RemoveFirewallRules();
  EXPECT_TRUE(StoredNames().empty());
}

// The browser's rule as an earlier version left it: another description
// and port.
Rule EarlierRule() {
  Rule rule;
  rule.name = u"QUISK Browser (mDNS-In)";
  rule.description = u"An earlier rule";
  rule.application = kBrowser;
  rule.protocol = 17;
  rule.direction = win32::NET_FW_RULE_DIR_IN;
  rule.enabled = win32::VARIANT_TRUE;
  // Differs from the manager's 5353, so SetRulesNamed must change this rule instead of keeping it.
  rule.ports = u"5300";
  rule.grouping = u"QUISK Browser";
  rule.profiles = 0x7FFFFFFF;
  rule.action = win32::NET_FW_ACTION_ALLOW;
  return rule;
}

// The key SavedRulesComeBackAsTheyWere snapshots and deletes.
constexpr char16_t kRulesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy\\FirewallRules";

// Whatever fails while the browser's rule replaces one it already has, the
// browser ends with one rule of that name: the old one where the new one
// could not take its place.
TEST_F(FirewallManagerTest, AReplacedRuleNeverLeavesTwoOfOneName) {
  const struct {
    const char* name;
    bool earlier_rule_differs;
    const char* call;
    const char16_t* match;
  } kCases[] = {
      // The store's one write: the rule's change, or its renaming before
      // its removal.
      {"same rule, store write", false, "RegSetValueExW", u"FirewallRules"},
      {"earlier rule, store write", true, "RegSetValueExW", u"FirewallRules"},
      {"earlier rule, renaming", true, "INetFwRule::put_Name", u""},
      {"earlier rule, removal", true, "INetFwRules::Remove", u""},
      {"earlier rule, addition", true, "INetFwRules::Add", u""},
  };
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    manager->RemoveFirewallRules();
    // No foreign rules are added in this test, so the store is empty at the start of every case.
    ASSERT_TRUE(StoredNames().empty());
    if (c.earlier_rule_differs) {
      StoreRule(EarlierRule());
    } else {
      ASSERT_TRUE(manager->AddFirewallRules());
    }
    win32::fault::Inject(c.call, 1450, c.match, 1);
    // For a differing earlier rule, SetRulesNamed changes it in place through ChangeRule, with no
    // renaming, removal or addition. A fault on any call therefore still leaves one rule of that
    // name. For the same rule, nothing is written at all.
    manager->AddFirewallRules();
    win32::fault::ClearAll();
    EXPECT_EQ((std::vector<std::u16string>{u"QUISK Browser (mDNS-In)"}),
              StoredNames());
    // Without the fault the browser's rule takes its place.
    ASSERT_TRUE(manager->AddFirewallRules());
    const std::vector<Rule> now = StoredRules();
    ASSERT_EQ(1u, now.size());
    // Taking the manager's port shows that the earlier rule was replaced rather than kept.
    EXPECT_EQ(u"5353", now[0].ports);
  }
}

// What SaveFirewallRules read comes back as it was after the browser's rule
// took its place: no rule, the same rule, an earlier one (changed back in
// place, so that it keeps its place in the store) or two of the same name;
// rules of other names or programs are never touched.
TEST_F(FirewallManagerTest, SavedRulesComeBackAsTheyWere) {
  // Differs from EarlierRule only in port, giving two distinct browser rules of one name.
  Rule second_earlier = EarlierRule();
  second_earlier.ports = u"5301";
  const struct {
    const char* name;
    bool same_rule_before;
    std::vector<Rule> earlier;
  } kCases[] = {
      {"none", false, {}},
      {"the same rule", true, {}},
      {"an earlier rule", false, {EarlierRule()}},
      {"two earlier rules", false, {EarlierRule(), second_earlier}},
  };
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(base::FilePath(kBrowser));
  ASSERT_TRUE(manager);
  // The snapshot covers the rules key, so a restore can be compared with the store as it was
  // before AddFirewallRules.
  const test::SnapshotScope scope{{}, {{win32::HKEY_LOCAL_MACHINE, kRulesKey}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Deleting the rules key empties the store between cases, and the ASSERT below checks that it
    // did.
    base::win::RegistryKey(win32::HKEY_LOCAL_MACHINE, u"",
                           win32::KEY_ALL_ACCESS)
        .DeleteKey(kRulesKey, /*recursive=*/true);
    ASSERT_TRUE(StoredRules().empty());
    // The browser's rule under another name and another program's rule of the same name;
    // AddFirewallRules and RestoreFirewallRules must leave both untouched.
    AddForeignRule(u"QUISK Browser (other)", kBrowser);
    AddForeignRule(u"QUISK Browser (mDNS-In)", u"C:\\Other\\other.exe");
    if (c.same_rule_before) {
      ASSERT_TRUE(manager->AddFirewallRules());
    }
    for (const Rule& rule : c.earlier) StoreRule(rule);
    const std::vector<std::string> before = test::TakeSnapshot(scope);
    const std::vector<Rule> rules_before = StoredRules();

    std::vector<FirewallRuleSettings> saved;
    ASSERT_TRUE(manager->SaveFirewallRules(&saved));
    // Counts only the browser's rules of the exact name, so the two foreign rules are not saved.
    EXPECT_EQ(saved.size(), c.earlier.size() + (c.same_rule_before ? 1 : 0));
    ASSERT_TRUE(manager->AddFirewallRules());
    std::vector<Rule> now = StoredRules();
    EXPECT_EQ(1, std::count_if(now.begin(), now.end(), [](const Rule& rule) {
                return rule.name == u"QUISK Browser (mDNS-In)" &&
                       rule.application == kBrowser;
              }));
    // The two foreign rules and one browser rule. Example with two earlier rules: the first is
    // changed into the new rule and the second is removed.
    EXPECT_EQ(3u, now.size());

    // A restore that fails part-way says so; the next one finishes it.
    if (!c.earlier.empty()) {
      win32::fault::Inject("RegSetValueExW", 1450, u"FirewallRules", 1);
      // The read-back no longer equals |saved|, so the restore returns false.
      EXPECT_FALSE(manager->RestoreFirewallRules(saved));
      win32::fault::ClearAll();
    }
    // In the "none" case this removes the added rule. In the "same" case it keeps the rule.
    // Otherwise it finishes changing the rule back and adds the removed second one again.
    EXPECT_TRUE(manager->RestoreFirewallRules(saved));
    if (c.earlier.size() < 2) {
      // With at most one saved rule, the restore works in place or by removal, so the snapshot
      // must match exactly.
      EXPECT_EQ(before, test::TakeSnapshot(scope));
    } else {
      // A rule added back is stored anew, under a new key.
      now = StoredRules();
      ASSERT_EQ(rules_before.size(), now.size());
      for (const Rule& rule : rules_before) {
        EXPECT_EQ(1, std::count(now.begin(), now.end(), rule));
      }
    }
  }
}

TEST_F(FirewallManagerTest, OnlyAnAdministratorAddsOrRemovesRules) {
  // An earlier rule, which an administrator's run would replace.
  StoreRule(EarlierRule());
  // Two limited tokens: AdministratorSettings(false) as given, and the same settings with
  // administrator set to false.
  win32::TokenSettings standard_user =
      win32::test::AdministratorSettings(false);
  standard_user.administrator = false;
  for (const win32::TokenSettings& settings :
       {win32::test::AdministratorSettings(false), standard_user}) {
    win32::test::ScopedTokenSettings user(settings);
    std::unique_ptr<FirewallManager> limited =
        FirewallManager::Create(base::FilePath(kBrowser));
    ASSERT_TRUE(limited);  // Reading the policy needs nothing.
    // The store refuses the change of the earlier rule, so the read-back finds the old settings
    // and the call returns false.
    EXPECT_FALSE(limited->AddFirewallRules());
    // Removal failures are not reported; the final check below shows the earlier rule still
    // stored.
    limited->RemoveFirewallRules();
    // The store says why: access denied.
    ComReference<win32::INetFwRule> rule;
    ASSERT_EQ(win32::S_OK,
              win32::CoCreateInstance(win32::CLSID_NetFwRule, nullptr,
                                      win32::CLSCTX_ALL, win32::IID_INetFwRule,
                                      rule.ReceiveVoid()));
    ScopedBstr name(u"anything");
    rule->put_Name(name.Get());
    EXPECT_EQ(win32::HRESULT_FROM_WIN32(win32::ERROR_ACCESS_DENIED),
              rules_->Add(rule.get()));
  }
  // After both limited runs, the store holds the earlier rule exactly as it was.
  EXPECT_EQ(std::vector<Rule>{EarlierRule()}, StoredRules());
}

TEST_F(FirewallManagerTest, NoManagerWithoutThePolicy) {
  // These are the two failure points of Initialize: making the policy object, and reading its rule
  // collection.
  for (const char* call : {"CoCreateInstance", "INetFwPolicy2::get_Rules"}) {
    SCOPED_TRACE(call);
    win32::fault::Inject(call, win32::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(FirewallManager::Create(base::FilePath(kBrowser)));
    win32::fault::ClearAll();
  }
}

}  // namespace
}  // namespace installer
