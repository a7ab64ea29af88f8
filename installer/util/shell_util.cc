/*
 * Registers the browser with the Windows shell and manages its shortcuts. Registration builds
 * lists of RegistryEntry values for ProgIDs, file associations, the StartMenuInternet client with
 * its capabilities, and a URL scheme. These are keyed by a per-install suffix taken from a hash of
 * the user's SID, the user name, or nothing; the code checks whether they are already in place and
 * otherwise writes them through a WorkItemList. Default-browser probing asks the shell for the
 * current http and https handlers and records timestamps under the product state key. Shortcut
 * code turns ShellUtil properties into base::win link properties through PrepareShortcut, while
 * removal and retargeting walk the .lnk files of one folder with a target filter and a per-link
 * action.
 */
#include "installer/util/shell_util.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/functional/bind.h"
#include "base/hash/md5.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/security_util.h"
#include "base/win/windows_version.h"
#include "components/base32/base32.h"
#include "installer/product/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/user_name.h"
#include "win32/errors.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/shell_notify.h"
#include "win32/shell32/shell_objects.h"

namespace installer {
namespace {

// GetSuffixSwitch reads this switch to get the suffix to register with, and
// RegisterBrowserAndProtocols passes it to the elevated setup run.
constexpr char kRegisterBrowserSuffixSwitch[] =
    "register-lumora-browser-suffix";
constexpr char16_t kClassesKey[] = u"Software\\Classes\\";
constexpr char16_t kStartMenuInternetKey[] =
    u"Software\\Clients\\StartMenuInternet";
constexpr char16_t kOpenCommandKey[] = u"\\shell\\open\\command";
constexpr char16_t kAppPathsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// ProgIdWithSuffix checks this upper bound, but only for ProgIDs built with the SID-hash suffix.
constexpr size_t kMaxProgIdLength = 39;
// GetBrowserModelId cuts any longer id down to exactly this length.
constexpr size_t kMaxModelIdLength = 64;

// Extensions for which the HTML ProgID is offered under OpenWithProgids and listed as a capability
// file association.
constexpr std::array<const char16_t*, 8> kHtmlExtensions = {
    u".htm", u".html", u".mhtml", u".shtml",
    u".svg", u".xht",  u".xhtml", u".webp"};
// Protocols listed as capability URL associations, each pointing at the HTML ProgID.
constexpr std::array<const char16_t*, 13> kBrowserProtocols = {
    u"http", u"https", u"irc",   u"mailto", u"mms", u"news",  u"nntp",
    u"sms",  u"smsto", u"snews", u"tel",    u"urn", u"webcal"};

// The value of the suffix switch on the process's command line, when the
// switch is there.
bool GetSuffixSwitch(std::u16string* value) {
  // Without an initialized command line there is no switch to read, so the lookup stops before
  // ForCurrentProcess is called.
  if (!base::CommandLine::InitializedForCurrentProcess()) return false;
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  if (!command_line.HasSwitch(kRegisterBrowserSuffixSwitch)) return false;
  *value = command_line.GetSwitchValueNative(kRegisterBrowserSuffixSwitch);
  return true;
}

// Hashes the current user's SID text with MD5 and base32-encodes the 16-byte digest without
// padding. The 128 bits give 26 characters, so the suffix is "." plus 26 characters, 27 in all,
// whatever the SID's length. It aborts through CHECK if the SID cannot be read.
std::u16string ComputeUserSidSuffix() {
  std::u16string sid;
  CHECK(base::win::GetUserSidString(&sid));
  const std::string sid_text = base::WideToASCII(sid);
  const base::MD5Digest digest = base::MD5Sum(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(sid_text.data()), sid_text.size()));
  const std::string encoded = base32::Base32Encode(
      std::span<const uint8_t>(digest), base32::Base32Padding::kOmit);
  return u"." + base::ASCIIToWide(encoded);
}

// The string is allocated on the heap and never freed, so the reference stays valid for every
// later caller.
const std::u16string& UserSidSuffix() {
  // A function-local static: concurrent first callers see one value.
  static const std::u16string* const suffix =
      new std::u16string(ComputeUserSidSuffix());
  CHECK(!suffix->empty());
  return *suffix;
}

// Joins prefix and suffix. The length CHECK applies only when the suffix is the SID-hash one, so
// user-name suffixes of any length pass.
std::u16string ProgIdWithSuffix(const char16_t* prefix,
                                const std::u16string& suffix) {
  std::u16string prog_id = prefix + suffix;
  if (suffix == UserSidSuffix()) CHECK(prog_id.size() <= kMaxProgIdLength);
  return prog_id;
}

// Paths are relative. The root key (HKCU or HKLM) is chosen only when the entries are written.
std::u16string ClassesKey(const std::u16string& name) {
  return kClassesKey + name;
}

std::u16string OpenCommand(const base::FilePath& exe) {
  return base::CommandLine(exe).GetCommandLineStringForShell();
}

// Wraps the path in double quotes so that a path with spaces stays one argument in the commands
// built from it.
std::u16string QuotedExe(const base::FilePath& exe) {
  return u"\"" + exe.value() + u"\"";
}

// Reads the key's default value. A missing key or a missing value both give false.
bool ReadOpenCommandIn(win32::HKEY root, const std::u16string& key,
                       std::u16string* command) {
  base::win::RegistryKey reg(root, key.c_str(), win32::KEY_QUERY_VALUE);
  return reg.ReadValue(nullptr, command) == win32::ERROR_SUCCESS;
}

// The record from which one ProgID's entries are made.
struct ProgIdRegistration {
  std::u16string prog_id;
  std::u16string description;
  base::FilePath icon_path;
  int icon_index = 0;
  std::u16string open_command;
  // When this is empty, AddProgIdEntries writes no AppUserModelId value on either key.
  std::u16string model_id;
  std::u16string application_name;
  base::FilePath application_icon_path;
  int application_icon_index = 0;
  std::u16string application_description;
  std::u16string company;
};

// Writes the ProgID's description, icon and open command, then the Application sub-key. The model
// id, name, description and company are written only when non-empty, while ApplicationIcon is
// always written.
void AddProgIdEntries(const ProgIdRegistration& reg,
                      RegistryEntryList* entries) {
  const std::u16string key = ClassesKey(reg.prog_id);
  const std::u16string app_key = key + u"\\Application";
  entries->push_back(std::make_unique<RegistryEntry>(key, reg.description));
  entries->push_back(std::make_unique<RegistryEntry>(
      key + u"\\DefaultIcon",
      ShellUtil::FormatIconLocation(reg.icon_path, reg.icon_index)));
  entries->push_back(
      std::make_unique<RegistryEntry>(key + kOpenCommandKey, reg.open_command));
  if (!reg.model_id.empty()) {
    entries->push_back(
        std::make_unique<RegistryEntry>(key, u"AppUserModelId", reg.model_id));
    entries->push_back(std::make_unique<RegistryEntry>(
        app_key, u"AppUserModelId", reg.model_id));
  }
  entries->push_back(std::make_unique<RegistryEntry>(
      app_key, u"ApplicationIcon",
      ShellUtil::FormatIconLocation(reg.application_icon_path,
                                    reg.application_icon_index)));
  if (!reg.application_name.empty()) {
    entries->push_back(std::make_unique<RegistryEntry>(
        app_key, u"ApplicationName", reg.application_name));
  }
  if (!reg.application_description.empty()) {
    entries->push_back(std::make_unique<RegistryEntry>(
        app_key, u"ApplicationDescription", reg.application_description));
  }
  if (!reg.company.empty()) {
    entries->push_back(std::make_unique<RegistryEntry>(
        app_key, u"ApplicationCompany", reg.company));
  }
}

}  // namespace

