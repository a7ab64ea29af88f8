// Registration of the browser with the Windows shell: the registration
// suffix and the identifiers built on it, the registry entries of every
// shell registration, the registration flows and the default-browser
// request.
#ifndef INSTALLER_UTIL_SHELL_UTIL_H_
#define INSTALLER_UTIL_SHELL_UTIL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/win/shortcut.h"
#include "installer/util/registry_entry.h"
#include "win32/types.h"

namespace installer {

using RegistryEntryList = std::vector<std::unique_ptr<RegistryEntry>>;

// Protocol-to-ProgID pairs, sorted by protocol, protocols unique.
struct ProtocolAssociations {
  // Holds protocol and ProgID pairs as (protocol, ProgID); `ParseProtocolAssociations` produces
  // one, and `RegisterBrowserAndProtocols` and `GetProtocolCapabilityEntries` take one.
  ProtocolAssociations();
  ProtocolAssociations(const ProtocolAssociations&);
  ProtocolAssociations& operator=(const ProtocolAssociations&);
  ~ProtocolAssociations();

  std::vector<std::pair<std::u16string, std::u16string>> associations;
};

// Every member is static; the class groups the registration, default-browser and shortcut
// functions together with their nested enums and `ShortcutProperties`.
class ShellUtil {
 public:
  // Which registration of the browser a check of IsRegisteredToExecutable
  // reads.
  enum RegistrationCheck : int32_t {
    // The unit test shows that a per-user ProgID command naming another program makes this check
    // fail even when the machine-wide command names this executable.
    kCheckProgIdInHkcuThenHklm = 0,
    kCheckClientInHkcuThenHklm = 1,
    kCheckClientInHklm = 2,
  };

  // Registration suffix and identifiers.
  static void GetUserSidSuffix(std::u16string* suffix);
  // The unit test expects a dot followed by the current user's name, for example ".alex" for a
  // user named alex.
  static void GetUserNameSuffix(std::u16string* suffix);
  // The unit test pins these results: the SID form when nothing is registered, the user-name form
  // once a per-user ProgID command under that suffix names this executable, and an empty string
  // for a machine-wide install.
  static std::u16string
  GetCurrentInstallationSuffix(const base::FilePath& browser_exe);
  // Overwrites |suffix| rather than appending to it; a machine-wide install gets an empty suffix
  // even when |suffix| held text before. For a per-user install, an unsuffixed client key whose
  // command names this executable makes the result empty.
  static void GetSuffixForRegistration(const base::FilePath& browser_exe,
                                       std::u16string* suffix);
  static bool IsRegisteredToExecutable(const base::FilePath& browser_exe,
                                       const std::u16string& suffix,
                                       RegistrationCheck check);
  // Only the machine-wide client key counts here: the unit test returns false while the same
  // command exists only per-user.
  static bool IsRegisteredInHklm(const base::FilePath& browser_exe,
                                 const std::u16string& suffix);
  // The result is "QuiskHTM" followed by the suffix. With the 27-character SID suffix this gives 8
  // + 27 = 35 characters.
  static std::u16string GetBrowserProgId(const std::u16string& suffix);
  static std::u16string GetPdfProgId(const std::u16string& suffix);
  // Without a per-user install the id is plain "QUISKBrowser"; with one it gains the SID suffix. A
  // suffix switch on the command line replaces the SID, and a result longer than 64 characters
  // loses the character at index 32.
  static std::u16string GetBrowserModelId(bool is_per_user_install);
  static std::u16string
  GetRegisteredApplicationName(const base::FilePath& browser_exe);
  static std::u16string
  GetStartMenuInternetKeyPath(const std::u16string& suffix);
  // Joins the path and the index with a comma, adding no quotes even when the path has spaces; a
  // negative index stays as written, for example "C:\a b\x.exe,-7".
  static std::u16string FormatIconLocation(const base::FilePath& path,
                                           int icon_index);

  // Writes |entries| under |root| as one work item list: rolled back on
  // failure, or, with |best_effort|, every item tried and none undone.
  static bool AddRegistryEntries(win32::HKEY root,
                                 const RegistryEntryList& entries,
                                 bool best_effort);

