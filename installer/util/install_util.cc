/*
 * Implements the installer's static helpers and a scoped privilege holder. Most helpers read or
 * write registry values under the product state key or a policy key. For the root they use
 * HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER by install level, and for the product state key the
 * 32-bit view. Others launch processes, query the user's token, build paths or format text.
 * Success is defined once in IsSuccessStatus, and both the exit code and the InstallerResult value
 * written by WriteInstallerResult derive from it. ScopedTokenPrivilege enables a privilege in its
 * constructor and restores the earlier state in its destructor.
 */
#include "installer/util/install_util.h"

#include <cstdio>
#include <string_view>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/hash/sha256.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/system/sys_info.h"
#include "base/version.h"
#include "base/win/win_util.h"
#include "base/win/windows_version.h"
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/util/localized_strings.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/sid.h"
#include "win32/errors.h"
#include "win32/kernel32/clock.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/shell32/shell_execute.h"

namespace installer {

namespace {

// Message ids of the product names.
constexpr int kIdsProductName = 2912;
constexpr int kIdsShortProductName = 1600;
constexpr int kIdsAppsShortcutName = 1682;
constexpr int kIdsAppDescription = 2830;
constexpr int kIdsShortcutDescription = 3076;

constexpr char16_t kCloudManagementPolicyKey[] =
    u"SOFTWARE\\Policies\\Quisk\\CloudManagement";
constexpr char16_t kEnrollmentTokenValue[] = u"EnrollmentToken";
constexpr char16_t kBrowserEnrollmentTokenValue[] =
    u"CloudManagementEnrollmentToken";
constexpr char16_t kDmTokenValue[] = u"dmtoken";

// System-level installs keep their state under HKEY_LOCAL_MACHINE, per-user installs under
// HKEY_CURRENT_USER.
win32::HKEY RootFor(bool system_level) {
  return system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
}

// Opens the product state key in the 32-bit view. False both when the key cannot be opened and
// when the value cannot be read.
bool ReadProductStateString(win32::HKEY root, const char16_t* name,
                            std::u16string* out) {
  base::win::RegistryKey key;
  if (key.Open(root, GetProductStateKeyPath().c_str(),
               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE) !=
      win32::ERROR_SUCCESS) {
    return false;
  }
  return key.ReadValue(name, out) == win32::ERROR_SUCCESS;
}

// Accepts either letter case; the packed GUID keeps the case it was given.
bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
         (c >= u'A' && c <= u'F');
}

}  // namespace

bool InstallUtil::ExecuteExeAsAdmin(const base::CommandLine& command_line,
                                    win32::DWORD* exit_code) {
  const std::u16string program = command_line.GetProgram().value();
  std::u16string parameters = command_line.GetCommandLineString();
  // Strips the program from the front of the full command line, leaving only the arguments. A
  // quoted program adds two characters: for program C:\s.exe (8 characters) and the text
  // "C:\s.exe" --x, 10 characters go and the trim turns " --x" into "--x". std::min keeps erase in
  // range.
  const size_t program_length =
      program.size() + (!parameters.empty() && parameters[0] == u'"' ? 2 : 0);
  parameters.erase(0, std::min(program_length, parameters.size()));
  parameters = std::u16string(base::TrimWhitespace(parameters, base::kTrimAll));

  // No owner window: nothing here shows one, and the prompt's answer comes
  // from the machine's configuration.
  win32::SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // Asks for the child's process handle, needed to wait for it and read its exit code; it is
  // closed below once a launch has succeeded.
  info.fMask = win32::SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = 5;  // SW_SHOW
  // A declined elevation prompt also makes ShellExecuteExW fail, so it returns false here.
  if (win32::ShellExecuteExW(&info) != win32::TRUE) return false;

  // Waits with no timeout, so the exit code read next is final.
  win32::WaitForSingleObject(info.hProcess, win32::INFINITE);
  win32::DWORD code = 0;
  const bool read = win32::GetExitCodeProcess(info.hProcess, &code) != 0;
  win32::CloseHandle(info.hProcess);
  // *exit_code is left untouched when the code could not be read or no pointer was given.
  if (read && exit_code) *exit_code = code;
  return read;
}

