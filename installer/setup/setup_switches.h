// The command-line switches of the set-up program, shared by the operation
// dispatch and the operations that read them.
#ifndef INSTALLER_SETUP_SETUP_SWITCHES_H_
#define INSTALLER_SETUP_SETUP_SWITCHES_H_

namespace installer::switches {

// Bare switch names without leading dashes, the form that base::CommandLine's AppendSwitch and
// HasSwitch take.
inline constexpr char kCleanupForDowngradeOperation[] =
    "cleanup-for-downgrade-operation";
// Being inline constexpr, each array has one definition shared by every file that includes this
// header.
inline constexpr char kCleanupForDowngradeVersion[] =
    "cleanup-for-downgrade-version";
inline constexpr char kConfigureBrowserInDirectory[] =
    "configure-browser-in-directory";
inline constexpr char kConfigureUserSettings[] = "configure-user-settings";
inline constexpr char kCreateShortcuts[] = "create-shortcuts";
inline constexpr char kDeleteOldVersions[] = "delete-old-versions";
inline constexpr char kDeleteProfile[] = "delete-profile";
inline constexpr char kDisableSystemTracing[] = "disable-system-tracing";
inline constexpr char kDoNotRemoveSharedItems[] = "do-not-remove-shared-items";
inline constexpr char kEnableSystemTracing[] = "enable-system-tracing";
inline constexpr char kForceConfigureUserSettings[] =
    "force-configure-user-settings";
inline constexpr char kForceUninstall[] = "force-uninstall";
inline constexpr char kInstallLevel[] = "install-level";
inline constexpr char kOnOsUpgrade[] = "on-os-upgrade";
inline constexpr char kReenableAutoupdates[] = "reenable-autoupdates";
inline constexpr char kRegisterDevLumora[] = "register-dev-lumora";
inline constexpr char kRegisterLumoraBrowser[] = "register-lumora-browser";
// base::CommandLine matches whole switch names, so this switch and kRegisterLumoraBrowser never
// match each other despite the shared start.
inline constexpr char kRegisterLumoraBrowserSuffix[] =
    "register-lumora-browser-suffix";
inline constexpr char kRegisterUrlProtocol[] = "register-url-protocol";
inline constexpr char kRemoveLumoraRegistration[] =
    "remove-lumora-registration";
inline constexpr char kRenameLumoraExe[] = "rename-lumora-exe";
inline constexpr char kRunAsAdmin[] = "run-as-admin";
inline constexpr char kSelfDestruct[] = "self-destruct";
inline constexpr char kSetDisplayVersionProduct[] =
    "set-display-version-product";
inline constexpr char kSetDisplayVersionValue[] = "set-display-version-value";
inline constexpr char kSetEstimatedSizeValue[] = "set-estimated-size-value";
inline constexpr char kShowEula[] = "show-eula";
inline constexpr char kStartupEventHandle[] = "startup-event-handle";
inline constexpr char kSystemLevel[] = "system-level";
inline constexpr char kTriggerActiveSetup[] = "trigger-active-setup";
// The singleton test appends this same name with AppendSwitch, and after Acquire the installer
// state's operation is UNINSTALL.
inline constexpr char kUninstall[] = "uninstall";

}  // namespace installer::switches

#endif  // INSTALLER_SETUP_SETUP_SWITCHES_H_
