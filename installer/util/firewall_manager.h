// The browser's rule in the machine's firewall: an inbound rule for
// multicast DNS (UDP port 5353) added when the browser is installed and
// removed with it. The browser has at most one rule of each name; an
// install that is rolled back puts back the rules of that name as they
// were. The caller initialises COM.
#ifndef INSTALLER_UTIL_FIREWALL_MANAGER_H_
#define INSTALLER_UTIL_FIREWALL_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "win32/firewallapi/firewall.h"

namespace installer {

// Holds one reference to a COM object.
template <typename T>
class ComReference {
 public:
  ComReference() = default;
  // Takes over the reference that |object| carries.
  explicit ComReference(T* object) : object_(object) {}
  ComReference(ComReference&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  ComReference& operator=(ComReference&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComReference(const ComReference&) = delete;
  ComReference& operator=(const ComReference&) = delete;
  ~ComReference() { Reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For a call that hands out a reference; the holder must be empty.
  T** Receive() { return &object_; }
  void** ReceiveVoid() { return reinterpret_cast<void**>(&object_); }
  void Reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }

 private:
  T* object_ = nullptr;
};

// What the store keeps of a rule (a field never set is nullopt).
struct FirewallRuleSettings {
  std::optional<std::u16string> name;
  std::optional<std::u16string> description;
  std::optional<std::u16string> application;
  std::optional<std::u16string> grouping;
  std::optional<std::u16string> local_ports;
  win32::LONG protocol = 0;
  win32::NET_FW_RULE_DIRECTION direction = win32::NET_FW_RULE_DIR_IN;
  bool enabled = false;
  win32::LONG profiles = 0;
  win32::NET_FW_ACTION action = win32::NET_FW_ACTION_ALLOW;

  bool operator==(const FirewallRuleSettings&) const = default;
};

// Does the work over the firewall policy objects.
class AdvancedFirewallManager {
 public:
  AdvancedFirewallManager();
  AdvancedFirewallManager(const AdvancedFirewallManager&) = delete;
  AdvancedFirewallManager& operator=(const AdvancedFirewallManager&) = delete;
  ~AdvancedFirewallManager();

  // Opens the firewall policy and its rules; |app_name| groups the rules,
  // |app_path| is the executable they apply to.
  bool Initialize(const std::u16string& app_name,
                  const base::FilePath& app_path);

  // Whether the firewall is on for any current profile; a profile whose
  // state cannot be read counts as on. False when the current profiles
  // cannot be read.
  bool AnyProfileEnabled();
  bool HasRuleForApp();
  // Appends every rule whose application is the app path (compared as paths,
  // without case). False when the rules cannot be listed.
  bool CollectRulesForApp(std::vector<ComReference<win32::INetFwRule>>* rules);
  // The settings of the app's rules whose name is exactly |name|, in the
  // store's order, with the rules themselves when |rules| is not null.
  // False when a rule cannot be read.
  bool GetRulesNamed(const std::u16string& name,
                     std::vector<FirewallRuleSettings>* settings,
                     std::vector<ComReference<win32::INetFwRule>>* rules =
                         nullptr);
  // Makes the app's rules named |name| exactly |wanted| (each given the
  // name |name|), changing as little as it can: a rule already as wanted
  // stays, one that differs is changed in place, one too many goes and one
  // missing is added. True when the store then holds them so.
  bool SetRulesNamed(const std::u16string& name,
                     const std::vector<FirewallRuleSettings>& wanted);
  // Makes the app's rules named |name| one inbound UDP rule for |port|.
  bool AddUdpInboundRule(const std::u16string& name,
                         const std::u16string& description, uint16_t port);
  FirewallRuleSettings
  MakeUdpInboundRuleSettings(const std::u16string& name,
                             const std::u16string& description,
                             uint16_t port) const;
  // Removes |rule| from the store. The store removes by name, so the rule
  // is first given a unique one; when the removal fails, the rule gets its
  // old name back, so a failure never leaves a renamed rule behind.
  void RemoveRule(win32::INetFwRule* rule);
  void RemoveAllRulesForApp();

 private:
  // Stores a new rule with |settings|.
  bool AddRule(const FirewallRuleSettings& settings);
  // Changes the stored |rule| from |from| to |to|, field by field.
  bool ChangeRule(win32::INetFwRule* rule, const FirewallRuleSettings& from,
                  const FirewallRuleSettings& to);

  std::u16string app_name_;
  base::FilePath app_path_;
  ComReference<win32::INetFwPolicy2> policy_;
  // Released before the policy.
  ComReference<win32::INetFwRules> rules_;
};

// What the set-up driver asks of the firewall for the browser.
class FirewallManager {
 public:
  // Null when the firewall policy cannot be opened.
  static std::unique_ptr<FirewallManager>
  Create(const base::FilePath& app_path);

  FirewallManager(const FirewallManager&) = delete;
  FirewallManager& operator=(const FirewallManager&) = delete;
  virtual ~FirewallManager();

  // True when no current profile has the firewall on, else whether the
  // browser has a rule.
  virtual bool IsTrafficAllowed();
  // The browser's rules that AddFirewallRules changes, as they are now, for
  // RestoreFirewallRules. False when they cannot be read.
  virtual bool SaveFirewallRules(std::vector<FirewallRuleSettings>* rules);
  // Makes the browser's inbound multicast DNS rule its one rule of that
  // name.
  virtual bool AddFirewallRules();
  // Makes the rules that AddFirewallRules changes exactly |rules| again, as
  // SaveFirewallRules read them; true when they are.
  virtual bool RestoreFirewallRules(
      const std::vector<FirewallRuleSettings>& rules);
  // Removes every rule of the browser.
  virtual void RemoveFirewallRules();

 private:
  FirewallManager();

  AdvancedFirewallManager manager_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FIREWALL_MANAGER_H_
