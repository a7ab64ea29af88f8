#include "installer/util/firewall_manager.h"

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

constexpr uint16_t kMdnsPort = 5353;

}  // namespace

AdvancedFirewallManager::AdvancedFirewallManager() = default;

AdvancedFirewallManager::~AdvancedFirewallManager() {
  rules_.Reset();
  policy_.Reset();
}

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

bool AdvancedFirewallManager::HasRuleForApp() {
  std::vector<ComReference<win32::INetFwRule>> rules;
  CollectRulesForApp(&rules);
  return !rules.empty();
}

void AdvancedFirewallManager::CollectRulesForApp(
    std::vector<ComReference<win32::INetFwRule>>* rules) {
  ComReference<win32::IUnknown> unknown;
  if (win32::FAILED(rules_->get__NewEnum(unknown.Receive())) || !unknown) {
    return;
  }
  ComReference<win32::IEnumVARIANT> items;
  if (win32::FAILED(unknown->QueryInterface(win32::IID_IEnumVARIANT,
                                            items.ReceiveVoid()))) {
    return;
  }
  while (true) {
    win32::VARIANT item;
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
      if (win32::SUCCEEDED(rule->get_ApplicationName(application.Receive())) &&
          application.Get() &&
          base::FilePath::CompareIgnoreCase(
              std::u16string_view(application.Get(), application.Length()),
              app_path_.value()) == 0) {
        rules->push_back(std::move(rule));
      }
    }
    win32::VariantClear(&item);
  }
}

bool AdvancedFirewallManager::AddUdpInboundRule(
    const std::u16string& name, const std::u16string& description,
    uint16_t port) {
  RemoveRulesNamed(name);
  ComReference<win32::INetFwRule> rule =
      MakeUdpInboundRule(name, description, port);
  if (!rule) return false;
  return win32::SUCCEEDED(rules_->Add(rule.get()));
}

void AdvancedFirewallManager::RemoveRulesNamed(const std::u16string& name) {
  std::vector<ComReference<win32::INetFwRule>> rules;
  CollectRulesForApp(&rules);
  for (ComReference<win32::INetFwRule>& rule : rules) {
    base::win::ScopedBstr rule_name;
    if (win32::FAILED(rule->get_Name(rule_name.Receive()))) continue;
    // Exactly: every unit, so a name differing in case is another rule.
    if (std::u16string_view(rule_name.Get() ? rule_name.Get() : u"",
                            rule_name.Length()) == name) {
      RemoveRule(rule.get());
    }
  }
}

ComReference<win32::INetFwRule>
AdvancedFirewallManager::MakeUdpInboundRule(const std::u16string& name,
                                            const std::u16string& description,
                                            uint16_t port) {
  ComReference<win32::INetFwRule> rule;
  if (win32::FAILED(win32::CoCreateInstance(
          win32::CLSID_NetFwRule, nullptr, win32::CLSCTX_ALL,
          win32::IID_INetFwRule, rule.ReceiveVoid()))) {
    rule.Reset();
    return rule;
  }
  base::win::ScopedBstr name_text(name);
  base::win::ScopedBstr description_text(description);
  base::win::ScopedBstr application(app_path_.value());
  base::win::ScopedBstr ports(base::UTF8ToUTF16(std::to_string(port)));
  base::win::ScopedBstr grouping(app_name_);
  rule->put_Name(name_text.Get());
  rule->put_Description(description_text.Get());
  rule->put_ApplicationName(application.Get());
  rule->put_Protocol(win32::NET_FW_IP_PROTOCOL_UDP);
  rule->put_Direction(win32::NET_FW_RULE_DIR_IN);
  rule->put_Enabled(win32::VARIANT_TRUE);
  rule->put_LocalPorts(ports.Get());
  rule->put_Grouping(grouping.Get());
  rule->put_Profiles(win32::NET_FW_PROFILE2_ALL);
  rule->put_Action(win32::NET_FW_ACTION_ALLOW);
  return rule;
}

void AdvancedFirewallManager::RemoveRule(win32::INetFwRule* rule) {
  base::win::ScopedBstr old_name;
  const bool have_old_name =
      win32::SUCCEEDED(rule->get_Name(old_name.Receive()));
  base::win::ScopedBstr unique_name(
      base::UTF8ToUTF16(base::Uuid::GenerateRandomV4().AsLowercaseString()));
  if (win32::FAILED(rule->put_Name(unique_name.Get()))) return;
  if (win32::FAILED(rules_->Remove(unique_name.Get())) && have_old_name) {
    rule->put_Name(old_name.Get());
  }
}

void AdvancedFirewallManager::RemoveAllRulesForApp() {
  std::vector<ComReference<win32::INetFwRule>> rules;
  CollectRulesForApp(&rules);
  for (ComReference<win32::INetFwRule>& rule : rules) RemoveRule(rule.get());
}

FirewallManager::FirewallManager() = default;

FirewallManager::~FirewallManager() = default;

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
  if (manager_.AnyProfileEnabled()) return manager_.HasRuleForApp();
  return true;
}

bool FirewallManager::AddFirewallRules() {
  return manager_.AddUdpInboundRule(
      GetLocalizedString(kMessageFirewallRuleName),
      GetLocalizedString(kMessageFirewallRuleDescription), kMdnsPort);
}

void FirewallManager::RemoveFirewallRules() { manager_.RemoveAllRulesForApp(); }

}  // namespace installer