void InstallUtil::RunActiveSetupStubPath() {
  const std::u16string key_path = GetActiveSetupKeyPath();
  base::win::RegistryKey key;
  std::u16string stub_path;
  win32::LONG result = key.Open(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
                                win32::KEY_QUERY_VALUE);
  if (result == win32::ERROR_SUCCESS) {
    result = key.ReadValue(u"StubPath", &stub_path);
  }
  // One log line, with the registry error, covers both an unopenable key and a missing StubPath.
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << base::UTF16ToUTF8(key_path) << ", " << result;
    return;
  }
  base::CommandLine command = base::CommandLine::FromString(stub_path);
  // The stub command runs with one extra switch and is not waited for; a failed launch is only
  // logged.
  command.AppendSwitch("force-configure-user-settings");
  base::Process process = base::LaunchProcess(command, base::LaunchOptions());
  if (!process.IsValid()) {
    PLOG(ERROR) << base::UTF16ToUTF8(command.GetCommandLineString());
  }
}

bool InstallUtil::IsOsSupported() {
  VLOG(1) << base::SysInfo::GetOperatingSystemName() << " "
          << base::SysInfo::GetOperatingSystemVersion();
  // Any version newer than Windows 8.1 passes.
  return base::win::GetWindowsVersion() > base::win::WindowsVersion::kWin8_1;
}

bool InstallUtil::IsPerUserInstall() { return !InstallDetailsIsSystemLevel(); }

bool InstallUtil::IsInteractiveUser() {
  // SECURITY_MAX_SID_SIZE is the largest size any SID can take, so the buffer always has room.
  alignas(8) win32::BYTE sid[win32::SECURITY_MAX_SID_SIZE];
  win32::DWORD size = sizeof(sid);
  if (!win32::CreateWellKnownSid(win32::WinInteractiveSid, nullptr, sid,
                                 &size)) {
    PLOG(ERROR) << "Failed to create well known SID";
    return false;
  }
  win32::BOOL is_member = win32::FALSE;
  // A null token checks the calling thread's impersonation token, or the primary token when the
  // thread is not impersonating. Any API failure is logged and answered as not interactive.
  if (!win32::CheckTokenMembership(nullptr, sid, &is_member)) {
    PLOG(ERROR) << "Failed to check token membership for WinInteractiveSid";
    return false;
  }
  return is_member != win32::FALSE;
}

std::u16string InstallUtil::GetLocalizedProductName() {
  return GetLocalizedString(kIdsProductName);
}
std::u16string InstallUtil::GetLocalizedShortProductName() {
  return GetLocalizedString(kIdsShortProductName);
}
std::u16string InstallUtil::GetLocalizedAppsShortcutName() {
  return GetLocalizedString(kIdsAppsShortcutName);
}
std::u16string InstallUtil::GetLocalizedAppDescription() {
  return GetLocalizedString(kIdsAppDescription);
}
std::u16string InstallUtil::GetLocalizedShortcutDescription() {
  return GetLocalizedString(kIdsShortcutDescription);
}

std::u16string InstallUtil::GetClsidKeyPath() {
  return u"Software\\Classes\\CLSID\\" +
         base::win::WStringFromGuid(*InstallModeToastActivatorClsid());
}

bool InstallUtil::IsFirstRunSentinelPresent() {
  base::FilePath user_data;
  // Without a known user data directory this answers true; otherwise only an existing "First Run"
  // file counts.
  if (!base::PathService::Get(lumora::DIR_USER_DATA, &user_data)) return true;
  return base::PathExists(user_data.Append(u"First Run"));
}

bool InstallUtil::GetEulaSentinelFilePath(base::FilePath* path) {
  base::FilePath user_data;
  // *path is written only when the directory is known.
  if (!base::PathService::Get(lumora::DIR_USER_DATA, &user_data)) return false;
  *path = user_data.Append(u"EULA Accepted");
  return true;
}

std::u16string InstallUtil::GetCurrentDate() {
  // The invariant locale's "yyyyMMdd" is plain digits.
  win32::SYSTEMTIME now = {};
  win32::GetLocalTime(&now);
  // Eight digits and a terminating NUL. Each field is first reduced modulo its width, so snprintf
  // is never cut short; a month of 3 pads to "03".
  char text[9];
  std::snprintf(text, sizeof(text), "%04u%02u%02u",
                static_cast<unsigned>(now.wYear) % 10000u,
                static_cast<unsigned>(now.wMonth) % 100u,
                static_cast<unsigned>(now.wDay) % 100u);
  return base::ASCIIToWide(text);
}

