#include "installer/setup/uninstall.h"

#include <array>
#include <string>
#include <vector>

#include "base/base_paths_win.h"
#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/user_hive_visitor.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/registry_util.h"
#include "installer/util/shell_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

// An error line that ends with the text of a Win32 error.
#define LOG_ERROR_WITH_ERROR(error)                                            \
  LOGGING_LAZY_STREAM(LOGGING_ERROR_MESSAGE_ERROR(error).stream(),             \
                      LOG_IS_ON(ERROR))

namespace installer {

namespace {

constexpr int kUninstallSuccessful = 19;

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

constexpr std::array<const char16_t*, 8> kHtmlExtensions = {
    u".htm", u".html", u".mhtml", u".shtml",
    u".svg", u".xht",  u".xhtml", u".webp"};
constexpr char16_t kPdfExtension[] = u".pdf";
constexpr std::array<const char16_t*, 13> kProtocols = {
    u"http", u"https", u"irc",   u"mailto", u"mms", u"news",  u"nntp",
    u"sms",  u"smsto", u"snews", u"tel",    u"urn", u"webcal"};

// The system's own ProgID for an extension whose association the browser
// took over; null when there is none to put back.
const char16_t* ReplacementProgId(const std::u16string& extension) {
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
    if (DeleteRegistryKeyIf(root, client_key, client_key + kOpenCommand, 0,
                            nullptr, runs_browser) == kNoMatch) {
      continue;
    }
    const ValueEqualsPredicate names_client(client);
    DeleteRegistryValueIf(root, kStartMenuInternet, 0, nullptr, names_client);
    if (root == win32::HKEY_LOCAL_MACHINE) {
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
  std::vector<std::u16string> orphaned;
  const ValueEqualsPredicate is_html_prog_id(html_prog_id);
  for (const char16_t* extension : kHtmlExtensions) {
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
  if (root != win32::HKEY_LOCAL_MACHINE) return;

  for (const std::u16string& extension : orphaned) {
    const char16_t* replacement = ReplacementProgId(extension);
    if (!replacement) {
      LOG(WARNING) << "No known replacement ProgID for "
                   << base::UTF16ToUTF8(extension) << " files.";
      continue;
    }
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
  return true;
}

}  // namespace

bool RemoveRegistration(const InstallerState& installer_state, win32::HKEY root,
                        const std::u16string& suffix, int* status) {
  const base::FilePath browser_exe =
      installer_state.target_path().Append(kBrowserExe);
  const std::u16string html_prog_id =
      std::u16string(InstallModeHtmlProgIdPrefix()) + suffix;
  const std::u16string pdf_prog_id =
      std::u16string(InstallModePdfProgIdPrefix()) + suffix;
  const std::u16string app_name = InstallModeAppName() + suffix;

  DeleteSoftwareClassesKey(root, html_prog_id);
  DeleteSoftwareClassesKey(root, InstallModeAppId() + suffix);
  const std::u16string url_scheme = base::ASCIIToWide(InstallModeUrlScheme());
  if (!url_scheme.empty()) DeleteSoftwareClassesKey(root, url_scheme);
  DeleteRegistryKey(root, InstallUtil::GetClsidKeyPath(), 0);

  if (installer_state.IsSystemLevel()) DeleteServices();

  DeleteStartMenuInternetClients(root, browser_exe);

  DeleteRegistryValue(root, kRegisteredApplications, 0, app_name);

  DeleteRegistryKey(
      root, std::u16string(kClasses) + u"\\Applications\\" + kBrowserExe, 0);
  DeleteRegistryKey(root, std::u16string(kAppPaths) + u"\\" + kBrowserExe, 0);

  for (const char16_t* extension : kHtmlExtensions) {
    const std::u16string extension_key = ClassesPath(extension);
    DeleteRegistryKey(root, extension_key + u"\\OpenWithList\\" + kBrowserExe,
                      0);
    DeleteRegistryValue(root, extension_key + u"\\OpenWithProgids", 0,
                        html_prog_id);
  }
  DeleteRegistryValue(root, ClassesPath(kPdfExtension) + u"\\OpenWithProgids",
                      0, pdf_prog_id);

  DeleteRegistryValueIf(root, kStartMenuInternet, 0, nullptr,
                        ValueEqualsPredicate(app_name));

  const ProgramPathPredicate runs_browser(browser_exe);
  for (const char16_t* protocol : kProtocols) {
    const std::u16string protocol_key = ClassesPath(protocol);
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
  VisitUserHives(base::BindRepeating(
      &DeleteUserKeys,
      std::vector<std::u16string>{active_setup_path, wow64_path}));
}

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

}  // namespace installer