  // Entry builders; each appends to |entries| and touches no registry.
  static void GetProgIdRegistrationEntries(const base::FilePath& browser_exe,
                                           const std::u16string& suffix,
                                           RegistryEntryList* entries);
  // The unit test pins the combined output of `GetProgIdRegistrationEntries`, this function,
  // `GetAppRegistrationEntries` and `GetAppUrlSchemeEntries`, row by row and in order, so changing
  // the order of entries breaks that test.
  static void GetFileAssociationEntries(const base::FilePath& browser_exe,
                                        const std::u16string& suffix,
                                        RegistryEntryList* entries);
  static void GetAppRegistrationEntries(const base::FilePath& browser_exe,
                                        const std::u16string& suffix,
                                        RegistryEntryList* entries);
  // Takes no suffix, so the browser's own URL scheme key is the same for machine-wide and per-user
  // installs.
  static void GetAppUrlSchemeEntries(const base::FilePath& browser_exe,
                                     RegistryEntryList* entries);
  static void
  GetProtocolCapabilityEntries(const std::u16string& suffix,
                               const ProtocolAssociations& protocols,
                               RegistryEntryList* entries);
  static void GetProtocolHandlerEntries(const std::u16string& protocol,
                                        const std::u16string& icon,
                                        const std::u16string& open_command,
                                        RegistryEntryList* entries);

  // Default-browser state.
  enum DefaultState : int32_t {
    // The enumerators carry explicit `int32_t` values, so renumbering them changes what any stored
    // number means.
    UNKNOWN_DEFAULT = 0,
    NOT_DEFAULT = 1,
    IS_DEFAULT = 2,
    OTHER_MODE_IS_DEFAULT = 3,
  };
  static DefaultState
  GetDefaultStateForProtocols(const base::FilePath& browser_exe,
                              const std::vector<std::u16string>& protocols);
  static DefaultState
  ProbeDefaultBrowserState(const base::FilePath& browser_exe);

  // Browser registration and the default-browser request.
  static bool RegisterBrowserEntries(const base::FilePath& browser_exe,
                                     const std::u16string& suffix,
                                     bool best_effort);
  // Unlike `RegisterBrowserEntries`, this takes no best-effort flag.
  static bool RegisterBrowserForUser(const base::FilePath& browser_exe,
                                     const std::u16string& suffix);
  static void RegisterBrowserBestEffort(const base::FilePath& browser_exe);
  // Pairs "protocol:ProgID" separated by ","; pairs whose protocol is not
  // a URL scheme, or whose ProgID is empty or holds a backslash, are
  // dropped, since an elevated run writes a classes key for each. No value
  // when no pair remains.
  static std::optional<ProtocolAssociations>
  ParseProtocolAssociations(const std::u16string& text);
  static bool RegisterBrowserAndProtocols(const base::FilePath& browser_exe,
                                          const std::u16string& suffix,
                                          const ProtocolAssociations& protocols,
                                          bool elevate_if_not_admin);
  static bool MakeDefaultBrowser(const base::FilePath& browser_exe);

  // Shortcuts.
  enum ShellChange : int32_t {
    CURRENT_USER = 1,
    SYSTEM_LEVEL = 2,
  };
  enum ShortcutLocation : int32_t {
    SHORTCUT_LOCATION_DESKTOP = 0,
    SHORTCUT_LOCATION_QUICK_LAUNCH = 1,
    SHORTCUT_LOCATION_START_MENU_ROOT = 2,
    SHORTCUT_LOCATION_START_MENU_APPS_DIR = 3,
    SHORTCUT_LOCATION_TASKBAR_PINS = 4,
    SHORTCUT_LOCATION_APP_SHORTCUTS = 5,
    SHORTCUT_LOCATION_STARTUP = 6,
  };
  enum ShortcutOperation : int32_t {
    SHELL_SHORTCUT_CREATE_ALWAYS = 0,
    SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL = 1,
    SHELL_SHORTCUT_REPLACE_EXISTING = 2,
    SHELL_SHORTCUT_UPDATE_EXISTING = 3,
  };

  struct ShortcutProperties {
    // Each setter below ORs in its own bit, so `options` records which fields a caller set
    // explicitly; a field whose bit is clear still holds its default.
    enum Options : uint32_t {
      PROPERTIES_TARGET = 0x01,
      PROPERTIES_ARGUMENTS = 0x02,
      PROPERTIES_DESCRIPTION = 0x04,
      PROPERTIES_ICON = 0x08,
      PROPERTIES_APP_ID = 0x10,
      PROPERTIES_SHORTCUT_NAME = 0x20,
      PROPERTIES_TOAST_ACTIVATOR_CLSID = 0x40,
    };

    // `level` has no option bit; this constructor is the only place shown that sets it.
    explicit ShortcutProperties(ShellChange level_in);
    ShortcutProperties(const ShortcutProperties&);
    ~ShortcutProperties();