ProtocolAssociations::ProtocolAssociations() = default;
ProtocolAssociations::ProtocolAssociations(const ProtocolAssociations&) =
    default;
ProtocolAssociations&
ProtocolAssociations::operator=(const ProtocolAssociations&) = default;
ProtocolAssociations::~ProtocolAssociations() = default;

void ShellUtil::GetUserSidSuffix(std::u16string* suffix) {
  *suffix = UserSidSuffix();
}

// GetUserNameW reports a length that counts the terminating null, so size - 1 characters are
// appended. For user "ann" the size is 4 and the suffix is ".ann". The CHECKs abort if the call
// fails or returns no length.
void ShellUtil::GetUserNameSuffix(std::u16string* suffix) {
  char16_t name[256] = {};
  win32::DWORD size = 256;
  CHECK(win32::GetUserNameW(name, &size));
  CHECK(size != 0);
  *suffix = u".";
  suffix->append(name, size - 1);
}

// The key checked depends on the mode: either the HTML ProgID's open command or the
// StartMenuInternet client's open command. HKCU is read first, except for kCheckClientInHklm, and
// a value found there decides the answer without falling back to HKLM. HKLM is read only when HKCU
// has no value.
bool ShellUtil::IsRegisteredToExecutable(const base::FilePath& browser_exe,
                                         const std::u16string& suffix,
                                         RegistrationCheck check) {
  std::u16string key;
  if (check == kCheckProgIdInHkcuThenHklm) {
    key = ClassesKey(InstallModeHtmlProgIdPrefix() + suffix) + kOpenCommandKey;
  } else {
    key = GetStartMenuInternetKeyPath(suffix) + kOpenCommandKey;
  }
  const ProgramPathPredicate predicate(browser_exe);
  std::u16string command;
  if (check != kCheckClientInHklm &&
      ReadOpenCommandIn(win32::HKEY_CURRENT_USER, key, &command)) {
    return predicate.Evaluate(command);
  }
  if (!ReadOpenCommandIn(win32::HKEY_LOCAL_MACHINE, key, &command)) {
    return false;
  }
  return predicate.Evaluate(command);
}

bool ShellUtil::IsRegisteredInHklm(const base::FilePath& browser_exe,
                                   const std::u16string& suffix) {
  return IsRegisteredToExecutable(browser_exe, suffix, kCheckClientInHklm);
}

// System-level installs use no suffix. For per-user installs the suffixes are tried in the order
// SID hash, user name, none; the first whose ProgID open command points at this executable wins.
// If none matches, the SID-hash suffix is returned, which is the one a new registration would use.
std::u16string
ShellUtil::GetCurrentInstallationSuffix(const base::FilePath& browser_exe) {
  if (!InstallUtil::IsPerUserInstall()) return std::u16string();
  const std::u16string& sid_suffix = UserSidSuffix();
  if (IsRegisteredToExecutable(browser_exe, sid_suffix,
                               kCheckProgIdInHkcuThenHklm)) {
    return sid_suffix;
  }
  std::u16string name_suffix;
  GetUserNameSuffix(&name_suffix);
  if (IsRegisteredToExecutable(browser_exe, name_suffix,
                               kCheckProgIdInHkcuThenHklm)) {
    return name_suffix;
  }
  if (IsRegisteredToExecutable(browser_exe, std::u16string(),
                               kCheckProgIdInHkcuThenHklm)) {
    return std::u16string();
  }
  return sid_suffix;
}

// Chooses the suffix for a new registration by checking the StartMenuInternet client. It uses no
// suffix if that client already points at this executable, then the user-name suffix if that one
// does, and otherwise the SID hash. This order differs from GetCurrentInstallationSuffix, which
// tries the SID hash first.
void ShellUtil::GetSuffixForRegistration(const base::FilePath& browser_exe,
                                         std::u16string* suffix) {
  suffix->clear();
  if (!InstallUtil::IsPerUserInstall()) return;
  if (IsRegisteredToExecutable(browser_exe, std::u16string(),
                               kCheckClientInHkcuThenHklm)) {
    return;
  }
  GetUserNameSuffix(suffix);
  if (IsRegisteredToExecutable(browser_exe, *suffix,
                               kCheckClientInHkcuThenHklm)) {
    return;
  }
  *suffix = UserSidSuffix();
}

std::u16string ShellUtil::GetBrowserProgId(const std::u16string& suffix) {
  return ProgIdWithSuffix(InstallModeHtmlProgIdPrefix(), suffix);
}

std::u16string ShellUtil::GetPdfProgId(const std::u16string& suffix) {
  return ProgIdWithSuffix(InstallModePdfProgIdPrefix(), suffix);
}

// Starts from the install mode's app id and appends the switch suffix if one is given, otherwise
// the SID-hash suffix for per-user installs. An id over 64 characters keeps its first 32 and last
// 32: a 70-character id loses characters 32 through 37.
std::u16string ShellUtil::GetBrowserModelId(bool is_per_user_install) {
  std::u16string model_id = InstallModeAppId();
  std::u16string switch_suffix;
  if (GetSuffixSwitch(&switch_suffix)) {
    model_id += switch_suffix;
  } else if (is_per_user_install) {
    model_id += UserSidSuffix();
  }
  if (model_id.size() > kMaxModelIdLength) {
    const size_t half = kMaxModelIdLength / 2;
    model_id =
        model_id.substr(0, half) + model_id.substr(model_id.size() - half);
  }
  return model_id;
}

// The suffix is the one already registered to browser_exe, so the name matches the existing
// registration.
std::u16string
ShellUtil::GetRegisteredApplicationName(const base::FilePath& browser_exe) {
  return InstallModeAppName() + GetCurrentInstallationSuffix(browser_exe);
}

std::u16string
ShellUtil::GetStartMenuInternetKeyPath(const std::u16string& suffix) {
  return std::u16string(kStartMenuInternetKey) + u"\\" + InstallModeAppName() +
         suffix;
}

// For example, path C:\b.exe with index 2 gives C:\b.exe,2.
std::u16string ShellUtil::FormatIconLocation(const base::FilePath& path,
                                             int icon_index) {
  return path.value() + u"," + base::IntToWString(icon_index);
}

// Each entry adds its own work items. Strict mode enables rollback and stops on a failure, while
// best effort ignores failures. A failed Do is followed by Rollback, which the list was told to
// allow only in strict mode.
bool ShellUtil::AddRegistryEntries(win32::HKEY root,
                                   const RegistryEntryList& entries,
                                   bool best_effort) {
  std::unique_ptr<WorkItemList> items = WorkItem::CreateWorkItemList();
  items->set_rollback_enabled(!best_effort);
  items->set_ignore_failure(best_effort);
  for (const auto& entry : entries) entry->AddToWorkItemList(root, items.get());
  const bool result = items->Do();
  if (!result) items->Rollback();
  return result;
}