void InstallUtil::AppendModeAndChannelSwitches(
    base::CommandLine* command_line) {
  // Dereferences the process-wide install details, which must already exist. A null or empty mode
  // switch appends nothing.
  const ProcessInstallDetails* details = GetProcessInstallDetails();
  const char* mode_switch = details->mode().mode_switch;
  if (mode_switch && *mode_switch) command_line->AppendSwitch(mode_switch);
  // The channel is passed on only when it came from an explicit override.
  if (details->channel_origin() == ChannelOrigin::kOverride) {
    command_line->AppendSwitchNative("channel", details->channel_override());
  }
}

bool InstallUtil::GetClientStateLanguage(std::u16string* language) {
  // The level comes from the process's install details, not from an argument, so these readers
  // look where this process is installed.
  return ReadProductStateString(RootFor(InstallDetailsIsSystemLevel()), u"lang",
                                language);
}

bool InstallUtil::GetClientStateBrand(std::u16string* brand) {
  return ReadProductStateString(RootFor(InstallDetailsIsSystemLevel()),
                                u"brand", brand);
}

std::optional<base::Version> InstallUtil::GetDowngradeVersion() {
  std::u16string text;
  // A missing value, an empty one and one that does not parse as a version all yield nullopt.
  if (!ReadProductStateString(RootFor(InstallDetailsIsSystemLevel()),
                              u"DowngradeVersion", &text) ||
      text.empty()) {
    return std::nullopt;
  }
  base::Version version(base::WideToASCII(text));
  if (!version.IsValid()) return std::nullopt;
  return version;
}

bool InstallUtil::SetEulaAccepted(bool accepted) {
  base::win::RegistryKey key;
  if (key.Create(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath().c_str(),
                 win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE) !=
      win32::ERROR_SUCCESS) {
    return false;
  }
  return key.WriteValue(u"eulaaccepted", accepted ? 1u : 0u) ==
         win32::ERROR_SUCCESS;
}

void InstallUtil::SetInstallerProgress(bool system_level,
                                       const std::u16string& key_path,
                                       win32::DWORD progress) {
  base::win::RegistryKey key;
  // A key that cannot be created, or a failed write, goes unreported.
  if (key.Create(RootFor(system_level), key_path.c_str(),
                 win32::KEY_WOW64_32KEY | win32::KEY_SET_VALUE) ==
      win32::ERROR_SUCCESS) {
    key.WriteValue(u"InstallerProgress", progress);
  }
}

std::vector<std::pair<std::u16string, std::u16string>>
InstallUtil::GetCloudManagementEnrollmentTokenRegistryPaths() {
  // The product's policy key, built from the install mode's path name without its suffix, comes
  // second; the fixed policy key comes first.
  std::u16string browser_key = u"SOFTWARE\\Policies\\";
  AppendProductPathName(GetProcessInstallDetails()->mode(),
                        /*include_suffix=*/false, &browser_key);
  return {{kCloudManagementPolicyKey, kEnrollmentTokenValue},
          {browser_key, kBrowserEnrollmentTokenValue}};
}

std::u16string InstallUtil::GetCloudManagementEnrollmentToken() {
  // Returns the first location, in list order, whose key opens and whose value reads, so the first
  // entry wins when both hold a token.
  for (const auto& [key_path, value_name] :
       GetCloudManagementEnrollmentTokenRegistryPaths()) {
    base::win::RegistryKey key;
    std::u16string token;
    if (key.Open(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
                 win32::KEY_QUERY_VALUE) == win32::ERROR_SUCCESS &&
        key.ReadValue(value_name.c_str(), &token) == win32::ERROR_SUCCESS) {
      return token;
    }
  }
  return std::u16string();
}

std::pair<std::u16string, std::u16string>
InstallUtil::GetCloudManagementDmTokenLocation(bool browser_location) {
  // Either a key named after the product or the fixed company path name; both end in \Enrollment
  // and use the same value name.
  std::u16string key_path = u"SOFTWARE\\";
  if (browser_location) {
    AppendProductPathName(GetProcessInstallDetails()->mode(),
                          /*include_suffix=*/false, &key_path);
  } else {
    key_path += kCompanyPathName;
  }
  key_path += u"\\Enrollment";
  return {key_path, kDmTokenValue};
}