    void set_target(const base::FilePath& value) {
      target = value;
      options |= PROPERTIES_TARGET;
    }
    void set_arguments(const std::u16string& value) {
      arguments = value;
      options |= PROPERTIES_ARGUMENTS;
    }
    void set_description(const std::u16string& value) {
      description = value;
      options |= PROPERTIES_DESCRIPTION;
    }
    // The path and the index share the single `PROPERTIES_ICON` bit, so neither can be marked as
    // set without the other.
    void set_icon(const base::FilePath& value, int index) {
      icon = value;
      icon_index = index;
      options |= PROPERTIES_ICON;
    }
    void set_app_id(const std::u16string& value) {
      app_id = value;
      options |= PROPERTIES_APP_ID;
    }
    void set_shortcut_name(const std::u16string& value) {
      shortcut_name = value;
      options |= PROPERTIES_SHORTCUT_NAME;
    }
    void set_toast_activator_clsid(const win32::GUID& value) {
      toast_activator_clsid = value;
      options |= PROPERTIES_TOAST_ACTIVATOR_CLSID;
    }
    // Sets no bit in `options`; callers read `pin_to_taskbar` directly.
    void set_pin_to_taskbar(bool value) { pin_to_taskbar = value; }

    ShellChange level;
    base::FilePath target;
    std::u16string arguments;
    std::u16string description;
    base::FilePath icon;
    // Meaningful only when `PROPERTIES_ICON` is set.
    int icon_index = 0;
    std::u16string app_id;
    std::u16string shortcut_name;
    // Zero-initialised until `set_toast_activator_clsid` sets it.
    win32::GUID toast_activator_clsid = {};
    bool pin_to_taskbar = false;
    // A mask of the `Options` bits; it starts at zero, meaning no optional field is set.
    uint32_t options = 0;
  };

  static void AddDefaultShortcutProperties(const base::FilePath& browser_exe,
                                           ShortcutProperties* properties);
  static bool GetShortcutPath(ShortcutLocation location, ShellChange level,
                              base::FilePath* path);
  // |pinned| may be left null; it defaults to nullptr for callers that do not need the pin result.
  static bool CreateOrUpdateShortcut(ShortcutLocation location,
                                     const ShortcutProperties& properties,
                                     ShortcutOperation operation,
                                     bool* pinned = nullptr);
  // The preparing half of CreateOrUpdateShortcut; writes nothing.
  static bool PrepareShortcut(ShortcutLocation location,
                              const ShortcutProperties& properties,
                              ShortcutOperation operation,
                              base::win::ShortcutOperation* link_operation,
                              base::win::ShortcutProperties* link_properties,
                              bool* should_install,
                              base::FilePath* shortcut_path);

  // Shortcut removal and retargeting.
  using ShortcutFilterCallback = base::RepeatingCallback<bool(
      const base::FilePath& target, const std::u16string& args)>;
  using ShortcutOperationCallback =
      base::RepeatingCallback<bool(const base::FilePath& shortcut_path)>;
  // |filter| receives each shortcut's target and arguments, and |action| receives the shortcut's
  // own path; both report their result as a bool.
  static bool BatchShortcutAction(const ShortcutFilterCallback& filter,
                                  const ShortcutOperationCallback& action,
                                  ShortcutLocation location, ShellChange level);
  static bool
  RemoveShortcutsAtLocation(ShortcutLocation location, ShellChange level,
                            const std::vector<base::FilePath>& target_paths);
  static void RemoveAllShortcuts(ShellChange level,
                                 const std::vector<base::FilePath>& targets);
  // Both the old and the new target are full file paths.
  static bool RetargetShortcuts(ShortcutLocation location, ShellChange level,
                                const base::FilePath& old_target,
                                const base::FilePath& new_target);
};

// Default-browser records in the product state key.
void RecordDefaultBrowserState(ShellUtil::DefaultState state);
void RecordLastOsUpgrade();
void UpdateDefaultBrowserRecord(const base::FilePath& browser_exe);

// Taskbar pins, through the shell's pinned list.
bool CanPinToTaskbar();
// Both pin functions take the path of the shortcut file, not the executable it targets.
bool PinShortcutToTaskbar(const base::FilePath& shortcut);
bool UnpinShortcutFromTaskbar(const base::FilePath& shortcut);
bool SetInstallerPinnedFlag(bool value);

}  // namespace installer

#endif  // INSTALLER_UTIL_SHELL_UTIL_H_