// Builds the HTML ProgID fully, then reuses the same record for the PDF ProgID. Only the id,
// description and document icon index change, so all Application values are shared between the
// two.
void ShellUtil::GetProgIdRegistrationEntries(const base::FilePath& browser_exe,
                                             const std::u16string& suffix,
                                             RegistryEntryList* entries) {
  ProgIdRegistration reg;
  reg.prog_id = GetBrowserProgId(suffix);
  reg.description = InstallModeHtmlProgIdDescription();
  reg.icon_path = browser_exe;
  reg.icon_index = InstallModeHtmlDocIconIndex();
  reg.open_command = OpenCommand(browser_exe);
  reg.model_id = GetBrowserModelId(InstallUtil::IsPerUserInstall());
  reg.application_name = InstallUtil::GetLocalizedProductName();
  reg.application_icon_path = browser_exe;
  reg.application_icon_index = InstallModeAppIconIndex();
  reg.application_description = InstallUtil::GetLocalizedShortcutDescription();
  reg.company = InstallUtil::GetLocalizedShortProductName();
  AddProgIdEntries(reg, entries);

  reg.prog_id = GetPdfProgId(suffix);
  reg.description = InstallModePdfProgIdDescription();
  reg.icon_index = InstallModePdfDocIconIndex();
  AddProgIdEntries(reg, entries);
}

// The App Paths entry lets the shell find the executable by its file name, with its folder as
// Path. Each OpenWithProgids value carries empty data; the ProgID is the value name.
void ShellUtil::GetFileAssociationEntries(const base::FilePath& browser_exe,
                                          const std::u16string& suffix,
                                          RegistryEntryList* entries) {
  const std::u16string app_path_key =
      std::u16string(kAppPathsKey) + u"\\" + browser_exe.BaseName().value();
  entries->push_back(
      std::make_unique<RegistryEntry>(app_path_key, browser_exe.value()));
  entries->push_back(std::make_unique<RegistryEntry>(
      app_path_key, u"Path", browser_exe.DirName().value()));
  const std::u16string html_prog_id = GetBrowserProgId(suffix);
  for (const char16_t* extension : kHtmlExtensions) {
    entries->push_back(std::make_unique<RegistryEntry>(
        ClassesKey(extension) + u"\\OpenWithProgids", html_prog_id,
        std::u16string()));
  }
  const std::u16string pdf_open_with =
      ClassesKey(u".pdf") + u"\\OpenWithProgids";
  entries->push_back(std::make_unique<RegistryEntry>(
      pdf_open_with, GetPdfProgId(suffix), std::u16string()));
  // Earlier versions listed the HTML ProgID for PDF files.
  auto stale = std::make_unique<RegistryEntry>(pdf_open_with, html_prog_id,
                                               std::u16string());
  stale->set_removal_kind(RegistryEntry::kDeleteValue);
  entries->push_back(std::move(stale));
}

// The RegisteredApplications value names the client by app name plus suffix and points to its
// Capabilities key. That key lists the HTML and PDF file associations and every browser protocol.
// The install mode's own URL scheme is added only when one is set.
void ShellUtil::GetAppRegistrationEntries(const base::FilePath& browser_exe,
                                          const std::u16string& suffix,
                                          RegistryEntryList* entries) {
  const std::u16string client_key = GetStartMenuInternetKeyPath(suffix);
  const std::u16string capabilities = client_key + u"\\Capabilities";
  const std::u16string install_info = client_key + u"\\InstallInfo";
  const std::u16string product_name = InstallUtil::GetLocalizedProductName();
  const std::u16string app_icon =
      FormatIconLocation(browser_exe, InstallModeAppIconIndex());
  const std::u16string quoted_exe = QuotedExe(browser_exe);
  const std::u16string registered_name = InstallModeAppName() + suffix;
  const std::u16string html_prog_id = GetBrowserProgId(suffix);
  auto add = [entries](const std::u16string& key, const std::u16string& name,
                       const std::u16string& value) {
    entries->push_back(std::make_unique<RegistryEntry>(key, name, value));
  };

  add(client_key, u"", product_name);
  add(client_key + kOpenCommandKey, u"", quoted_exe);
  add(client_key + u"\\DefaultIcon", u"", app_icon);
  add(install_info, u"ReinstallCommand",
      quoted_exe + u" --make-default-browser");
  add(install_info, u"HideIconsCommand", quoted_exe + u" --hide-icons");
  add(install_info, u"ShowIconsCommand", quoted_exe + u" --show-icons");
  // IconsVisible is written as a numeric value, unlike the string values around it.
  entries->push_back(
      std::make_unique<RegistryEntry>(install_info, u"IconsVisible", 1u));
  add(u"Software\\RegisteredApplications", registered_name, capabilities);
  add(capabilities, u"ApplicationDescription",
      InstallUtil::GetLocalizedAppDescription());
  add(capabilities, u"ApplicationIcon", app_icon);
  add(capabilities, u"ApplicationName", product_name);
  add(capabilities + u"\\Startmenu", u"StartMenuInternet", registered_name);
  for (const char16_t* extension : kHtmlExtensions) {
    add(capabilities + u"\\FileAssociations", extension, html_prog_id);
  }
  add(capabilities + u"\\FileAssociations", u".pdf", GetPdfProgId(suffix));
  for (const char16_t* protocol : kBrowserProtocols) {
    add(capabilities + u"\\URLAssociations", protocol, html_prog_id);
  }
  const char* scheme = InstallModeUrlScheme();
  if (scheme && *scheme) {
    add(capabilities + u"\\URLAssociations", base::ASCIIToWide(scheme),
        html_prog_id);
  }
}

// Produces no entries when the install mode has no URL scheme. The empty "URL Protocol" value
// marks the classes key as a URL handler.
void ShellUtil::GetAppUrlSchemeEntries(const base::FilePath& browser_exe,
                                       RegistryEntryList* entries) {
  const char* scheme_text = InstallModeUrlScheme();
  if (!scheme_text || !*scheme_text) return;
  const std::u16string scheme = base::ASCIIToWide(scheme_text);
  const std::u16string key = ClassesKey(scheme);
  entries->push_back(std::make_unique<RegistryEntry>(key, u"URL:" + scheme));
  entries->push_back(
      std::make_unique<RegistryEntry>(key, u"URL Protocol", std::u16string()));
  entries->push_back(std::make_unique<RegistryEntry>(key + kOpenCommandKey,
                                                     OpenCommand(browser_exe)));
}

// Adds only the capability values. The classes keys for these protocols are written separately, by
// RegisterBrowserAndProtocols.
void ShellUtil::GetProtocolCapabilityEntries(
    const std::u16string& suffix, const ProtocolAssociations& protocols,
    RegistryEntryList* entries) {
  const std::u16string key =
      GetStartMenuInternetKeyPath(suffix) + u"\\Capabilities\\URLAssociations";
  for (const auto& [protocol, prog_id] : protocols.associations) {
    entries->push_back(std::make_unique<RegistryEntry>(key, protocol, prog_id));
  }
}

