/*
 * Keeps the browser's rules in the Windows firewall store through the INetFwPolicy2 and
 * INetFwRules COM objects. FirewallManager::Create builds an AdvancedFirewallManager and calls
 * Initialize, which opens the policy and its rule collection; every later call uses these two
 * references. A rule belongs to the browser when its application path equals app_path_ without
 * regard to case. GetRulesNamed picks the browser's rules of one exact name and reads each into a
 * FirewallRuleSettings. SetRulesNamed keeps rules that already match, rewrites the rest in place,
 * removes or adds what is left over, and then reads the store again to confirm the result.
 */
#include "installer/util/firewall_manager.h"

#include <algorithm>

#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/scoped_bstr.h"
#include "installer/util/install_util.h"
#include "installer/util/localized_strings.h"
#include "installer/util/string_table.h"
#include "win32/errors.h"
#include "win32/ole32/co_create_instance.h"

namespace installer {
namespace {

// The UDP port that AddFirewallRules opens for inbound traffic.
constexpr uint16_t kMdnsPort = 5353;

// A null BSTR becomes nullopt, so a field the store never set stays distinct from one set to empty
// text; Length supplies the size.
std::optional<std::u16string> TextOf(const base::win::ScopedBstr& text) {
  if (!text.Get()) return std::nullopt;
  return std::u16string(text.Get(), text.Length());
}

// A text for a setter: null for a field never set.
base::win::ScopedBstr BstrOf(const std::optional<std::u16string>& text) {
  return text ? base::win::ScopedBstr(*text) : base::win::ScopedBstr();
}

// Reads all ten stored fields, taking the five texts into owned BSTRs so each is freed on every
// path. The first failing getter ends the call with false; numeric fields of |settings| read
// before that point are already overwritten, while its texts are still untouched.
bool ReadSettings(win32::INetFwRule* rule, FirewallRuleSettings* settings) {
  base::win::ScopedBstr texts[5];
  win32::VARIANT_BOOL enabled = win32::VARIANT_FALSE;
  if (win32::FAILED(rule->get_Name(texts[0].Receive())) ||
      win32::FAILED(rule->get_Description(texts[1].Receive())) ||
      win32::FAILED(rule->get_ApplicationName(texts[2].Receive())) ||
      win32::FAILED(rule->get_Grouping(texts[3].Receive())) ||
      win32::FAILED(rule->get_LocalPorts(texts[4].Receive())) ||
      win32::FAILED(rule->get_Protocol(&settings->protocol)) ||
      win32::FAILED(rule->get_Direction(&settings->direction)) ||
      win32::FAILED(rule->get_Enabled(&enabled)) ||
      win32::FAILED(rule->get_Profiles(&settings->profiles)) ||
      win32::FAILED(rule->get_Action(&settings->action))) {
    return false;
  }
  settings->name = TextOf(texts[0]);
  settings->description = TextOf(texts[1]);
  settings->application = TextOf(texts[2]);
  settings->grouping = TextOf(texts[3]);
  settings->local_ports = TextOf(texts[4]);
  // Any nonzero VARIANT_BOOL counts as enabled, not only VARIANT_TRUE.
  settings->enabled = enabled != win32::VARIANT_FALSE;
  return true;
}

// Whether |a| and |b| hold the same settings, each as often.
bool SameRules(std::vector<FirewallRuleSettings> a,
               const std::vector<FirewallRuleSettings>& b) {
  if (a.size() != b.size()) return false;
  // Each entry of |b| uses up one equal entry of the copy |a|, so counts matter and order does
  // not. Example: a={x,x}, b={x,y}: x erases one x from |a|, y is then not found, and the result
  // is false.
  for (const FirewallRuleSettings& rule : b) {
    auto match = std::find(a.begin(), a.end(), rule);
    if (match == a.end()) return false;
    a.erase(match);
  }
  return true;
}

}  // namespace

AdvancedFirewallManager::AdvancedFirewallManager() = default;

// Releases the rule collection first and then the policy; the member destructors afterwards find
// both empty.
AdvancedFirewallManager::~AdvancedFirewallManager() {
  rules_.Reset();
  policy_.Reset();
}

// On either failure both references are reset, so no half-opened state remains, and app_name_ and
// app_path_ are stored only on success. The other methods dereference policy_ and rules_ without
// checking them, so a successful Initialize must come first.
bool AdvancedFirewallManager::Initialize(const std::u16string& app_name,
                                         const base::FilePath& app_path) {
  if (win32::FAILED(win32::CoCreateInstance(
          win32::CLSID_NetFwPolicy2, nullptr, win32::CLSCTX_ALL,
          win32::IID_INetFwPolicy2, policy_.ReceiveVoid()))) {
    policy_.Reset();
    return false;
  }
  if (win32::FAILED(policy_->get_Rules(rules_.Receive()))) {
    rules_.Reset();
    policy_.Reset();
    return false;
  }
  app_name_ = app_name;
  app_path_ = app_path;
  return true;
}

// Queries only the profiles whose bits are set in the current mask. Example: with the mask set to
// PUBLIC alone, only the public profile is asked; if its firewall is off, the loop ends and the
// result is false.
bool AdvancedFirewallManager::AnyProfileEnabled() {
  win32::LONG profiles = 0;
  if (win32::FAILED(policy_->get_CurrentProfileTypes(&profiles))) return false;
  for (win32::NET_FW_PROFILE_TYPE2 profile :
       {win32::NET_FW_PROFILE2_PUBLIC, win32::NET_FW_PROFILE2_PRIVATE,
        win32::NET_FW_PROFILE2_DOMAIN}) {
    if ((profiles & profile) == 0) continue;
    win32::VARIANT_BOOL enabled = win32::VARIANT_FALSE;
    if (win32::FAILED(policy_->get_FirewallEnabled(profile, &enabled)) ||
        enabled != win32::VARIANT_FALSE) {
      return true;
    }
  }
  return false;
}

// The listing result is ignored: a failure leaves the list empty and gives false. A rule for the
// app of any name counts.
bool AdvancedFirewallManager::HasRuleForApp() {
  std::vector<ComReference<win32::INetFwRule>> rules;
  CollectRulesForApp(&rules);
  return !rules.empty();
}

// Walks the collection's enumerator one VARIANT at a time and skips items that are not dispatch
// objects or not rules. The loop stops at the first Next that does not return S_OK with exactly
// one item, whether that is the end or an error. In both cases the call returns true with whatever
// was gathered.
bool AdvancedFirewallManager::CollectRulesForApp(
    std::vector<ComReference<win32::INetFwRule>>* rules) {
  ComReference<win32::IUnknown> unknown;
  if (win32::FAILED(rules_->get__NewEnum(unknown.Receive())) || !unknown) {
    return false;
  }
  ComReference<win32::IEnumVARIANT> items;
  if (win32::FAILED(unknown->QueryInterface(win32::IID_IEnumVARIANT,
                                            items.ReceiveVoid()))) {
    return false;
  }
  while (true) {
    win32::VARIANT item;
    // Initialised so that the VariantClear after a failed Next acts on an empty variant.
    win32::VariantInit(&item);
    win32::ULONG fetched = 0;
    if (items->Next(1, &item, &fetched) != win32::S_OK || fetched != 1) {
      win32::VariantClear(&item);
      break;
    }
    ComReference<win32::INetFwRule> rule;
    if (item.vt == win32::VT_DISPATCH && item.pdispVal &&
        win32::SUCCEEDED(item.pdispVal->QueryInterface(win32::IID_INetFwRule,
                                                       rule.ReceiveVoid()))) {
      base::win::ScopedBstr application;
      // A rule with no application name never belongs to the app. FilePath's case-insensitive
      // compare checks the whole path.
      if (win32::SUCCEEDED(rule->get_ApplicationName(application.Receive())) &&
          application.Get() &&
          base::FilePath::CompareIgnoreCase(
              std::u16string_view(application.Get(), application.Length()),
              app_path_.value()) == 0) {
        // The rule reference from QueryInterface moves into |rules|; the variant's own reference
        // is released by the VariantClear below.
        rules->push_back(std::move(rule));
      }
    }
    win32::VariantClear(&item);
  }
  return true;
}

// Appends to |settings| and |rules| without clearing either. Each rule of the app is read before
// its name is known, so one unreadable rule fails the whole call, even a rule with another name.
bool AdvancedFirewallManager::GetRulesNamed(
    const std::u16string& name, std::vector<FirewallRuleSettings>* settings,
    std::vector<ComReference<win32::INetFwRule>>* rules) {
  std::vector<ComReference<win32::INetFwRule>> all;
  if (!CollectRulesForApp(&all)) return false;
  for (ComReference<win32::INetFwRule>& rule : all) {
    FirewallRuleSettings read;
    if (!ReadSettings(rule.get(), &read)) return false;
    // Exactly: every unit, so a name differing in case is another rule.
    if (read.name != name) continue;
    settings->push_back(std::move(read));
    if (rules) rules->push_back(std::move(rule));
  }
  return true;
}

// Example: current=[A,B,C], wanted=[B,D]. B matches current[1] and is kept, and D is missing.
// current[0] is changed into D and current[2] is removed, so nothing is added. With current empty
// and wanted=[X], X is simply added.
bool AdvancedFirewallManager::SetRulesNamed(
    const std::u16string& name,
    const std::vector<FirewallRuleSettings>& wanted) {
  std::vector<FirewallRuleSettings> current;
  std::vector<ComReference<win32::INetFwRule>> rules;
  if (!GetRulesNamed(name, &current, &rules)) return false;
  // A rule already as one of those wanted stays as it is.
  std::vector<bool> kept(current.size(), false);
  std::vector<const FirewallRuleSettings*> missing;
  for (const FirewallRuleSettings& rule : wanted) {
    size_t i = 0;
    while (i < current.size() && (kept[i] || !(current[i] == rule))) ++i;
    if (i < current.size()) {
      kept[i] = true;
    } else {
      missing.push_back(&rule);
    }
  }
  // The others are changed into those missing, in place, so that a rule
  // keeps its place in the store; what is left over goes or is added.
  auto next_missing = missing.begin();
  // Failures of ChangeRule, RemoveRule and AddRule are not checked here; only the read-back below
  // decides the result.
  for (size_t i = 0; i < current.size(); ++i) {
    if (kept[i]) continue;
    if (next_missing != missing.end()) {
      ChangeRule(rules[i].get(), current[i], **next_missing++);
    } else {
      RemoveRule(rules[i].get());
    }
  }
  for (; next_missing != missing.end(); ++next_missing)
    AddRule(**next_missing);

  std::vector<FirewallRuleSettings> now;
  // A wanted entry whose name is not |name|, or whose application is not the app path, is not
  // found by this read-back, so the call then returns false.
  return GetRulesNamed(name, &now) && SameRules(std::move(now), wanted);
}

// A second call finds the rule already as wanted and changes nothing, so the app is left with one
// such rule.
bool AdvancedFirewallManager::AddUdpInboundRule(
    const std::u16string& name, const std::u16string& description,
    uint16_t port) {
  return SetRulesNamed(name,
                       {MakeUdpInboundRuleSettings(name, description, port)});
}

// Example: port 5353 becomes the text "5353". The grouping is the app name given to Initialize.
FirewallRuleSettings AdvancedFirewallManager::MakeUdpInboundRuleSettings(
    const std::u16string& name, const std::u16string& description,
    uint16_t port) const {
  FirewallRuleSettings settings;
  settings.name = name;
  settings.description = description;
  settings.application = app_path_.value();
  settings.grouping = app_name_;
  settings.local_ports = base::UTF8ToUTF16(std::to_string(port));
  settings.protocol = win32::NET_FW_IP_PROTOCOL_UDP;
  settings.direction = win32::NET_FW_RULE_DIR_IN;
  settings.enabled = true;
  settings.profiles = win32::NET_FW_PROFILE2_ALL;
  settings.action = win32::NET_FW_ACTION_ALLOW;
  return settings;
}

// Reads the fresh object's own defaults so that ChangeRule writes only the fields that differ from
// them. The rule is added to the store only after every setter has succeeded.
bool AdvancedFirewallManager::AddRule(const FirewallRuleSettings& settings) {
  ComReference<win32::INetFwRule> rule;
  if (win32::FAILED(win32::CoCreateInstance(
          win32::CLSID_NetFwRule, nullptr, win32::CLSCTX_ALL,
          win32::IID_INetFwRule, rule.ReceiveVoid()))) {
    return false;
  }
  // A new rule holds the defaults; every field is set from |settings|.
  FirewallRuleSettings defaults;
  return ReadSettings(rule.get(), &defaults) &&
         ChangeRule(rule.get(), defaults, settings) &&
         win32::SUCCEEDED(rules_->Add(rule.get()));
}

// Writes only the fields where |from| and |to| differ, so |from| must be the rule's real state for
// the result to equal |to|. Every setter is tried even after one fails, and any failure makes the
// result false. Example: ports "5300" to "5353" with all else equal calls only put_LocalPorts.
bool AdvancedFirewallManager::ChangeRule(win32::INetFwRule* rule,
                                         const FirewallRuleSettings& from,
                                         const FirewallRuleSettings& to) {
  bool changed = true;
  auto text = [&](const std::optional<std::u16string>& old_value,
                  const std::optional<std::u16string>& new_value,
                  win32::HRESULT (win32::INetFwRule::*put)(win32::BSTR)) {
    // A field going to nullopt is written as a null BSTR.
    if (old_value == new_value) return;
    const base::win::ScopedBstr value = BstrOf(new_value);
    if (win32::FAILED((rule->*put)(value.Get()))) changed = false;
  };
  // A generic lambda, so protocol, direction, profiles and action each pass their own type to
  // their setter.
  auto number = [&](auto old_value, auto new_value, auto put) {
    if (old_value == new_value) return;
    if (win32::FAILED((rule->*put)(new_value))) changed = false;
  };
  text(from.name, to.name, &win32::INetFwRule::put_Name);
  text(from.description, to.description, &win32::INetFwRule::put_Description);
  text(from.application, to.application,
       &win32::INetFwRule::put_ApplicationName);
  text(from.grouping, to.grouping, &win32::INetFwRule::put_Grouping);
  text(from.local_ports, to.local_ports, &win32::INetFwRule::put_LocalPorts);
  number(from.protocol, to.protocol, &win32::INetFwRule::put_Protocol);
  number(from.direction, to.direction, &win32::INetFwRule::put_Direction);
  // The setting is a bool while the store takes a VARIANT_BOOL, so it needs its own conversion
  // instead of |number|.
  if (from.enabled != to.enabled &&
      win32::FAILED(rule->put_Enabled(to.enabled ? win32::VARIANT_TRUE
                                                 : win32::VARIANT_FALSE))) {
    changed = false;
  }
  number(from.profiles, to.profiles, &win32::INetFwRule::put_Profiles);
  number(from.action, to.action, &win32::INetFwRule::put_Action);
  return changed;
}

void AdvancedFirewallManager::RemoveRule(win32::INetFwRule* rule) {
  base::win::ScopedBstr old_name;
  const bool have_old_name =
      win32::SUCCEEDED(rule->get_Name(old_name.Receive()));
  base::win::ScopedBstr unique_name(
      base::UTF8ToUTF16(base::Uuid::GenerateRandomV4().AsLowercaseString()));
  // When the renaming fails, nothing is removed and the rule keeps its name.
  if (win32::FAILED(rule->put_Name(unique_name.Get()))) return;
  if (win32::FAILED(rules_->Remove(unique_name.Get())) && have_old_name) {
    rule->put_Name(old_name.Get());
  }
}

// Removes the app's rules of every name. Rules gathered before a listing error are still removed,
// and removal failures are ignored.
void AdvancedFirewallManager::RemoveAllRulesForApp() {
  std::vector<ComReference<win32::INetFwRule>> rules;
  CollectRulesForApp(&rules);
  for (ComReference<win32::INetFwRule>& rule : rules) RemoveRule(rule.get());
}

FirewallManager::FirewallManager() = default;

FirewallManager::~FirewallManager() = default;

// The constructor is private, so a manager exists only after Initialize has opened the policy.
// Rules are grouped under the localized product name.
std::unique_ptr<FirewallManager>
FirewallManager::Create(const base::FilePath& app_path) {
  std::unique_ptr<FirewallManager> manager(new FirewallManager());
  if (!manager->manager_.Initialize(InstallUtil::GetLocalizedProductName(),
                                    app_path)) {
    return nullptr;
  }
  return manager;
}

bool FirewallManager::IsTrafficAllowed() {
  // AnyProfileEnabled also returns false when the current profiles cannot be read, which here
  // means traffic is allowed.
  if (manager_.AnyProfileEnabled()) return manager_.HasRuleForApp();
  return true;
}

bool FirewallManager::SaveFirewallRules(
    std::vector<FirewallRuleSettings>* rules) {
  // Cleared first because GetRulesNamed appends.
  rules->clear();
  return manager_.GetRulesNamed(GetLocalizedString(kMessageFirewallRuleName),
                                rules);
}

bool FirewallManager::AddFirewallRules() {
  // Goes through SetRulesNamed, so an existing rule of this name with other settings is rewritten
  // in place rather than joined by a second one.
  return manager_.AddUdpInboundRule(
      GetLocalizedString(kMessageFirewallRuleName),
      GetLocalizedString(kMessageFirewallRuleDescription), kMdnsPort);
}

bool FirewallManager::RestoreFirewallRules(
    const std::vector<FirewallRuleSettings>& rules) {
  // An empty |rules| removes every app rule of this name, which undoes an add made when none
  // existed.
  return manager_.SetRulesNamed(GetLocalizedString(kMessageFirewallRuleName),
                                rules);
}

// Unlike save and restore, this removal is not limited to the localized rule name.
void FirewallManager::RemoveFirewallRules() { manager_.RemoveAllRulesForApp(); }

}  // namespace installer
