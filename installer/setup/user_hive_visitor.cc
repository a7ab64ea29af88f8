#include "installer/setup/user_hive_visitor.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "components/base32/base32.h"
#include "installer/util/install_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

// A verbose line that ends with the text of a Win32 error.
#define VLOG_WITH_ERROR(verbose_level, error)                                  \
  LOGGING_LAZY_STREAM(::logging::Win32ErrorLogMessage(                         \
                          __FILE__, __LINE__, -(verbose_level), (error))       \
                          .stream(),                                           \
                      VLOG_IS_ON(verbose_level))
// An error line that ends with the text of a Win32 error.
#define LOG_ERROR_WITH_ERROR(error)                                            \
  LOGGING_LAZY_STREAM(LOGGING_ERROR_MESSAGE_ERROR(error).stream(),             \
                      LOG_IS_ON(ERROR))

namespace installer {

namespace {

constexpr char16_t kProfileList[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

std::string Quoted(std::u16string_view text) {
  return "\"" + base::UTF16ToUTF8(text) + "\"";
}

// 80 random bits as 16 base32 characters: a mount name no one else uses.
std::u16string MakeMountName() {
  const std::vector<uint8_t> bytes = base::RandBytesAsVector(10);
  return base::UTF8ToUTF16(
      base32::Base32Encode(bytes, base32::Base32Padding::kOmit));
}

// Visits the hive of |sid| that is not loaded, from the profile's
// "ntuser.dat"; false when the visitor asked to stop.
bool VisitUnloadedHive(const std::u16string& sid,
                       const UserHiveVisitor& visitor) {
  const std::u16string profile_key_path =
      std::u16string(kProfileList) + u"\\" + sid;
  std::u16string profile_path;
  {
    base::win::RegistryKey profile_key;
    win32::LONG result =
        profile_key.Open(win32::HKEY_LOCAL_MACHINE, profile_key_path.c_str(),
                         win32::KEY_QUERY_VALUE);
    if (result != win32::ERROR_SUCCESS) {
      LOG_ERROR_WITH_ERROR(result)
          << "Failed opening profile key " << Quoted(profile_key_path);
      return true;
    }
    result = profile_key.ReadValue(u"ProfileImagePath", &profile_path);
    if (result != win32::ERROR_SUCCESS) {
      LOG_ERROR_WITH_ERROR(result)
          << "Failed reading ProfileImagePath value of "
          << Quoted(profile_key_path);
      profile_path.clear();
    }
  }
  if (profile_path.empty()) return true;

  const base::FilePath hive_file =
      base::FilePath(profile_path).Append(u"ntuser.dat");
  VLOG(1) << "Falling back to opening " << Quoted(hive_file.value());
  if (!base::PathExists(hive_file)) {
    VLOG_WITH_ERROR(1, win32::GetLastError())
        << "Hive file not found or inaccessible " << Quoted(hive_file.value());
    return true;
  }

  std::u16string mount_name = MakeMountName();
  base::win::RegistryKey hive_root;
  win32::LONG result = win32::RegLoadKeyW(
      win32::HKEY_LOCAL_MACHINE, mount_name.c_str(), hive_file.value().c_str());
  if (result != win32::ERROR_SUCCESS) {
    mount_name.clear();
    LOG_ERROR_WITH_ERROR(result)
        << "Failed loading user hive file " << Quoted(hive_file.value());
  } else {
    result = hive_root.Open(win32::HKEY_LOCAL_MACHINE, mount_name.c_str(),
                            win32::KEY_ALL_ACCESS);
    if (result != win32::ERROR_SUCCESS) {
      LOG_ERROR_WITH_ERROR(result)
          << "Failed opening loaded hive file " << Quoted(hive_file.value());
    }
  }

  bool go_on = true;
  if (hive_root.Valid()) {
    VLOG(1) << "Loaded and opened hive for sid " << Quoted(sid);
    go_on = visitor.Run(sid, &hive_root);
  }
  // The hive unloads only once no key of it is open.
  hive_root.Close();
  if (!mount_name.empty()) {
    result =
        win32::RegUnLoadKeyW(win32::HKEY_LOCAL_MACHINE, mount_name.c_str());
    if (result != win32::ERROR_SUCCESS) {
      LOG_ERROR_WITH_ERROR(result)
          << "Failed unloading user hive at " << Quoted(mount_name);
    }
  }
  return go_on;
}

}  // namespace

void VisitUserHives(const UserHiveVisitor& visitor) {
  // Loading another user's hive needs both; without them each load fails
  // and is logged, and the loaded hives are still visited.
  ScopedTokenPrivilege backup(u"SeBackupPrivilege");
  ScopedTokenPrivilege restore(u"SeRestorePrivilege");

  for (base::win::RegistryKeyIterator it(win32::HKEY_LOCAL_MACHINE,
                                         kProfileList);
       it.Valid(); ++it) {
    const std::u16string sid = it.Name();
    VLOG(1) << "Checking for pre-loaded hive for local account " << Quoted(sid);
    {
      base::win::RegistryKey loaded;
      const win32::LONG result =
          loaded.Open(win32::HKEY_USERS, sid.c_str(), win32::KEY_ALL_ACCESS);
      if (result == win32::ERROR_SUCCESS) {
        VLOG(1) << "Found loaded hive for sid " << Quoted(sid);
        const bool go_on = visitor.Run(sid, &loaded);
        loaded.Close();
        if (!go_on) break;
        continue;
      }
      if (result == win32::ERROR_FILE_NOT_FOUND) {
        VLOG(1) << "Hive is not loaded for user " << Quoted(sid);
      } else {
        LOG_ERROR_WITH_ERROR(result)
            << "Failed opening hive for user " << Quoted(sid);
      }
    }
    if (!VisitUnloadedHive(sid, visitor)) break;
  }
  // |restore| and then |backup| put the token back as they go.
}

}  // namespace installer