// Writes a per-protocol handler under Classes: the empty "URL Protocol" marker, the icon, the open
// command, an empty ddeexec key, and "open" as the default verb.
void ShellUtil::GetProtocolHandlerEntries(const std::u16string& protocol,
                                          const std::u16string& icon,
                                          const std::u16string& open_command,
                                          RegistryEntryList* entries) {
  const std::u16string key = ClassesKey(protocol);
  entries->push_back(
      std::make_unique<RegistryEntry>(key, u"URL Protocol", std::u16string()));
  entries->push_back(
      std::make_unique<RegistryEntry>(key + u"\\DefaultIcon", icon));
  entries->push_back(
      std::make_unique<RegistryEntry>(key + kOpenCommandKey, open_command));
  entries->push_back(std::make_unique<RegistryEntry>(
      key + u"\\shell\\open\\ddeexec", std::u16string()));
  entries->push_back(
      std::make_unique<RegistryEntry>(key + u"\\shell", u"open"));
}

// Default-browser state.

namespace {

constexpr char16_t kLastWasDefault[] = u"LastWasDefault";
constexpr char16_t kFirstNotDefault[] = u"FirstNotDefault";
constexpr char16_t kLastOsUpgrade[] = u"LastOsUpgrade";
constexpr char16_t kInstallerPinned[] = u"InstallerPinned";
// Passed unchanged as the last argument to every IPinnedList::Modify call.
constexpr int kPinnedListCaller = 4;

// State values go to HKLM for system-level installs and to HKCU otherwise.
win32::HKEY StateRoot() {
  return InstallDetailsIsSystemLevel() ? win32::HKEY_LOCAL_MACHINE
                                       : win32::HKEY_CURRENT_USER;
}

// Where a state value lives: the default-browser values of an install for
// all users are per user, named by the user's SID under a sub-key.
std::pair<std::u16string, std::u16string>
StateValueLocation(const char16_t* name) {
  const std::u16string state_key =
      GetProductStateKeyPathFor(*GetProcessInstallDetails());
  // For a system install, LastWasDefault becomes a value named by the SID under key
  // <state>\LastWasDefault. LastOsUpgrade always stays a named value directly under the state key.
  if (InstallDetailsIsSystemLevel() &&
      std::u16string_view(name) != kLastOsUpgrade) {
    std::u16string sid;
    CHECK(base::win::GetUserSidString(&sid));
    return {state_key + u"\\" + name, sid};
  }
  return {state_key, name};
}

// With overwrite false an existing value is kept, so the first time is recorded only once. The
// time is stored as base::Time's internal 64-bit value in a REG_QWORD, through the 32-bit registry
// view. If the key cannot be created, nothing is written.
void WriteStateTime(const char16_t* name, bool overwrite) {
  const auto [key_path, value_name] = StateValueLocation(name);
  base::win::RegistryKey key;
  if (key.Create(StateRoot(), key_path.c_str(),
                 win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE |
                     win32::KEY_QUERY_VALUE) != win32::ERROR_SUCCESS) {
    return;
  }
  if (!overwrite && key.HasValue(value_name.c_str())) return;
  const int64_t now = base::Time::Now().ToInternalValue();
  key.WriteValue(value_name.c_str(), &now, sizeof(now), win32::REG_QWORD);
}

// Requires Windows 10 build 17763 or later, the same gate CanPinToTaskbar uses. Calling Modify
// with only a new item pins it, and with only an old item unpins it.
bool ModifyPinnedList(const base::FilePath& shortcut, bool pin) {
  if (base::win::GetWindowsVersion() <
      base::win::WindowsVersion::kWin10Build17763) {
    return false;
  }
  // An empty path would name no item; it is never handed to the shell.
  if (shortcut.empty()) return false;
  win32::IPinnedList* list = nullptr;
  if (win32::FAILED(win32::CoCreateInstance(
          win32::CLSID_TaskbarPinnedList, nullptr, win32::CLSCTX_INPROC_SERVER,
          win32::IID_IPinnedList, reinterpret_cast<void**>(&list)))) {
    return false;
  }
  win32::ITEMIDLIST* item = win32::ILCreateFromPathW(shortcut.value().c_str());
  // Without an item list there is nothing to pin or unpin: a failure.
  bool result = false;
  if (item) {
    result =
        win32::SUCCEEDED(pin ? list->Modify(nullptr, item, kPinnedListCaller)
                             : list->Modify(item, nullptr, kPinnedListCaller));
    win32::ILFree(item);
  }
  list->Release();
  return result;
}

}  // namespace

// Returns default only when every listed protocol's effective handler is this install's ProgID. A
// failed query or any other handler gives NOT_DEFAULT at once, and a failure to create the
// registration object gives UNKNOWN_DEFAULT. Outside the primary mode, handlers carrying the
// primary prefix are tolerated; if every other protocol matches, the result is
// OTHER_MODE_IS_DEFAULT.
ShellUtil::DefaultState ShellUtil::GetDefaultStateForProtocols(
    const base::FilePath& browser_exe,
    const std::vector<std::u16string>& protocols) {
  win32::IApplicationAssociationRegistration* registration = nullptr;
  if (win32::FAILED(win32::SHCreateAssociationRegistration(
          win32::IID_IApplicationAssociationRegistration,
          reinterpret_cast<void**>(&registration)))) {
    return UNKNOWN_DEFAULT;
  }
  const std::u16string prog_id =
      InstallModeHtmlProgIdPrefix() + GetCurrentInstallationSuffix(browser_exe);
  const bool primary_mode = GetProcessInstallDetails()->mode().mode_index == 0;
  constexpr std::u16string_view kPrimaryPrefix = u"QuiskHTM";
  DefaultState state = IS_DEFAULT;
  bool other_mode = false;
  for (const std::u16string& protocol : protocols) {
    char16_t* current = nullptr;
    if (win32::FAILED(registration->QueryCurrentDefault(
            protocol.c_str(), win32::AT_URLPROTOCOL, win32::AL_EFFECTIVE,
            &current))) {
      win32::CoTaskMemFree(current);
      state = NOT_DEFAULT;
      break;
    }
    const std::u16string handler = current ? current : u"";
    win32::CoTaskMemFree(current);
    if (handler == prog_id) continue;
    // The prefix alone, or the prefix followed by '.' and a suffix, counts as the primary mode.
    // The prefix followed directly by another character does not.
    if (!primary_mode && base::StartsWith(handler, kPrimaryPrefix) &&
        (handler.size() == kPrimaryPrefix.size() ||
         handler[kPrimaryPrefix.size()] == u'.')) {
      other_mode = true;
      continue;
    }
    state = NOT_DEFAULT;
    break;
  }
  registration->Release();
  if (state == IS_DEFAULT && other_mode) return OTHER_MODE_IS_DEFAULT;
  return state;
}

// Checks http and https, then records the result in the state timestamps.
ShellUtil::DefaultState
ShellUtil::ProbeDefaultBrowserState(const base::FilePath& browser_exe) {
  const DefaultState state =
      GetDefaultStateForProtocols(browser_exe, {u"http", u"https"});
  RecordDefaultBrowserState(state);
  return state;
}

