/*
 * Removes an installed browser: its registry registrations, services, shortcuts, files, the
 * running installer's own files and, when asked, the user's profile. HandleUninstall drives a run.
 * UninstallProduct first confirms with the browser or closes it, then removes shortcuts, product
 * keys and registrations, and deletes the files under the target. RemoveInstallerFiles then moves
 * the running set-up executable to a temporary file and deletes its directory, and
 * DeleteDirectoriesIfEmpty trims empty parents. RemoveRegistration clears one registry root for
 * one suffix and is called for each suffix a run may have used.
 */
#include "installer/setup/uninstall.h"

#include <array>
#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/files/file_util_temporary.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/kill.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "installer/setup/active_setup_work_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/launch_lumora.h"
#include "installer/setup/setup_switches.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/update_helper_work_items.h"
#include "installer/setup/user_hive_visitor.h"
#include "installer/util/firewall_manager.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/registry_util.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/process_api.h"
#include "win32/shell32/shell_notify.h"

// An error line that ends with the text of a Win32 error.
#define LOG_ERROR_WITH_ERROR(error)                                            \
  LOGGING_LAZY_STREAM(LOGGING_ERROR_MESSAGE_ERROR(error).stream(),             \
                      LOG_IS_ON(ERROR))

namespace installer {

namespace {

// The browser's executable name: it is appended to the target path, matched in registry keys and
// passed to process cleanup.
constexpr char16_t kBrowserExe[] = u"lumora.exe";
constexpr char16_t kClasses[] = u"Software\\Classes";
constexpr char16_t kStartMenuInternet[] =
    u"Software\\Clients\\StartMenuInternet";
constexpr char16_t kDefaultStartMenuInternet[] =
    u".DEFAULT\\Software\\Clients\\StartMenuInternet";
constexpr char16_t kOpenCommand[] = u"\\shell\\open\\command";
constexpr char16_t kRegisteredApplications[] =
    u"Software\\RegisteredApplications";
constexpr char16_t kAppPaths[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr char16_t kLegacyExtensionProgId[] = u"ValdrineExt";
constexpr char16_t kLegacyExtension[] = u".crx";

// Extensions whose association may name the HTML ProgID; both the OpenWith cleanup and
// DeleteFileAssociations walk all of them.
constexpr std::array<const char16_t*, 8> kHtmlExtensions = {
    u".htm", u".html", u".mhtml", u".shtml",
    u".svg", u".xht",  u".xhtml", u".webp"};
constexpr char16_t kPdfExtension[] = u".pdf";
// URL schemes whose handler key is deleted only when its open command runs this installation's
// browser.
constexpr std::array<const char16_t*, 13> kProtocols = {
    u"http", u"https", u"irc",   u"mailto", u"mms", u"news",  u"nntp",
    u"sms",  u"smsto", u"snews", u"tel",    u"urn", u"webcal"};

// The system's own ProgID for an extension whose association the browser
// took over; null when there is none to put back.
const char16_t* ReplacementProgId(const std::u16string& extension) {
  // Only these four extensions have a known system ProgID; every other one, .pdf included, gets
  // null and is left without a default.
  if (extension == u".htm" || extension == u".html") return u"htmlfile";
  if (extension == u".xht" || extension == u".xhtml") return u"xhtmlfile";
  return nullptr;
}

std::u16string ClassesPath(const std::u16string& name) {
  return std::u16string(kClasses) + u"\\" + name;
}

bool HasMachineClassesKey(const std::u16string& name) {
  base::win::RegistryKey key;
  return key.Open(win32::HKEY_LOCAL_MACHINE, ClassesPath(name).c_str(),
                  win32::KEY_QUERY_VALUE) == win32::ERROR_SUCCESS;
}

// Removes the elevation and tracing services together with their COM class and interface
// registrations, then the tracing service's state directory. A failure is logged and the next step
// still runs.
void DeleteServices() {
  const std::u16string state_key = GetProductStateKeyPath();
  const std::u16string elevation = GetElevationServiceName();
  if (!InstallServiceWorkItem::DeleteService(elevation, state_key,
                                             {InstallModeElevationClsid(), 1},
                                             {InstallModeElevationIid(), 1})) {
    LOG(WARNING) << "Failed to delete " << base::UTF16ToUTF8(elevation);
  }
  const std::u16string tracing = GetTracingServiceName();
  if (!InstallServiceWorkItem::DeleteService(tracing, state_key,
                                             {InstallModeTracingClsid(), 1},
                                             {InstallModeTracingIid(), 1})) {
    LOG(WARNING) << "Failed to delete " << base::UTF16ToUTF8(tracing);
  }

  base::FilePath system_temp;
  // Without the system temporary directory the state directory cannot be located, so it is left
  // alone.
  if (!base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp)) return;
  const base::FilePath state_dir =
      system_temp.Append(GetElevatedTracingStateName());
  if (base::DeletePathRecursively(state_dir)) {
    VLOG(1) << "Deleted elevated_tracing_service state in " << state_dir;
  } else {
    PLOG(WARNING) << "Error deleting elevated_tracing_service state in "
                  << state_dir;
  }
}

// Removes the Start Menu Internet clients that run |browser_exe|, and the
// default client value where it names one of them.
void DeleteStartMenuInternetClients(win32::HKEY root,
                                    const base::FilePath& browser_exe) {
  const ProgramPathPredicate runs_browser(browser_exe);
  // The walk goes from the last client to the first, so deleting the one
  // at hand leaves the indexes still to come in place.
  for (base::win::RegistryKeyIterator it(root, kStartMenuInternet); it.Valid();
       ++it) {
    const std::u16string client = it.Name();
    const std::u16string client_key =
        std::u16string(kStartMenuInternet) + u"\\" + client;
    // The client key is deleted only when the default value of its shell\open\command names this
    // browser; a client of another program gives kNoMatch and is kept.
    if (DeleteRegistryKeyIf(root, client_key, client_key + kOpenCommand, 0,
                            nullptr, runs_browser) == kNoMatch) {
      continue;
    }
    const ValueEqualsPredicate names_client(client);
    // The default value of StartMenuInternet picks the default client; it is cleared only when it
    // names the client just deleted.
    DeleteRegistryValueIf(root, kStartMenuInternet, 0, nullptr, names_client);
    if (root == win32::HKEY_LOCAL_MACHINE) {
      // For a machine-wide client, the same choice under HKEY_USERS\.DEFAULT is cleared too.
      DeleteRegistryValueIf(win32::HKEY_USERS, kDefaultStartMenuInternet, 0,
                            nullptr, names_client);
    }
  }
}

// Removes the browser's file associations under |root| and, under
// HKEY_LOCAL_MACHINE, puts the system's own HTML ProgIDs back.
void DeleteFileAssociations(const InstallerState& installer_state,
                            win32::HKEY root, const std::u16string& suffix,
                            const std::u16string& html_prog_id,
                            const std::u16string& pdf_prog_id) {
  // A per-user install without a suffix shares its ProgID's name with a
  // machine-wide install; while that one is registered, the associations
  // are its own.
  if (!installer_state.IsSystemLevel() && suffix.empty() &&
      HasMachineClassesKey(html_prog_id)) {
    return;
  }
  // Extensions whose default value named one of this browser's ProgIDs and was deleted; only these
  // may get a system ProgID back.
  std::vector<std::u16string> orphaned;
  const ValueEqualsPredicate is_html_prog_id(html_prog_id);
  for (const char16_t* extension : kHtmlExtensions) {
    // The extension's default value is deleted only when it equals |html_prog_id|, so another
    // program's association stays. For example, .html pointing at the HTML ProgID gives
    // kMatchDeleted and joins |orphaned|.
    if (DeleteRegistryValueIf(root, ClassesPath(extension).c_str(), 0, nullptr,
                              is_html_prog_id) == kMatchDeleted) {
      orphaned.push_back(extension);
    }
  }
  if (DeleteRegistryValueIf(root, ClassesPath(kPdfExtension).c_str(), 0,
                            nullptr, ValueEqualsPredicate(pdf_prog_id)) ==
      kMatchDeleted) {
    orphaned.push_back(kPdfExtension);
  }
  // Only HKEY_LOCAL_MACHINE gets replacements; under a user root the deleted values simply stay
  // gone.
  if (root != win32::HKEY_LOCAL_MACHINE) return;

  for (const std::u16string& extension : orphaned) {
    const char16_t* replacement = ReplacementProgId(extension);
    if (!replacement) {
      LOG(WARNING) << "No known replacement ProgID for "
                   << base::UTF16ToUTF8(extension) << " files.";
      continue;
    }
    // The replacement is written only when that ProgID's class exists in the machine hive, so an
    // extension is never pointed at an unregistered class.
    if (!HasMachineClassesKey(replacement)) continue;
    base::win::RegistryKey key;
    if (key.Open(win32::HKEY_LOCAL_MACHINE, ClassesPath(extension).c_str(),
                 win32::KEY_SET_VALUE) != win32::ERROR_SUCCESS ||
        key.WriteValue(u"", replacement) != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to restore system-level filetype association "
                 << base::UTF16ToUTF8(extension) << " = "
                 << base::UTF16ToUTF8(replacement);
    }
  }
}

// Deletes each of |paths| under one user's hive; never stops the walk.
bool DeleteUserKeys(const std::vector<std::u16string>& paths,
                    const std::u16string& sid,
                    base::win::RegistryKey* hive_root) {
  // Each key is deleted with all its sub-keys; a key that is not there is neither an error nor
  // logged.
  for (const std::u16string& path : paths) {
    const win32::LONG result =
        hive_root->DeleteKey(path.c_str(), /*recursive=*/true);
    if (result == win32::ERROR_SUCCESS) {
      VLOG(1) << "Deleted " << base::UTF16ToUTF8(sid) << "\\"
              << base::UTF16ToUTF8(path);
    } else if (result != win32::ERROR_FILE_NOT_FOUND) {
      LOG_ERROR_WITH_ERROR(result)
          << "Failed deleting " << base::UTF16ToUTF8(sid) << "\\"
          << base::UTF16ToUTF8(path);
    }
  }
  // Every hive gets true, so a failure in one user's hive is only logged.
  return true;
}

}  // namespace

// Strips |root| of the registrations made for |suffix|: ProgIDs, app ID, URL scheme, CLSID key,
// machine services, Start Menu clients, App Paths, OpenWith entries, protocol handlers and file
// associations. No deletion's result stops the next one, and |*status| is always set to
// kUninstallSuccessful.
bool RemoveRegistration(const InstallerState& installer_state, win32::HKEY root,
                        const std::u16string& suffix, InstallStatus* status) {
  const base::FilePath browser_exe =
      installer_state.target_path().Append(kBrowserExe);
  // With prefix P and suffix ".user" the ProgID is P.user; the same suffix goes on the PDF ProgID
  // and the app name.
  const std::u16string html_prog_id =
      std::u16string(InstallModeHtmlProgIdPrefix()) + suffix;
  const std::u16string pdf_prog_id =
      std::u16string(InstallModePdfProgIdPrefix()) + suffix;
  const std::u16string app_name = InstallModeAppName() + suffix;

  DeleteSoftwareClassesKey(root, html_prog_id);
  // The PDF document ProgID is registered beside the HTML one, and its open
  // command runs the browser too: left behind, PDF files would open with a
  // program that is gone.
  DeleteSoftwareClassesKey(root, pdf_prog_id);
  DeleteSoftwareClassesKey(root, InstallModeAppId() + suffix);
  const std::u16string url_scheme = base::ASCIIToWide(InstallModeUrlScheme());
  // A mode without a URL scheme gives an empty name, which the CHECK in DeleteSoftwareClassesKey
  // would reject.
  if (!url_scheme.empty()) DeleteSoftwareClassesKey(root, url_scheme);
  DeleteRegistryKey(root, InstallUtil::GetClsidKeyPath(), 0);

  // Services exist only for a machine-wide install.
  if (installer_state.IsSystemLevel()) DeleteServices();

  DeleteStartMenuInternetClients(root, browser_exe);

  DeleteRegistryValue(root, kRegisteredApplications, 0, app_name);

  DeleteRegistryKey(
      root, std::u16string(kClasses) + u"\\Applications\\" + kBrowserExe, 0);
  DeleteRegistryKey(root, std::u16string(kAppPaths) + u"\\" + kBrowserExe, 0);

  // Removes this browser from each extension's Open With list and its ProgID from OpenWithProgids,
  // leaving other programs' entries alone.
  for (const char16_t* extension : kHtmlExtensions) {
    const std::u16string extension_key = ClassesPath(extension);
    DeleteRegistryKey(root, extension_key + u"\\OpenWithList\\" + kBrowserExe,
                      0);
    DeleteRegistryValue(root, extension_key + u"\\OpenWithProgids", 0,
                        html_prog_id);
  }
  DeleteRegistryValue(root, ClassesPath(kPdfExtension) + u"\\OpenWithProgids",
                      0, pdf_prog_id);

  // Clears the default client when it names this install's app name, whether or not a client key
  // was deleted above.
  DeleteRegistryValueIf(root, kStartMenuInternet, 0, nullptr,
                        ValueEqualsPredicate(app_name));

  const ProgramPathPredicate runs_browser(browser_exe);
  for (const char16_t* protocol : kProtocols) {
    const std::u16string protocol_key = ClassesPath(protocol);
    // Only protocol keys whose open command runs this browser are removed; a handler registered by
    // another program is kept.
    DeleteRegistryKeyIf(root, protocol_key, protocol_key + kOpenCommand, 0,
                        nullptr, runs_browser);
  }

  DeleteFileAssociations(installer_state, root, suffix, html_prog_id,
                         pdf_prog_id);

  *status = kUninstallSuccessful;
  return true;
}

void DeleteSoftwareClassesKey(win32::HKEY root, const std::u16string& name) {
  // An empty name would take every class of |root| along.
  CHECK(!name.empty());
  DeleteRegistryKey(root, ClassesPath(name), 0);
}

// The name of the tracing service's state directory in the system temporary directory; with an
// empty install suffix it is "QUISK BrowserTracing".
std::u16string GetElevatedTracingStateName() {
  return std::u16string(u"QUISK Browser") +
         GetProcessInstallDetails()->mode().install_suffix + u"Tracing";
}

void RemoveActiveSetupEntries(const InstallerState& installer_state) {
  VLOG(1) << "Uninstalling registry entries for Active Setup.";
  if (!installer_state.IsSystemLevel()) {
    VLOG(1) << "No Active Setup processing to do for user-level install.";
    return;
  }
  const std::u16string active_setup_path = GetActiveSetupKeyPath();
  DeleteRegistryKey(win32::HKEY_LOCAL_MACHINE, active_setup_path, 0);

  // Each user's record sits in the hive's own view and in the 32-bit one.
  std::u16string wow64_path = active_setup_path;
  wow64_path.insert(9, u"Wow6432Node\\");
  VLOG(1) << "Uninstall per-user Active Setup keys.";
  // Both paths are bound in; VisitUserHives supplies each hive's SID and root key as
  // DeleteUserKeys' remaining arguments.
  VisitUserHives(base::BindRepeating(
      &DeleteUserKeys,
      std::vector<std::u16string>{active_setup_path, wow64_path}));
}

// Removes the legacy extension ProgID and the .crx key from both roots; only the machine root's
// ProgID carries the installation suffix.
void DeleteLegacyExtensionAssociation(const base::FilePath& browser_exe) {
  for (win32::HKEY root :
       {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
    const std::u16string suffix =
        root == win32::HKEY_LOCAL_MACHINE
            ? ShellUtil::GetCurrentInstallationSuffix(browser_exe)
            : std::u16string();
    DeleteRegistryKey(root, ClassesPath(kLegacyExtensionProgId + suffix), 0);
    DeleteRegistryKey(root, ClassesPath(kLegacyExtension), 0);
  }
}

// ---------------------------------------------------------------------------
// Removing the product.

namespace {

// Exit codes of the browser's uninstall confirmation.
constexpr int kBrowserCancelCodes[] = {2, 10, 11};
// The exit code with which the browser asks for the profile to be deleted too; any code outside
// kBrowserCancelCodes lets the uninstall go on.
constexpr int kBrowserDeleteProfile = 12;
// The exit code of browser processes that an uninstall ends.
constexpr int kBrowserKilledExitCode = 2;

constexpr char16_t kProxyExe[] = u"lumora_proxy.exe";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Lowers only A to Z; every other character, non-ASCII included, is compared as it is.
char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// Ignores case for ASCII letters only: "C:\App" equals "c:\aPP", and strings of different length
// never match.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// |path| equals |dir| or lies below it (path comparison, without case).
bool IsSameOrBelow(const base::FilePath& dir, const base::FilePath& path) {
  return IsImagePathInDirectory(path.value(), dir.value());
}

void CloseBrowserProcesses(const InstallerState& installer_state) {
  // Ends only lumora.exe processes whose image lies under this install's target, so a copy run
  // from elsewhere survives; no wait is given, and each ended process gets kBrowserKilledExitCode.
  const ImagePathProcessFilter filter(installer_state.target_path().value());
  base::CleanupProcesses(kBrowserExe, base::TimeDelta(), kBrowserKilledExitCode,
                         &filter);
}

// Asks the browser whether to go on; sets |*delete_profile| when it asks for
// the profile to go too. False when it cancelled.
bool ConfirmWithBrowser(const InstallerState& installer_state,
                        bool* delete_profile) {
  base::CommandLine options;
  options.AppendSwitch(switches::kUninstall);
  VLOG(1) << "Launching Lumora to do uninstall tasks.";
  int exit_code = 0;
  if (LaunchBrowserAndWait(installer_state.target_path(), options,
                           &exit_code)) {
    VLOG(1) << "lumora.exe launched for uninstall confirmation returned: "
            << exit_code;
    // Exit codes 2, 10 and 11 cancel; 12 goes on and asks for the profile's deletion; any other
    // code simply goes on.
    for (int cancel : kBrowserCancelCodes) {
      if (exit_code == cancel) return false;
    }
    if (exit_code == kBrowserDeleteProfile) *delete_profile = true;
  } else {
    // When the browser cannot be launched nobody was asked, so the uninstall goes on without
    // deleting the profile.
    PLOG(ERROR) << "Failed to launch lumora.exe for uninstall confirmation.";
  }
  return true;
}

// A user without administrator rights cannot undo the machine-wide
// registration: an elevated copy of this run does it.
void RemoveMachineRegistrationElevated(const base::FilePath& browser_exe,
                                       const base::CommandLine& command_line,
                                       bool remove_shared_items) {
  const std::u16string suffix =
      ShellUtil::GetCurrentInstallationSuffix(browser_exe);
  // Nothing to do when shared items stay, no machine registration exists, the user is already an
  // administrator, or this run is itself the elevated copy. The last test keeps the elevated run,
  // which carries kRunAsAdmin, from launching another.
  if (!remove_shared_items ||
      !ShellUtil::IsRegisteredInHklm(browser_exe, suffix) ||
      win32::IsUserAnAdmin() || command_line.HasSwitch(switches::kRunAsAdmin)) {
    return;
  }
  base::CommandLine elevated(command_line);
  elevated.AppendSwitch(switches::kRunAsAdmin);
  // The elevated copy gets the same command line plus these switches, and the suffix when there is
  // one, so it removes the registration for the same suffix.
  elevated.AppendSwitch(switches::kRemoveLumoraRegistration);
  if (!suffix.empty()) {
    elevated.AppendSwitchNative(switches::kRegisterLumoraBrowserSuffix, suffix);
  }
  // The elevated run's exit code is written into |exit_code| but not read; the uninstall goes on
  // whatever it returns.
  win32::DWORD exit_code = kRegistrationFailed;
  InstallUtil::ExecuteExeAsAdmin(elevated, &exit_code);
}

// Points a user-level install's shortcuts at the system-level browser and proxy, each only when
// that executable exists; a missing one is logged and its shortcuts are left as they are.
void RetargetToSystemLevel(const InstallerState& installer_state,
                           const base::FilePath& browser_exe,
                           const base::FilePath& proxy_exe) {
  VLOG(1) << "Retargeting user-generated Lumora shortcuts.";
  const base::FilePath system_dir =
      GetInstalledDirectory(/*system_level=*/true);
  if (system_dir.empty()) {
    LOG(ERROR) << "Retarget failed: system-level Lumora install directory not "
                  "found.";
  } else if (const base::FilePath system_browser =
                 system_dir.Append(kBrowserExe);
             base::PathExists(system_browser)) {
    RetargetUserShortcuts(installer_state, browser_exe, system_browser);
  } else {
    LOG(ERROR) << "Retarget failed: system-level Lumora not found.";
  }
  const base::FilePath system_proxy = system_dir.empty()
                                          ? base::FilePath(kProxyExe)
                                          : system_dir.Append(kProxyExe);
  VLOG(1) << "Retargeting user-generated Lumora Proxy shortcuts.";
  if (!system_dir.empty() && base::PathExists(system_proxy)) {
    RetargetUserShortcuts(installer_state, proxy_exe, system_proxy);
  } else {
    LOG(ERROR) << "Retarget failed: system-level Lumora Proxy not found.";
  }
}

// Clears HKEY_CURRENT_USER for every suffix the registration may have used. HKEY_LOCAL_MACHINE is
// cleared too when the install is machine-wide, or when shared items go and a machine registration
// exists.
void RemoveProductRegistration(const InstallerState& installer_state,
                               const base::FilePath& browser_exe,
                               bool remove_shared_items) {
  InstallStatus ignored = kRegistrationFailed;
  const std::u16string suffix =
      ShellUtil::GetCurrentInstallationSuffix(browser_exe);
  RemoveRegistration(installer_state, win32::HKEY_CURRENT_USER, suffix,
                     &ignored);
  // When a suffix S is found, the unsuffixed registration and the one with the user-name suffix
  // are cleared as well; the latter is skipped when it equals S, which was already done.
  if (!suffix.empty()) {
    RemoveRegistration(installer_state, win32::HKEY_CURRENT_USER, u"",
                       &ignored);
    std::u16string user_suffix;
    ShellUtil::GetUserNameSuffix(&user_suffix);
    if (user_suffix != suffix) {
      RemoveRegistration(installer_state, win32::HKEY_CURRENT_USER, user_suffix,
                         &ignored);
    }
  }
  if (installer_state.IsSystemLevel() ||
      (remove_shared_items &&
       ShellUtil::IsRegisteredInHklm(browser_exe, suffix))) {
    RemoveRegistration(installer_state, win32::HKEY_LOCAL_MACHINE, suffix,
                       &ignored);
  }
}

// Deletes what lies below the target path, except the directory of the
// running set-up executable and the directories above it. False when an
// entry could not be deleted even after the browser was closed.
bool DeleteInstalledFiles(const InstallerState& installer_state,
                          const base::FilePath& absolute_setup_exe) {
  const base::FilePath& target = installer_state.target_path();
  // The Temp directory in the target's parent is removed first through SelfCleaningTempDir; a
  // failure there is only logged.
  const base::FilePath temp_dir = target.DirName().Append(u"Temp");
  if (base::DirectoryExists(temp_dir)) {
    SelfCleaningTempDir temp;
    if (!temp.Initialize(target.DirName(), u"Temp") || !temp.Delete()) {
      LOG(ERROR) << "Failed to delete temp dir " << temp_dir;
    }
  }

  base::FilePath kept;
  // |kept| is set only when the set-up executable lies under the target. A set-up directly in the
  // target makes |kept| the target itself, so every entry is skipped.
  if (target.IsParent(absolute_setup_exe)) kept = absolute_setup_exe.DirName();

  base::FileEnumerator entries(target, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    if (!kept.empty() &&
        (IsSameOrBelow(kept, entry) || IsSameOrBelow(entry, kept))) {
      continue;
    }
    VLOG(1) << "Deleting install path " << entry;
    // After a failed delete, browser processes under the target are closed and the entry is tried
    // once more. A second failure stops the walk and leaves the remaining entries in place.
    if (base::DeletePathRecursively(entry)) continue;
    LOG(ERROR) << "Failed to delete path (1st try): " << entry;
    CloseBrowserProcesses(installer_state);
    if (base::DeletePathRecursively(entry)) continue;
    LOG(ERROR) << "Failed to delete path (2nd try): " << entry;
    return false;
  }
  return true;
}

// Deletes the profile directory, then its parent and grandparent only while each is empty. The
// partial deletion of the product key in HKEY_CURRENT_USER, given the Extensions and
// NativeMessagingHosts names, runs even when |user_data_dir| is empty.
void DeleteUserProfile(const base::FilePath& user_data_dir) {
  if (!user_data_dir.empty()) {
    VLOG(1) << "Deleting user profile " << user_data_dir;
    if (!base::DeletePathRecursively(user_data_dir)) {
      LOG(ERROR) << "Failed to delete user profile dir: " << user_data_dir;
    }
    const base::FilePath parent = user_data_dir.DirName();
    // The grandparent is tried only when the parent was removed; a parent holding anything else
    // stops the climb.
    if (!parent.empty() && DeleteEmptyDirectory(parent) == DELETE_SUCCEEDED) {
      const base::FilePath grandparent = parent.DirName();
      if (!grandparent.empty()) DeleteEmptyDirectory(grandparent);
    }
  }
  DeleteRegistryKeyPartial(win32::HKEY_CURRENT_USER, GetProductRegistryPath(),
                           {u"Extensions", u"NativeMessagingHosts"});
}

}  // namespace

ImagePathProcessFilter::ImagePathProcessFilter(std::u16string_view path)
    : path_(path) {}

ImagePathProcessFilter::~ImagePathProcessFilter() = default;

// Opens each candidate with limited query rights only. A process that cannot be opened, or whose
// image name cannot be read, is left out and so is not ended.
bool ImagePathProcessFilter::Includes(const base::ProcessEntry& entry) const {
  const base::win::ScopedHandle process(win32::OpenProcess(
      win32::PROCESS_QUERY_LIMITED_INFORMATION, false, entry.th32ProcessID));
  if (!process.IsValid()) return false;
  char16_t buffer[win32::MAX_PATH];
  // On input, the buffer's size in characters; on output, the name's length without its
  // terminator, which bounds the view below.
  win32::DWORD size = std::size(buffer);
  if (!win32::QueryFullProcessImageNameW(process.Get(), 0, buffer, &size)) {
    PLOG(WARNING) << "QueryFullProcessImageName failed for PID "
                  << entry.th32ProcessID;
    return false;
  }
  return IsImagePathInDirectory(std::u16string_view(buffer, size), path_);
}

// True when |image_path| equals |directory| or lies below it, comparing ASCII letters without case
// and ignoring trailing separators on |directory|. With "C:\App\", "c:\app\lumora.exe" matches,
// but "C:\Apple\x.exe" does not, because the character after the prefix is not a separator.
bool IsImagePathInDirectory(std::u16string_view image_path,
                            std::u16string_view directory) {
  while (!directory.empty() && IsSeparator(directory.back())) {
    directory.remove_suffix(1);
  }
  // A directory made only of separators, such as "\\", trims to empty and matches nothing.
  if (directory.empty() || image_path.size() < directory.size()) return false;
  if (!EqualsAsciiNoCase(image_path.substr(0, directory.size()), directory)) {
    return false;
  }
  return image_path.size() == directory.size() ||
         IsSeparator(image_path[directory.size()]);
}

// False for an empty or relative target, for a root (whose DirName is itself) and for any target
// that equals or contains one of the known folders below. A target inside a known folder, such as
// a directory under the local app data folder, passes.
bool IsRemovableTarget(const base::FilePath& target) {
  if (target.empty() || !target.IsAbsolute() ||
      target.DirName().value() == target.value()) {
    return false;
  }
  const base::FilePath normalized = target.StripTrailingSeparators();
  constexpr int kKnownFolders[] = {
      base::HOME_DIR,
      base::USER_DESKTOP_DIR,
      base::WINDOWS_DIR,
      base::SYSTEM_DIR,
      base::PROGRAM_FILES_DIR,
      base::PROGRAM_FILES_X86_DIR,
      base::PROGRAM_FILES_6432_DIR,
      base::ROAMING_APP_DATA_DIR,
      base::LOCAL_APP_DATA_DIR,
      base::COMMON_APP_DATA_DIR,
      base::START_MENU_DIR,
      base::COMMON_START_MENU_DIR,
      base::COMMON_DESKTOP_DIR,
      base::SYSTEM_TEMP_DIR,
      lumora::DIR_USER_DOCUMENTS,
  };
  for (int key : kKnownFolders) {
    base::FilePath folder;
    // A folder the platform cannot supply is skipped rather than counted against the target.
    if (!base::PathService::Get(key, &folder) || folder.empty()) continue;
    if (IsSameOrBelow(normalized, folder.StripTrailingSeparators())) {
      return false;
    }
  }
  return true;
}

// Only a missing install (without |force_uninstall|), a refused target or a cancelled confirmation
// return early. Other failures are logged and the run goes on, ending with kUninstallFailed when
// the profile lookup or the file deletion failed.
InstallStatus UninstallProduct(const InstallationState& original_state,
                               const InstallerState& installer_state,
                               const base::FilePath& setup_exe,
                               const base::CommandLine& command_line,
                               bool remove_shared_items, bool force_uninstall) {
  const ProductState* const product_state =
      original_state.GetProductState(installer_state.IsSystemLevel());
  // With |force_uninstall|, a missing product state does not stop the run, so the leftovers of a
  // broken install can still be removed.
  if (product_state) {
    VLOG(1) << "version on the system: "
            << product_state->version()->GetString();
  } else if (!force_uninstall) {
    LOG(ERROR) << "Lumora not found for uninstall.";
    return kNotInstalled;
  }

  const base::FilePath& target = installer_state.target_path();
  // Everything below the target is deleted: a target that is not the
  // browser's own directory would take the user's or the system's files.
  if (!IsRemovableTarget(target)) {
    LOG(ERROR) << "Refusing to uninstall from " << target;
    return kUninstallFailed;
  }
  const base::FilePath browser_exe = target.Append(kBrowserExe);
  VLOG(1) << "UninstallProduct: Lumora";

  bool delete_profile = false;
  // A forced uninstall asks nothing and closes the browser at once; otherwise the browser is asked
  // first and may cancel before anything is removed.
  if (force_uninstall) {
    CloseBrowserProcesses(installer_state);
  } else {
    if (!ConfirmWithBrowser(installer_state, &delete_profile)) {
      return kUninstallCancelled;
    }
    RemoveMachineRegistrationElevated(browser_exe, command_line,
                                      remove_shared_items);
  }

  RemoveAutoLaunchValue();
  const base::FilePath proxy_exe = target.Append(kProxyExe);
  // Runs before the shortcut removal below, which deletes shortcuts that still target
  // |browser_exe| or |proxy_exe|.
  if (command_line.HasSwitch(switches::kSelfDestruct) &&
      !installer_state.IsSystemLevel()) {
    RetargetToSystemLevel(installer_state, browser_exe, proxy_exe);
  }

  VLOG(1) << "Deleting shortcuts.";
  const std::vector<base::FilePath> shortcut_targets = {browser_exe, proxy_exe};
  ShellUtil::RemoveAllShortcuts(installer_state.IsSystemLevel()
                                    ? ShellUtil::SYSTEM_LEVEL
                                    : ShellUtil::CURRENT_USER,
                                shortcut_targets);
  if (installer_state.IsSystemLevel()) {
    // Quick Launch has no all-users folder, so a machine-wide install made
    // the installing user's own shortcut there; it would outlive the
    // browser. Only a shortcut to this installation goes: one of the same
    // name that the user pointed elsewhere stays.
    ShellUtil::RemoveShortcutsAtLocation(
        ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH, ShellUtil::CURRENT_USER,
        shortcut_targets);
  }

  const win32::HKEY root = installer_state.root_key();
  DeleteRegistryKey(root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY);
  DeleteRegistryKey(root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY);
  DeleteRegistryValue(root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY,
                      u"msi");

  RemoveProductRegistration(installer_state, browser_exe, remove_shared_items);

  {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddWerHelperWorkItems(root, target, list.get());
    list->Do();
  }
  RemoveOsUpgradeCommand(installer_state);
  RemoveActiveSetupEntries(installer_state);

  if (std::unique_ptr<FirewallManager> firewall =
          FirewallManager::Create(browser_exe)) {
    firewall->RemoveFirewallRules();
  }
  DeleteRegistryKey(win32::HKEY_CURRENT_USER,
                    GetProductRegistryPath() + u"\\BLBeacon", 0);
  // Tells the shell that file associations changed, so it reloads them.
  win32::SHChangeNotify(win32::SHCNE_ASSOCCHANGED, win32::SHCNF_IDLIST, nullptr,
                        nullptr);
  DeregisterEventLogProvider();
  if (remove_shared_items && installer_state.IsSystemLevel()) {
    DeleteRegistryKey(
        win32::HKEY_LOCAL_MACHINE,
        std::u16string(u"Software\\Microsoft\\MediaPlayer\\ShimInclusionList"
                       u"\\") +
            kBrowserExe,
        0);
  }

  // The profile goes when the browser asked with exit code 12 or the kDeleteProfile switch is
  // given.
  delete_profile =
      delete_profile || command_line.HasSwitch(switches::kDeleteProfile);
  InstallStatus status = kUninstallSuccessful;
  base::FilePath user_data_dir;
  // Looked up without being created: an uninstall leaves no new profile.
  if (!base::PathService::Get(lumora::DIR_USER_DATA_LOOKUP, &user_data_dir)) {
    // Without the profile path, the profile is not deleted even when asked, and the run reports
    // failure.
    LOG(ERROR) << "Could not retrieve the user's profile directory.";
    status = kUninstallFailed;
    delete_profile = false;
    user_data_dir.clear();
  }

  const base::FilePath absolute_setup_exe =
      base::MakeAbsoluteFilePath(setup_exe);
  // Files are deleted after all registry work, so a deletion that stops early still leaves the
  // registrations removed.
  if (!DeleteInstalledFiles(installer_state, absolute_setup_exe)) {
    status = kUninstallFailed;
  }

  if (delete_profile) DeleteUserProfile(user_data_dir);

  if (!force_uninstall && product_state) {
    VLOG(1) << "Uninstallation complete. Launching post-uninstall operations.";
  }
  return status;
}

// Runs UninstallProduct and then the installer-file removal, which acts only after success. It
// then trims empty parents of a target that IsRemovableTarget accepts and starts the optional
// follow-ups. Shared items are removed unless kDoNotRemoveSharedItems is given.
InstallStatus HandleUninstall(const InstallationState& original_state,
                              const InstallerState& installer_state,
                              const base::FilePath& setup_exe,
                              const base::CommandLine& command_line) {
  InstallStatus status = UninstallProduct(
      original_state, installer_state, setup_exe, command_line,
      /*remove_shared_items=*/
      !command_line.HasSwitch(switches::kDoNotRemoveSharedItems),
      command_line.HasSwitch(switches::kForceUninstall));
  RemoveInstallerFiles(installer_state.target_path(), setup_exe, &status);
  // Checked again because this step runs even when UninstallProduct stopped early, for example
  // after refusing the target.
  if (IsRemovableTarget(installer_state.target_path())) {
    DeleteDirectoriesIfEmpty(installer_state.target_path());
  }
  if (command_line.HasSwitch(switches::kTriggerActiveSetup)) {
    InstallUtil::RunActiveSetupStubPath();
  }
  // A user-level copy that gave way to a system-level install starts the system-level browser
  // afterwards, when its directory is known.
  if (!installer_state.IsSystemLevel() &&
      command_line.HasSwitch(switches::kSelfDestruct)) {
    const base::FilePath system_dir =
        GetInstalledDirectory(/*system_level=*/true);
    if (!system_dir.empty()) {
      base::LaunchProcess(base::CommandLine(system_dir.Append(kBrowserExe)),
                          base::LaunchOptions());
    }
  }
  return status;
}

// Deletes the directory of the running set-up executable and then empty directories above it. It
// acts only after a successful uninstall and only when the set-up lies under |target_path|; any
// failure sets |*status| to kUninstallFailed.
void RemoveInstallerFiles(const base::FilePath& target_path,
                          const base::FilePath& setup_exe,
                          InstallStatus* status) {
  if (*status != kUninstallSuccessful) return;
  if (target_path.empty()) {
    LOG(ERROR) << "No installation destination path.";
    *status = kUninstallFailed;
    return;
  }
  // The current directory moves to a temporary one below, so a relative
  // path would no longer name the installer directory: the absolute one is
  // taken now and used throughout.
  const base::FilePath absolute_setup_exe =
      base::MakeAbsoluteFilePath(setup_exe);
  if (absolute_setup_exe.empty() || !target_path.IsParent(absolute_setup_exe)) {
    VLOG(1) << "Setup.exe is not in target path; skipping installer cleanup.";
    return;
  }
  const base::FilePath installer_dir = absolute_setup_exe.DirName();
  VLOG(1) << "Removing all installer files.";
  // A running executable cannot be deleted in place, so it leaves the installer directory first;
  // if the move fails, deleting it below fails and marks the status.
  MoveSetupExeToTemp(absolute_setup_exe);

  bool failed = false;
  base::FileEnumerator entries(installer_dir, /*recursive=*/false,
                               base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    VLOG(1) << "Deleting installer path " << entry;
    if (!base::DeletePathRecursively(entry)) {
      LOG(ERROR) << "Failed to delete path: " << entry;
      failed = true;
    }
  }
  // The checks short-circuit in order: the installer directory must be emptied and go, then its
  // parent, then the target and up to two parents. A parent that still holds files counts as
  // failure here, while DeleteDirectoriesIfEmpty fails only on a deletion error.
  if (failed || DeleteEmptyDirectory(installer_dir) != DELETE_SUCCEEDED ||
      DeleteEmptyDirectory(installer_dir.DirName()) != DELETE_SUCCEEDED ||
      DeleteDirectoriesIfEmpty(target_path) == DELETE_FAILED) {
    *status = kUninstallFailed;
  }
}

// A non-empty directory is left alone as DELETE_NOT_EMPTY; an empty one that cannot be deleted is
// logged and returned as DELETE_FAILED.
DeleteResult DeleteEmptyDirectory(const base::FilePath& path) {
  if (!base::IsDirectoryEmpty(path)) return DELETE_NOT_EMPTY;
  if (base::DeletePathRecursively(path)) return DELETE_SUCCEEDED;
  LOG(ERROR) << "Failed to delete folder: " << path;
  return DELETE_FAILED;
}

// Deletes |path| if empty, then up to two parents, stopping at the first not removed. For A\B\C
// where B holds another file, C goes, B gives DELETE_NOT_EMPTY, A is not tried, and the result is
// DELETE_SUCCEEDED; only DELETE_FAILED is passed on.
DeleteResult DeleteDirectoriesIfEmpty(const base::FilePath& path) {
  DeleteResult result = DeleteEmptyDirectory(path);
  base::FilePath dir = path;
  for (int up = 0; up < 2 && result == DELETE_SUCCEEDED; ++up) {
    dir = dir.DirName();
    if (dir.empty()) break;
    result = DeleteEmptyDirectory(dir);
  }
  return result == DELETE_FAILED ? DELETE_FAILED : DELETE_SUCCEEDED;
}

// Moves the running set-up executable onto a new temporary file and schedules that file's
// deletion; administrators use the system temporary directory, other users their own.
bool MoveSetupExeToTemp(const base::FilePath& setup_exe) {
  base::FilePath temp_dir;
  if (!base::PathService::Get(win32::IsUserAnAdmin()
                                  ? static_cast<int>(base::SYSTEM_TEMP_DIR)
                                  : static_cast<int>(base::TEMP_DIR),
                              &temp_dir)) {
    return false;
  }
  VLOG(1) << "Changing current directory to: " << temp_dir;
  // Moves the current directory off the installer directory so this process no longer keeps it in
  // use; a failure is only logged.
  if (!base::SetCurrentDirectoryW(temp_dir)) {
    PLOG(ERROR) << "Failed to change the current directory.";
  }
  base::FilePath moved;
  // The temporary file exists only to get a unique name; Move then puts the executable in its
  // place.
  if (!base::CreateTemporaryFileInDir(temp_dir, &moved)) {
    LOG(ERROR) << "Failed to create temporary file for "
               << setup_exe.BaseName();
    return false;
  }
  VLOG(1) << "Attempting to move " << setup_exe.BaseName() << " to: " << moved;
  if (!base::Move(setup_exe, moved)) {
    PLOG(ERROR) << "Failed to move " << setup_exe.BaseName() << " to " << moved;
    // The empty file made for it would stay in Temp for good.
    if (!base::DeleteFile(moved)) {
      LOG(ERROR) << "Failed to delete temporary file " << moved;
    }
    return false;
  }
  // Deletion at reboot is tried first, with a temporary deleting process as the fallback. Failing
  // both leaves the file in place, but the move succeeded, so true is still returned.
  if (!base::DeleteFileAfterReboot(moved) &&
      !DeleteFileFromTempProcess(moved, 10000)) {
    LOG(ERROR) << "Failed to schedule the deletion of " << moved
               << "; it stays in the temporary directory.";
  }
  return true;
}

// Repoints the current user's shortcuts at each location from the desktop through the startup
// folder, stepping through the enum's values in order. A failed location is logged and the rest
// still run.
void RetargetUserShortcuts(const InstallerState& installer_state,
                           const base::FilePath& old_target,
                           const base::FilePath& new_target) {
  CHECK(!installer_state.IsSystemLevel());
  VLOG(1) << "Retargeting shortcuts.";
  for (int location = ShellUtil::SHORTCUT_LOCATION_DESKTOP;
       location <= ShellUtil::SHORTCUT_LOCATION_STARTUP; ++location) {
    if (!ShellUtil::RetargetShortcuts(
            static_cast<ShellUtil::ShortcutLocation>(location),
            ShellUtil::CURRENT_USER, old_target, new_target)) {
      LOG(WARNING) << "Failed to retarget shortcuts in ShortcutLocation: "
                   << location;
    }
  }
}

// Builds the OS upgrade command's work items with an empty path and version and runs them once;
// failures are ignored and nothing is rolled back.
void RemoveOsUpgradeCommand(const InstallerState& installer_state) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("Cleanup OS upgrade command");
  list->set_ignore_failure(true);
  list->set_rollback_enabled(false);
  AddOsUpgradeCommandWorkItems(installer_state, base::FilePath(),
                               base::Version(), list.get());
  list->Do();
}

}  // namespace installer