std::pair<base::win::RegistryKey, std::u16string>
InstallUtil::OpenDmTokenRegistryKey(bool read_only, bool browser_location) {
  auto [key_path, value_name] =
      GetCloudManagementDmTokenLocation(browser_location);
  // The product-named location uses the 64-bit view and the other one the 32-bit view, so readers
  // and writers must pass the same browser_location to reach the same value.
  const win32::REGSAM view =
      browser_location ? win32::KEY_WOW64_64KEY : win32::KEY_WOW64_32KEY;
  base::win::RegistryKey key;
  if (read_only) {
    // A read-only open failure is not logged; the returned key is then not open, and the caller
    // must check it.
    key.Open(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
             win32::KEY_QUERY_VALUE | view);
  } else {
    const win32::LONG result =
        key.Create(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
                   win32::KEY_SET_VALUE | view);
    if (result != win32::ERROR_SUCCESS) {
      // Puts the registry error into the thread's last error so that PLOG reports that code.
      win32::SetLastError(static_cast<win32::DWORD>(result));
      PLOG(ERROR) << "Failed to create/open registry key HKLM\\"
                  << base::UTF16ToUTF8(key_path) << " for writing";
    }
  }
  return {std::move(key), value_name};
}

std::u16string
InstallUtil::GetMsiProductPackedGuid(const std::u16string& guid_text) {
  // Group lengths of the 8-4-4-4-12 form; anything else has no packed form
  // (callers treat empty as failure).
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  // 36 is 32 hex digits plus four hyphens, so once the length matches, every index the checks and
  // substrings use stays in range.
  if (guid_text.size() != 36) return std::u16string();
  size_t position = 0;
  for (size_t group = 0; group < std::size(kGroups); ++group) {
    for (size_t i = 0; i < kGroups[group]; ++i) {
      if (!IsHexDigit(guid_text[position + i])) return std::u16string();
    }
    position += kGroups[group];
    if (group + 1 < std::size(kGroups)) {
      if (guid_text[position] != u'-') return std::u16string();
      ++position;
    }
  }

  std::u16string packed;
  packed.reserve(32);
  position = 0;
  for (size_t group = 0; group < std::size(kGroups); ++group) {
    std::u16string part = guid_text.substr(position, kGroups[group]);
    // The first three groups are reversed whole; the last two swap each pair of characters.
    // 12345678-ABCD-EF01-2345-6789ABCDEF01 gives 87654321, DCBA, 10FE, 3254 and 7698BADCFE10,
    // joined as 87654321DCBA10FE32547698BADCFE10.
    if (group < 3) {
      packed.append(part.rbegin(), part.rend());
    } else {
      for (size_t i = 0; i + 1 < part.size(); i += 2) {
        packed.push_back(part[i + 1]);
        packed.push_back(part[i]);
      }
    }
    // The +1 steps over the hyphen after each group; after the last group the position is past the
    // end but no longer used.
    position += kGroups[group] + 1;
  }
  return packed;
}

base::CommandLine
InstallUtil::MakeUninstallCommand(const std::u16string& program,
                                  const std::u16string& arguments) {
  // The quotes keep a program path with blanks as one token when the text is split.
  return base::CommandLine::FromString(u"\"" + program + u"\" " + arguments);
}

// These six are the only successes; UninstallSuccessful, ShortcutsCreated and all others count as
// failure for the exit code and InstallerResult.
bool InstallUtil::IsSuccessStatus(InstallStatus status) {
  switch (status) {
  case kFirstInstallSuccess:
  case kInstallRepaired:
  case kNewVersionUpdated:
  case kInUseUpdated:
  case kInUseDowngraded:
  case kDowngraded:
    return true;
  default:
    return false;
  }
}

int InstallUtil::GetInstallReturnCode(InstallStatus status) {
  // The status converts to its number implicitly: InstallFailed gives 7, InUseUpdated gives 0.
  return IsSuccessStatus(status) ? 0 : status;
}