// A default result refreshes LastWasDefault and deletes FirstNotDefault, so a later loss starts a
// new count. NOT_DEFAULT writes FirstNotDefault only if it is absent, and UNKNOWN_DEFAULT records
// nothing.
void RecordDefaultBrowserState(ShellUtil::DefaultState state) {
  if (state == ShellUtil::IS_DEFAULT ||
      state == ShellUtil::OTHER_MODE_IS_DEFAULT) {
    WriteStateTime(kLastWasDefault, /*overwrite=*/true);
    const auto [key_path, value_name] = StateValueLocation(kFirstNotDefault);
    base::win::RegistryKey key;
    if (key.Open(StateRoot(), key_path.c_str(),
                 win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE) ==
        win32::ERROR_SUCCESS) {
      key.DeleteValue(value_name.c_str());
    }
  } else if (state == ShellUtil::NOT_DEFAULT) {
    WriteStateTime(kFirstNotDefault, /*overwrite=*/false);
  }
}

// Each call replaces the stored time. For system-level installs the value is kept per install, not
// per user.
void RecordLastOsUpgrade() { WriteStateTime(kLastOsUpgrade, true); }

void UpdateDefaultBrowserRecord(const base::FilePath& browser_exe) {
  ShellUtil::ProbeDefaultBrowserState(browser_exe);
}

bool CanPinToTaskbar() {
  return base::win::GetWindowsVersion() >=
         base::win::WindowsVersion::kWin10Build17763;
}

bool PinShortcutToTaskbar(const base::FilePath& shortcut) {
  return ModifyPinnedList(shortcut, /*pin=*/true);
}

bool UnpinShortcutFromTaskbar(const base::FilePath& shortcut) {
  return ModifyPinnedList(shortcut, /*pin=*/false);
}

// Written under HKCU even for system-level installs, as a DWORD of 1 or 0.
bool SetInstallerPinnedFlag(bool value) {
  base::win::RegistryKey key;
  if (key.Create(win32::HKEY_CURRENT_USER, GetProductRegistryPath().c_str(),
                 win32::KEY_SET_VALUE) != win32::ERROR_SUCCESS) {
    return false;
  }
  return key.WriteValue(kInstallerPinned,
                        static_cast<win32::DWORD>(value ? 1 : 0)) ==
         win32::ERROR_SUCCESS;
}

// Browser registration.

namespace {

constexpr char kRegisterUrlProtocolSwitch[] = "register-url-protocol";
constexpr char kRegisterBrowserSwitch[] = "register-lumora-browser";
constexpr char kSystemLevelSwitch[] = "system-level";

win32::HKEY RegistrationRoot() {
  return InstallUtil::IsPerUserInstall() ? win32::HKEY_CURRENT_USER
                                         : win32::HKEY_LOCAL_MACHINE;
}

// A per-user registration counts as present when its entries are found in HKLM as well as in HKCU.
uint32_t LookIn() {
  return InstallUtil::IsPerUserInstall() ? RegistryEntry::LOOK_IN_HKCU_THEN_HKLM
                                         : RegistryEntry::LOOK_IN_HKLM;
}

// Entries to be written must exist, and entries marked for removal must be absent; a single
// mismatch means the registration has to be redone. An empty list counts as in place.
bool EntriesInPlace(const RegistryEntryList& entries) {
  const uint32_t look_in = LookIn();
  for (const auto& entry : entries) {
    const bool exists = entry->ExistsInRegistry(look_in);
    if (exists != (entry->removal_kind() == RegistryEntry::kWrite)) {
      return false;
    }
  }
  return true;
}

void Append(RegistryEntryList* to, RegistryEntryList from) {
  for (auto& entry : from) to->push_back(std::move(entry));
}

bool IsAsciiLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A letter, then letters, digits, "+", "-" and ".".
bool IsUrlScheme(std::u16string_view text) {
  // For example, "web+foo" passes, while "1abc" and "a b" fail.
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  for (char16_t c : text) {
    if (!IsAsciiLetter(c) && !(c >= u'0' && c <= u'9') && c != u'+' &&
        c != u'-' && c != u'.') {
      return false;
    }
  }
  return true;
}

}  // namespace

// The suffix comes from the argument, else the suffix switch, else GetSuffixForRegistration. The
// entries are built twice: once merged, to test whether everything is already in place (in which
// case nothing is written), and once as separate lists. ProgIDs with file associations are written
// first, then the app client with the scheme; the second write is skipped if the first fails. The
// shell is told of the association change whether or not the writes succeed.
bool ShellUtil::RegisterBrowserEntries(const base::FilePath& browser_exe,
                                       const std::u16string& suffix_in,
                                       bool best_effort) {
  std::u16string suffix = suffix_in;
  if (suffix.empty() && !GetSuffixSwitch(&suffix)) {
    GetSuffixForRegistration(browser_exe, &suffix);
  }
  RegistryEntryList prog_ids, app, files, scheme;
  GetProgIdRegistrationEntries(browser_exe, suffix, &prog_ids);
  GetAppRegistrationEntries(browser_exe, suffix, &app);
  GetFileAssociationEntries(browser_exe, suffix, &files);
  GetAppUrlSchemeEntries(browser_exe, &scheme);
  {
    RegistryEntryList all;
    GetProgIdRegistrationEntries(browser_exe, suffix, &all);
    GetAppRegistrationEntries(browser_exe, suffix, &all);
    GetFileAssociationEntries(browser_exe, suffix, &all);
    GetAppUrlSchemeEntries(browser_exe, &all);
    if (EntriesInPlace(all)) return true;
  }
  if (!InstallUtil::IsPerUserInstall() && !win32::IsUserAnAdmin()) return true;

  RegistryEntryList list_a = std::move(prog_ids);
  Append(&list_a, std::move(files));
  RegistryEntryList list_b = std::move(app);
  Append(&list_b, std::move(scheme));
  const win32::HKEY root = RegistrationRoot();
  const bool result = AddRegistryEntries(root, list_a, best_effort) &&
                      AddRegistryEntries(root, list_b, best_effort);
  win32::SHChangeNotify(win32::SHCNE_ASSOCCHANGED, win32::SHCNF_IDLIST, nullptr,
                        nullptr);
  return result;
}

bool ShellUtil::RegisterBrowserForUser(const base::FilePath& browser_exe,
                                       const std::u16string& suffix) {
  return RegisterBrowserEntries(browser_exe, suffix, /*best_effort=*/false);
}

void ShellUtil::RegisterBrowserBestEffort(const base::FilePath& browser_exe) {
  RegisterBrowserEntries(browser_exe, std::u16string(), /*best_effort=*/true);
}

// Parses "protocol:progid" pairs separated by commas, the format RegisterBrowserAndProtocols
// passes to setup. Pairs with an invalid scheme, an empty ProgID or a backslash are dropped, and
// nullopt is returned when nothing is left.
std::optional<ProtocolAssociations>
ShellUtil::ParseProtocolAssociations(const std::u16string& text) {
  base::StringPairs pairs;
  base::SplitStringIntoKeyValuePairs(base::UTF16ToUTF8(text), ':', ',', &pairs);
  if (pairs.empty()) return std::nullopt;
  ProtocolAssociations result;
  for (const auto& [key, value] : pairs) {
    std::u16string protocol = base::UTF8ToUTF16(key);
    std::u16string prog_id = base::UTF8ToUTF16(value);
    // Each pair becomes a classes key, possibly in an elevated run: only a
    // real scheme and a plain ProgID may name one.
    if (!IsUrlScheme(protocol) || prog_id.empty() ||
        prog_id.find(u'\\') != std::u16string::npos) {
      continue;
    }
    result.associations.emplace_back(std::move(protocol), std::move(prog_id));
  }
  if (result.associations.empty()) return std::nullopt;
  auto& list = result.associations;
  // A stable sort followed by unique keeps the first pair given for each protocol:
  // "mailto:A,irc:C,mailto:B" gives irc:C, mailto:A. The comparison is case-sensitive, so "MAILTO"
  // and "mailto" are both kept.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const auto& a, const auto& b) {
                           return a.first == b.first;
                         }),
             list.end());
  return result;
}

