/*
 * Answers a crash handler's questions for the set-up process. The product name is fixed, and the
 * version and special build come from the executable's version resource. The dump directory comes
 * from the path service, and three settings are read from the environment and the registry. Each
 * answer is worked out afresh on every call, and the class keeps no state between calls.
 */
#include "installer/setup/installer_crash_reporter_client.h"

#include <memory>

#include "base/file_version_info.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/win/registry.h"
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Valdrine";

}  // namespace

InstallerCrashReporterClient::InstallerCrashReporterClient() = default;
InstallerCrashReporterClient::~InstallerCrashReporterClient() = default;

void InstallerCrashReporterClient::GetProductNameAndVersion(
    const std::u16string& exe_path, std::u16string* product_name,
    std::u16string* version, std::u16string* special_build,
    std::u16string* channel_name) {
  *product_name = u"QUISK Browser";
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(base::FilePath(exe_path));
  // Without a readable version resource, for example for a path with no file, the version falls
  // back to a development string and special_build keeps whatever the caller put in it.
  if (info) {
    *version = info->product_version();
    *special_build = info->special_build();
  } else {
    *version = u"0.0.0.0-devel";
  }
  *channel_name = GetChannelName(/*want_extended=*/true);
}

bool InstallerCrashReporterClient::UsesOwnDumpDirectory() { return true; }

bool InstallerCrashReporterClient::GetCrashDumpLocation(
    std::u16string* crash_dir) {
  base::FilePath path;
  // False when the path service has no answer for the dump-directory key; crash_dir is then left
  // unchanged.
  if (!base::PathService::Get(lumora::DIR_CRASH_DUMPS, &path)) return false;
  *crash_dir = path.value();
  return true;
}

bool InstallerCrashReporterClient::IsRunningHeadless() {
  // Set at all, even to nothing.
  char16_t value[1];
  // Cleared first so that a stale ERROR_ENVVAR_NOT_FOUND from an earlier call cannot make a
  // variable set to the empty string look unset. With a one-character buffer, a value such as "1"
  // returns the needed size 2, an empty value returns 0 with the error still cleared, and an unset
  // one returns 0 with ERROR_ENVVAR_NOT_FOUND.
  win32::SetLastError(win32::ERROR_SUCCESS);
  return win32::GetEnvironmentVariableW(u"LUMORA_HEADLESS", value, 1) != 0 ||
         win32::GetLastError() != win32::ERROR_ENVVAR_NOT_FOUND;
}

bool InstallerCrashReporterClient::IsInUsageStatsSample() {
  base::win::RegistryKey key;
  win32::DWORD value = 0;
  // Reads the 32-bit registry view of the product key.
  if (key.Open(win32::HKEY_CURRENT_USER, GetProductRegistryPath().c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
          win32::ERROR_SUCCESS ||
      key.ReadValueDW(u"UsageStatsInSample", &value) != win32::ERROR_SUCCESS) {
    // Unknown: counted in.
    return true;
  }
  return value == 1;
}

bool InstallerCrashReporterClient::GetMetricsReportingPolicy(bool* enabled) {
  // The machine's policy wins over the user's.
  for (win32::HKEY root :
       {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
    base::win::RegistryKey key;
    win32::DWORD value = 0;
    // A root whose key opens but lacks the value falls through to the next root. When neither root
    // has it, false is returned and enabled is left as it was. Any nonzero value, such as 2,
    // counts as enabled.
    if (key.Open(root, kPolicyKey, win32::KEY_READ) == win32::ERROR_SUCCESS &&
        key.ReadValueDW(u"MetricsReportingEnabled", &value) ==
            win32::ERROR_SUCCESS) {
      *enabled = value != 0;
      return true;
    }
  }
  return false;
}

bool InstallerCrashReporterClient::CollectsAttachments() { return true; }

}  // namespace installer