void InstallUtil::WriteInstallerResult(bool system_level,
                                       const std::u16string& key_path,
                                       InstallStatus status, int message_id,
                                       const std::u16string* launch_command,
                                       WorkItemList* list) {
  const win32::HKEY root = RootFor(system_level);
  // Only appends work items; the registry is written when the caller runs the list.
  list->AddCreateRegKeyWorkItem(root, key_path, win32::KEY_WOW64_32KEY);
  // InstallerResult is 0 for success and 1 for any failure, while InstallerError keeps the exact
  // number: InstallFailed writes 1 and 7.
  list->AddSetRegDwordValueWorkItem(root, key_path, win32::KEY_WOW64_32KEY,
                                    u"InstallerResult",
                                    IsSuccessStatus(status) ? 0u : 1u, true);
  list->AddSetRegDwordValueWorkItem(root, key_path, win32::KEY_WOW64_32KEY,
                                    u"InstallerError",
                                    static_cast<win32::DWORD>(status), true);
  if (message_id != 0) {
    list->AddSetRegStringValueWorkItem(root, key_path, win32::KEY_WOW64_32KEY,
                                       u"InstallerResultUIString",
                                       GetLocalizedString(message_id), true);
  }
  if (launch_command && !launch_command->empty()) {
    list->AddSetRegStringValueWorkItem(root, key_path, win32::KEY_WOW64_32KEY,
                                       u"InstallerSuccessLaunchCmdLine",
                                       *launch_command, true);
  }
}

std::u16string GetAutoLaunchValueName() {
  base::FilePath user_data;
  // The name is asked for when the value goes too (an uninstall), which must
  // not leave behind a user data directory made by asking.
  if (!base::PathService::Get(lumora::DIR_USER_DATA_LOOKUP, &user_data)) {
    return std::u16string();
  }
  // The name follows the default profile's path, so each user data directory gets its own. It is
  // the SHA-256 of that UTF-8 path, with the first 16 bytes hex-encoded to 32 characters after a
  // fixed prefix.
  const std::string profile = user_data.AppendASCII("Default").AsUTF8Unsafe();
  const base::SHA256Digest digest = base::Sha256HashSpan(std::span(
      reinterpret_cast<const uint8_t*>(profile.data()), profile.size()));
  return u"HexaroLumoraAutoLaunch_" +
         base::ASCIIToWide(base::HexEncode(digest.data(), 16));
}

void RemoveAutoLaunchValue() {
  const std::u16string name = GetAutoLaunchValueName();
  // An empty name means no user data directory, and then nothing is removed.
  if (!name.empty()) {
    base::win::RemoveCommandFromAutoRun(win32::HKEY_CURRENT_USER, name);
  }
}

ScopedTokenPrivilege::ScopedTokenPrivilege(const char16_t* privilege_name) {
  win32::HANDLE token = nullptr;
  // Every early return leaves is_enabled_ false, with the token handle closed or never stored, so
  // the destructor does nothing.
  if (!win32::OpenProcessToken(
          win32::GetCurrentProcess(),
          win32::TOKEN_ADJUST_PRIVILEGES | win32::TOKEN_QUERY, &token)) {
    return;
  }
  token_.Set(token);
  win32::LUID luid = {};
  if (!win32::LookupPrivilegeValueW(nullptr, privilege_name, &luid)) {
    token_.Close();
    return;
  }
  win32::TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid;
  wanted.Privileges[0].Attributes = win32::SE_PRIVILEGE_ENABLED;
  win32::DWORD length = 0;
  // The earlier state of the privilege it changes goes into previous_privileges_ for the
  // destructor.
  if (!win32::AdjustTokenPrivileges(token_.Get(), win32::FALSE, &wanted,
                                    sizeof(previous_privileges_),
                                    &previous_privileges_, &length)) {
    token_.Close();
    return;
  }
  is_enabled_ = true;
}

ScopedTokenPrivilege::~ScopedTokenPrivilege() {
  // PrivilegeCount is 0 when the privilege was already enabled and nothing changed, leaving
  // nothing to restore; token_ closes its handle when destroyed.
  if (is_enabled_ && previous_privileges_.PrivilegeCount != 0) {
    win32::AdjustTokenPrivileges(
        token_.Get(), win32::FALSE, &previous_privileges_,
        sizeof(previous_privileges_), nullptr, nullptr);
  }
}

}  // namespace installer