// Returns true at once if the capability values are already in place. A per-user install or an
// administrator registers the browser entries, then writes the capabilities and an empty URL
// Protocol marker under each protocol's classes key, in strict mode. Anyone else, when elevation
// is allowed, runs setup as administrator with switches carrying the suffix and the joined pairs.
bool ShellUtil::RegisterBrowserAndProtocols(
    const base::FilePath& browser_exe, const std::u16string& suffix_in,
    const ProtocolAssociations& protocols, bool elevate_if_not_admin) {
  std::u16string suffix = suffix_in;
  if (suffix.empty()) GetSuffixForRegistration(browser_exe, &suffix);
  {
    RegistryEntryList capabilities;
    GetProtocolCapabilityEntries(suffix, protocols, &capabilities);
    if (EntriesInPlace(capabilities)) return true;
  }
  const bool per_user = InstallUtil::IsPerUserInstall();
  if (per_user || win32::IsUserAnAdmin()) {
    if (!RegisterBrowserEntries(browser_exe, suffix, /*best_effort=*/false)) {
      return false;
    }
    RegistryEntryList entries;
    GetProtocolCapabilityEntries(suffix, protocols, &entries);
    for (const auto& [protocol, prog_id] : protocols.associations) {
      entries.push_back(std::make_unique<RegistryEntry>(
          ClassesKey(protocol), u"URL Protocol", std::u16string()));
    }
    return AddRegistryEntries(RegistrationRoot(), entries, false);
  }
  if (!elevate_if_not_admin) return false;

  std::u16string switch_value;
  for (const auto& [protocol, prog_id] : protocols.associations) {
    if (!switch_value.empty()) switch_value += u",";
    switch_value += protocol + u":" + prog_id;
  }
  // Looks for setup.exe next to the browser first, then falls back to the path in UninstallString.
  // If that read fails, the path stays empty and the PathExists check below returns false.
  base::FilePath setup = browser_exe.DirName().Append(u"setup.exe");
  if (!base::PathExists(setup)) {
    base::win::RegistryKey key(RegistrationRoot(),
                               GetProductStateKeyPath().c_str(),
                               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE);
    std::u16string uninstall;
    key.ReadValue(u"UninstallString", &uninstall);
    setup = base::FilePath(uninstall);
    if (!base::PathExists(setup)) return false;
  }
  base::CommandLine command_line(setup);
  InstallUtil::AppendModeAndChannelSwitches(&command_line);
  if (!per_user) command_line.AppendSwitch(kSystemLevelSwitch);
  command_line.AppendSwitchPath(kRegisterBrowserSwitch, browser_exe);
  if (!suffix.empty()) {
    command_line.AppendSwitchNative(kRegisterBrowserSuffixSwitch, suffix);
  }
  command_line.AppendSwitchNative(kRegisterUrlProtocolSwitch, switch_value);
  // Preset to 1, so success requires the elevated run to have set the exit code to 0.
  win32::DWORD exit_code = 1;
  return InstallUtil::ExecuteExeAsAdmin(command_line, &exit_code) &&
         exit_code == 0;
}

// Registers the browser first. If it is not already the default, the user is sent to the system
// settings: the per-app Default Apps page on versions newer than Server 2022, otherwise the modern
// dialog for http, whose launch result is returned. If it is already the default, HKCU gets
// extension defaults, http and https handlers and the StartMenuInternet default; a failed write is
// only logged, and the result is still true.
bool ShellUtil::MakeDefaultBrowser(const base::FilePath& browser_exe) {
  if (!InstallModeSupportsDefaultBrowser()) return false;
  if (!RegisterBrowserEntries(browser_exe, std::u16string(), false)) {
    return false;
  }
  base::FilePath own_path;
  CHECK(base::PathService::Get(base::EXE_FILE, &own_path));
  const DefaultState state =
      GetDefaultStateForProtocols(own_path, {u"http", u"https"});
  RecordDefaultBrowserState(state);
  if (state != IS_DEFAULT) {
    // The user completes the choice in the system settings.
    if (base::win::GetWindowsVersion() >
            base::win::WindowsVersion::kServer2022 &&
        base::win::LaunchDefaultAppsForApp(
            GetRegisteredApplicationName(browser_exe),
            InstallUtil::IsPerUserInstall())) {
      return true;
    }
    return base::win::LaunchDefaultAppsSettingsModernDialog(u"http");
  }
  const std::u16string suffix = GetCurrentInstallationSuffix(browser_exe);
  const std::u16string prog_id = GetBrowserProgId(suffix);
  RegistryEntryList entries;
  for (const char16_t* extension :
       {u".htm", u".html", u".shtml", u".xht", u".xhtml"}) {
    entries.push_back(
        std::make_unique<RegistryEntry>(ClassesKey(extension), prog_id));
  }
  const std::u16string open_command = OpenCommand(browser_exe);
  const std::u16string icon =
      FormatIconLocation(browser_exe, InstallModeAppIconIndex());
  for (const char16_t* protocol : {u"http", u"https"}) {
    GetProtocolHandlerEntries(protocol, icon, open_command, &entries);
  }
  entries.push_back(std::make_unique<RegistryEntry>(
      kStartMenuInternetKey, InstallModeAppName() + suffix));
  if (!AddRegistryEntries(win32::HKEY_CURRENT_USER, entries, false)) {
    LOG(ERROR) << "Could not make Lumora default browser (XP/current user).";
  }
  return true;
}

// Shortcuts.

ShellUtil::ShortcutProperties::ShortcutProperties(ShellChange level_in)
    : level(level_in) {}
ShellUtil::ShortcutProperties::ShortcutProperties(const ShortcutProperties&) =
    default;
ShellUtil::ShortcutProperties::~ShortcutProperties() = default;

// Fills in only the fields not already set, so values chosen by the caller win. The model id
// carries the per-user suffix only for installs that are not system-level.
void ShellUtil::AddDefaultShortcutProperties(const base::FilePath& browser_exe,
                                             ShortcutProperties* properties) {
  if (!(properties->options & ShortcutProperties::PROPERTIES_TARGET)) {
    properties->set_target(browser_exe);
  }
  if (!(properties->options & ShortcutProperties::PROPERTIES_ICON)) {
    properties->set_icon(browser_exe, InstallModeAppIconIndex());
  }
  if (!(properties->options & ShortcutProperties::PROPERTIES_APP_ID)) {
    properties->set_app_id(GetBrowserModelId(!InstallDetailsIsSystemLevel()));
  }
  if (!(properties->options & ShortcutProperties::PROPERTIES_DESCRIPTION)) {
    properties->set_description(InstallUtil::GetLocalizedShortcutDescription());
  }
}

