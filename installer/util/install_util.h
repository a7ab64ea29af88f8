// Small self-contained helpers of the installer: elevated launches, checks
// of the system and the user's token, localized product names, sentinel
// files, values under the product state key, enrollment token locations,
// the MSI packed GUID, the installer result and the exit code.
#ifndef INSTALLER_UTIL_INSTALL_UTIL_H_
#define INSTALLER_UTIL_INSTALL_UTIL_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "installer/util/install_status.h"
#include "win32/advapi32/access_token.h"
#include "win32/types.h"

namespace base {
class CommandLine;
class FilePath;
class Version;
}  // namespace base

namespace installer {

class WorkItemList;

class InstallUtil {
 public:
  InstallUtil() = delete;

  // Starts |command_line| elevated ("runas") and waits for it. True when
  // its exit code was read; then *|exit_code| (when given) holds it.
  static bool ExecuteExeAsAdmin(const base::CommandLine& command_line,
                                win32::DWORD* exit_code);

  // Starts the Active Setup command of the product for the current user,
  // without waiting.
  static void RunActiveSetupStubPath();

  // Windows 10 or later.
  static bool IsOsSupported();
  static bool IsPerUserInstall();
  // Whether the current token holds the interactive-logon group.
  static bool IsInteractiveUser();

  static std::u16string GetLocalizedProductName();
  static std::u16string GetLocalizedShortProductName();
  static std::u16string GetLocalizedAppsShortcutName();
  static std::u16string GetLocalizedAppDescription();
  static std::u16string GetLocalizedShortcutDescription();

  // "Software\Classes\CLSID\{...}" of the toast activator.
  static std::u16string GetClsidKeyPath();

  // True also when the user data directory is unknown.
  static bool IsFirstRunSentinelPresent();
  static bool GetEulaSentinelFilePath(base::FilePath* path);
  // Today as "yyyyMMdd"; empty on failure.
  static std::u16string GetCurrentDate();

  // Appends the install mode's switch and a "channel" switch given to this
  // process, so a child serves the same mode and channel.
  static void AppendModeAndChannelSwitches(base::CommandLine* command_line);

  // Values under the product state key at the process's level.
  static bool GetClientStateLanguage(std::u16string* language);
  static bool GetClientStateBrand(std::u16string* brand);
  static std::optional<base::Version> GetDowngradeVersion();
  // Written at HKEY_LOCAL_MACHINE whatever the level.
  static bool SetEulaAccepted(bool accepted);
  static void SetInstallerProgress(bool system_level,
                                   const std::u16string& key_path,
                                   win32::DWORD progress);

  static std::vector<std::pair<std::u16string, std::u16string>>
  GetCloudManagementEnrollmentTokenRegistryPaths();
  // The first token found in the policy locations; empty when none.
  static std::u16string GetCloudManagementEnrollmentToken();
  // (key path, value name) under HKEY_LOCAL_MACHINE.
  static std::pair<std::u16string, std::u16string>
  GetCloudManagementDmTokenLocation(bool browser_location);
  // The key (not open on failure) and the value name.
  static std::pair<base::win::RegistryKey, std::u16string>
  OpenDmTokenRegistryKey(bool read_only, bool browser_location);

  // The 32-character form MSI uses in key names for a GUID text in the form
  // 8-4-4-4-12 (hex digits, no braces); empty for any other text.
  static std::u16string
  GetMsiProductPackedGuid(const std::u16string& guid_text);

  // |program| quoted, a blank and |arguments|, parsed as a command line.
  static base::CommandLine
  MakeUninstallCommand(const std::u16string& program,
                       const std::u16string& arguments);

  // Appends to |list| the items that write the installer result values
  // under root\|key_path|; a |message_id| of 0 and an empty or absent
  // |launch_command| leave their values as they are.
  static void WriteInstallerResult(bool system_level,
                                   const std::u16string& key_path,
                                   InstallStatus status, int message_id,
                                   const std::u16string* launch_command,
                                   WorkItemList* list);
  [[nodiscard]] static bool IsSuccessStatus(InstallStatus status);
  // 0 for a success status, the status itself otherwise.
  [[nodiscard]] static int GetInstallReturnCode(InstallStatus status);
};

// The name of the browser's auto-launch value in the Run key; empty without
// a user data directory.
std::u16string GetAutoLaunchValueName();
void RemoveAutoLaunchValue();

// Enables one privilege of the process token while it lives.
class ScopedTokenPrivilege {
 public:
  explicit ScopedTokenPrivilege(const char16_t* privilege_name);
  ScopedTokenPrivilege(const ScopedTokenPrivilege&) = delete;
  ScopedTokenPrivilege& operator=(const ScopedTokenPrivilege&) = delete;
  ~ScopedTokenPrivilege();

  bool is_enabled() const { return is_enabled_; }

 private:
  bool is_enabled_ = false;
  base::win::ScopedHandle token_;
  win32::TOKEN_PRIVILEGES previous_privileges_ = {};
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_UTIL_H_