// Maps the location and level to a base path key; quick launch and taskbar pins ignore the level.
// The apps location appends the localized folder name. The app-shortcuts folder is named by the
// model id and must already exist. An unknown location or an empty path gives false.
bool ShellUtil::GetShortcutPath(ShortcutLocation location, ShellChange level,
                                base::FilePath* path) {
  const bool system = level == SYSTEM_LEVEL;
  int key = 0;
  std::u16string folder_to_append;
  switch (location) {
  case SHORTCUT_LOCATION_DESKTOP:
    key = system ? static_cast<int>(base::COMMON_DESKTOP_DIR)
                 : static_cast<int>(base::USER_DESKTOP_DIR);
    break;
  case SHORTCUT_LOCATION_QUICK_LAUNCH:
    key = base::QUICK_LAUNCH_DIR;
    break;
  case SHORTCUT_LOCATION_START_MENU_ROOT:
    key = system ? base::COMMON_START_MENU_DIR : base::START_MENU_DIR;
    break;
  case SHORTCUT_LOCATION_START_MENU_APPS_DIR:
    key = system ? base::COMMON_START_MENU_DIR : base::START_MENU_DIR;
    folder_to_append = InstallUtil::GetLocalizedAppsShortcutName();
    break;
  case SHORTCUT_LOCATION_TASKBAR_PINS:
    key = base::TASKBAR_PINS_DIR;
    break;
  case SHORTCUT_LOCATION_STARTUP:
    key = system ? base::COMMON_STARTUP_DIR : base::USER_STARTUP_DIR;
    break;
  case SHORTCUT_LOCATION_APP_SHORTCUTS: {
    base::FilePath folder;
    if (!base::PathService::Get(base::APP_SHORTCUTS_DIR, &folder)) {
      LOG(ERROR) << "Could not get application shortcuts location.";
      return false;
    }
    // level == CURRENT_USER selects the per-user model id, so system-level lookups use the id
    // without the SID suffix.
    folder = folder.Append(GetBrowserModelId(level == CURRENT_USER));
    if (!base::DirectoryExists(folder)) {
      VLOG(1) << "No start screen shortcuts.";
      return false;
    }
    *path = folder;
    return true;
  }
  default:
    return false;
  }
  base::FilePath folder;
  if (!base::PathService::Get(key, &folder) || folder.empty()) return false;
  if (!folder_to_append.empty()) folder = folder.Append(folder_to_append);
  *path = folder;
  return true;
}

bool ShellUtil::PrepareShortcut(ShortcutLocation location,
                                const ShortcutProperties& properties,
                                ShortcutOperation operation,
                                base::win::ShortcutOperation* link_operation,
                                base::win::ShortcutProperties* link_properties,
                                bool* should_install,
                                base::FilePath* shortcut_path) {
  // Every location whose enum value comes after the start-menu apps folder is refused here,
  // including pins, startup and app shortcuts.
  if (location > SHORTCUT_LOCATION_START_MENU_APPS_DIR) return false;
  const bool quick_launch = location == SHORTCUT_LOCATION_QUICK_LAUNCH;
  base::FilePath system_folder;
  if (!quick_launch &&
      !GetShortcutPath(location, SYSTEM_LEVEL, &system_folder)) {
    return false;
  }
  std::u16string name =
      (properties.options & ShortcutProperties::PROPERTIES_SHORTCUT_NAME)
          ? properties.shortcut_name
          : InstallUtil::GetLocalizedProductName();
  if (!base::EndsWith(name, u".lnk", base::CompareCase::kInsensitiveASCII)) {
    name += u".lnk";
  }
  base::FilePath system_path;
  if (!quick_launch) system_path = system_folder.Append(name);
  // Every location starts out to be installed; only the rule below for a
  // per-user shortcut hidden by an all-users one clears it.
  *should_install = true;
  *shortcut_path = system_path;
  // When the per-user link is skipped, the operation stays CREATE_ALWAYS and the path stays the
  // all-users link, so CreateOrUpdateShortcut can still pin that existing link.
  base::win::ShortcutOperation op = base::win::SHORTCUT_CREATE_ALWAYS;
  bool done = false;
  if (properties.level != SYSTEM_LEVEL) {
    if (operation == SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL &&
        !system_path.empty() && base::PathExists(system_path)) {
      *should_install = false;
      done = true;
    } else {
      base::FilePath user_folder;
      if (!GetShortcutPath(location, CURRENT_USER, &user_folder)) return false;
      *shortcut_path = user_folder.Append(name);
    }
  }
  if (!done) {
    switch (operation) {
    case SHELL_SHORTCUT_CREATE_ALWAYS:
    case SHELL_SHORTCUT_CREATE_IF_NO_SYSTEM_LEVEL:
      op = base::win::SHORTCUT_CREATE_ALWAYS;
      break;
    case SHELL_SHORTCUT_REPLACE_EXISTING:
      op = base::win::SHORTCUT_REPLACE_EXISTING;
      break;
    case SHELL_SHORTCUT_UPDATE_EXISTING:
      op = base::win::SHORTCUT_UPDATE_EXISTING;
      break;
    default:
      CHECK(false);
    }
  }
  // Only the options set on the properties are copied, so an update changes just those fields of
  // the link. The working directory is always the target's folder.
  base::win::ShortcutProperties link;
  const uint32_t options = properties.options;
  if (options & ShortcutProperties::PROPERTIES_TARGET) {
    link.set_target(properties.target);
    link.set_working_dir(properties.target.DirName());
  }
  if (options & ShortcutProperties::PROPERTIES_ARGUMENTS) {
    link.set_arguments(properties.arguments);
  }
  if (options & ShortcutProperties::PROPERTIES_DESCRIPTION) {
    link.set_description(properties.description);
  }
  if (options & ShortcutProperties::PROPERTIES_ICON) {
    link.set_icon(properties.icon, properties.icon_index);
  }
  if (options & ShortcutProperties::PROPERTIES_APP_ID) {
    link.set_app_id(properties.app_id);
  }
  if (options & ShortcutProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) {
    link.set_toast_activator_clsid(properties.toast_activator_clsid);
  }
  *link_operation = op;
  *link_properties = link;
  return true;
}

// Writes the link unless should_install is false. It pins only when the operation is
// CREATE_ALWAYS, pin_to_taskbar is set and the OS supports pinning, so updates and replacements
// never pin. pinned is written only when a pin is attempted, and a failed pin is logged without
// changing the return value.
bool ShellUtil::CreateOrUpdateShortcut(ShortcutLocation location,
                                       const ShortcutProperties& properties,
                                       ShortcutOperation operation,
                                       bool* pinned) {
  base::win::ShortcutOperation link_operation;
  base::win::ShortcutProperties link_properties;
  bool should_install = false;
  base::FilePath shortcut_path;
  if (!PrepareShortcut(location, properties, operation, &link_operation,
                       &link_properties, &should_install, &shortcut_path)) {
    return false;
  }
  if (should_install && !base::win::CreateOrUpdateShortcutLink(
                            shortcut_path, link_properties, link_operation)) {
    return false;
  }
  if (link_operation == base::win::SHORTCUT_CREATE_ALWAYS &&
      properties.pin_to_taskbar && CanPinToTaskbar()) {
    const bool pin_result = PinShortcutToTaskbar(shortcut_path);
    if (!pin_result) {
      LOG(ERROR) << "Failed to pin to taskbar "
                 << base::UTF16ToUTF8(shortcut_path.value());
    }
    if (pinned) *pinned = pin_result;
    if (pin_result) {
      win32::SHChangeNotify(win32::SHCNE_ASSOCCHANGED, win32::SHCNF_IDLIST,
                            nullptr, nullptr);
    }
  }
  return true;
}

// Shortcut removal and retargeting.

namespace {

// The callback holds the filter through a shared_ptr, so every copy of the callback uses the same
// predicate list.
struct ShortcutFilter {
  std::vector<std::unique_ptr<ProgramPathPredicate>> programs;
  bool require_args = false;
};

// With require_args set, links with empty arguments are rejected. Otherwise a link matches when
// any program predicate matches its target; with an empty program list, nothing matches.
bool FilterMatches(const std::shared_ptr<ShortcutFilter>& filter,
                   const base::FilePath& target, const std::u16string& args) {
  if (filter->require_args && args.empty()) return false;
  for (const auto& program : filter->programs) {
    if (program->IsSameFile(target)) return true;
  }
  return false;
}

ShellUtil::ShortcutFilterCallback
MakeFilter(const std::vector<base::FilePath>& paths, bool require_args) {
  auto filter = std::make_shared<ShortcutFilter>();
  for (const base::FilePath& path : paths) {
    filter->programs.push_back(std::make_unique<ProgramPathPredicate>(path));
  }
  filter->require_args = require_args;
  return base::BindRepeating(&FilterMatches, filter);
}

// Always returns true, so a link that was not pinned does not fail the batch, and the link file is
// left for the shell to manage.
bool UnpinAction(const base::FilePath& path) {
  VLOG(1) << "Trying to unpin from taskbar " << base::UTF16ToUTF8(path.value());
  if (!UnpinShortcutFromTaskbar(path)) {
    VLOG(1) << base::UTF16ToUTF8(path.value())
            << " wasn't pinned to taskbar (or the unpin failed).";
  }
  return true;
}

bool DeleteAction(const base::FilePath& path) {
  const bool result = base::DeleteFile(path);
  if (!result) {
    PLOG(ERROR) << "Failed to remove " << base::UTF16ToUTF8(path.value());
  }
  return result;
}

// The target is always set. The icon moves to the new target only when it pointed at the old one,
// and it keeps its index. If the icon cannot be read, the link is still retargeted with its icon
// unchanged. SHORTCUT_UPDATE_EXISTING keeps the arguments and working directory.
bool RetargetAction(const base::FilePath& old_target,
                    const base::FilePath& new_target,
                    const base::FilePath& path) {
  base::win::ShortcutProperties properties;
  properties.set_target(new_target);
  base::win::ShortcutProperties icon;
  if (!base::win::ResolveShortcutProperties(
          path, base::win::ShortcutProperties::PROPERTIES_ICON, &icon)) {
    LOG(ERROR) << "Failed to resolve " << base::UTF16ToUTF8(path.value());
  } else if (ProgramPathPredicate(old_target).IsSameFile(icon.icon)) {
    properties.set_icon(new_target, icon.icon_index);
  }
  const bool result = base::win::CreateOrUpdateShortcutLink(
      path, properties, base::win::SHORTCUT_UPDATE_EXISTING);
  if (!result) {
    LOG(ERROR) << "Failed to retarget " << base::UTF16ToUTF8(path.value());
  }
  return result;
}

}  // namespace

// Enumerates .lnk files in the folder without recursing into subfolders. An unresolvable link
// makes the result false but the walk continues, and a failed action also makes it false. Quick
// launch at system level returns true without doing any work.
bool ShellUtil::BatchShortcutAction(const ShortcutFilterCallback& filter,
                                    const ShortcutOperationCallback& action,
                                    ShortcutLocation location,
                                    ShellChange level) {
  if (location == SHORTCUT_LOCATION_QUICK_LAUNCH && level == SYSTEM_LEVEL) {
    return true;
  }
  base::FilePath folder;
  if (!GetShortcutPath(location, level, &folder)) {
    LOG(WARNING) << "Cannot find path at location " << location;
    return false;
  }
  bool result = true;
  base::FileEnumerator enumerator(folder, false,
                                  base::FileEnumerator::TYPE_FILES,
                                  u"*" + std::u16string(u".lnk"));
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    base::FilePath target;
    std::u16string args;
    if (!base::win::ResolveShortcut(path, &target, &args)) {
      LOG(ERROR) << "Cannot resolve shortcut at "
                 << base::UTF16ToUTF8(path.value());
      result = false;
      continue;
    }
    if (filter.Run(target, args) && !action.Run(path)) result = false;
  }
  return result;
}

// Links in the pins folder are unpinned and all other links are deleted. The apps and app-shortcut
// folders are then removed, but only after a fully successful pass that leaves them empty.
bool ShellUtil::RemoveShortcutsAtLocation(
    ShortcutLocation location, ShellChange level,
    const std::vector<base::FilePath>& target_paths) {
  CHECK(location <= SHORTCUT_LOCATION_STARTUP);
  const ShortcutOperationCallback action =
      location == SHORTCUT_LOCATION_TASKBAR_PINS
          ? base::BindRepeating(&UnpinAction)
          : base::BindRepeating(&DeleteAction);
  bool result = BatchShortcutAction(MakeFilter(target_paths, false), action,
                                    location, level);
  if (result && (location == SHORTCUT_LOCATION_START_MENU_APPS_DIR ||
                 location == SHORTCUT_LOCATION_APP_SHORTCUTS)) {
    base::FilePath folder;
    if (!GetShortcutPath(location, level, &folder)) {
      LOG(WARNING) << "Cannot find path at location " << location;
      return false;
    }
    if (base::IsDirectoryEmpty(folder) &&
        !base::DeletePathRecursively(folder)) {
      LOG(ERROR) << "Cannot remove folder "
                 << base::UTF16ToUTF8(folder.value());
      result = false;
    }
  }
  return result;
}

// Covers every location from the desktop through startup. Each result is ignored, so one failing
// location does not stop the rest.
void ShellUtil::RemoveAllShortcuts(ShellChange level,
                                   const std::vector<base::FilePath>& targets) {
  for (int location = SHORTCUT_LOCATION_DESKTOP;
       location <= SHORTCUT_LOCATION_STARTUP; ++location) {
    RemoveShortcutsAtLocation(static_cast<ShortcutLocation>(location), level,
                              targets);
  }
}

// require_args is true, so links with no arguments are never retargeted.
bool ShellUtil::RetargetShortcuts(ShortcutLocation location, ShellChange level,
                                  const base::FilePath& old_target,
                                  const base::FilePath& new_target) {
  CHECK(location <= SHORTCUT_LOCATION_STARTUP);
  return BatchShortcutAction(
      MakeFilter({old_target}, true),
      base::BindRepeating(&RetargetAction, old_target, new_target), location,
      level);
}

}  // namespace installer
