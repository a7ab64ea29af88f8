/*
 * Deletes registry keys and values, either unconditionally or only when a string value passes a
 * RegistryValuePredicate. Missing keys or values count as already deleted for the unconditional
 * helpers, while the conditional ones return kNoMatch. ValueEqualsPredicate compares exact
 * strings; ProgramPathPredicate takes the program from a command line and checks whether it is the
 * same file as a given path, first by case-insensitive path text and then by volume serial number
 * and file index.
 */
#include "installer/util/registry_util.h"

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"

namespace installer {

namespace {

// Opens |path| with no access rights and every kind of sharing, which is
// enough to read its identity.
base::File OpenForIdentity(const base::FilePath& path) {
  // FLAG_OPEN_EXISTING means a missing file gives an invalid File, which callers treat as no
  // identity available.
  return base::File(path, base::File::FLAG_OPEN_EXISTING |
                              base::File::FLAG_SHARE_DELETE);
}

}  // namespace

bool DeleteRegistryKey(win32::HKEY root_key, const std::u16string& key_path,
                       win32::DWORD wow64_access) {
  VLOG(1) << "Deleting registry key " << base::UTF16ToUTF8(key_path);
  base::win::RegistryKey key;
  win32::LONG result =
      key.Open(root_key, key_path.c_str(), win32::DELETE | wow64_access);
  // A key that is already gone counts as deleted, so repeated calls succeed.
  if (result == win32::ERROR_FILE_NOT_FOUND) return true;
  if (result == win32::ERROR_SUCCESS) {
    result = key.DeleteKey(u"", /*recursive=*/true);
    if (result == win32::ERROR_SUCCESS) return true;
  }
  LOG(ERROR) << "Failed to delete registry key: " << base::UTF16ToUTF8(key_path)
             << " error: " << result;
  return false;
}

bool DeleteRegistryValue(win32::HKEY root_key, const std::u16string& key_path,
                         win32::DWORD wow64_access,
                         const std::u16string& value_name) {
  base::win::RegistryKey key;
  win32::LONG result =
      key.Open(root_key, key_path.c_str(), win32::KEY_SET_VALUE | wow64_access);
  if (result == win32::ERROR_SUCCESS) {
    result = key.DeleteValue(value_name.c_str());
  }
  // A missing key or missing value both count as success.
  if (result == win32::ERROR_SUCCESS || result == win32::ERROR_FILE_NOT_FOUND) {
    return true;
  }
  LOG(ERROR) << "Failed to delete registry value: "
             << base::UTF16ToUTF8(value_name) << " error: " << result;
  return false;
}

// The value is tested in one key, while a possibly different key is deleted. kNoMatch covers a
// missing test key, a missing value and a false predicate alike.
DeleteIfResult DeleteRegistryKeyIf(win32::HKEY root_key,
                                   const std::u16string& key_to_delete_path,
                                   const std::u16string& key_to_test_path,
                                   win32::DWORD wow64_access,
                                   const char16_t* value_name,
                                   const RegistryValuePredicate& predicate) {
  {
    base::win::RegistryKey key;
    std::u16string actual_value;
    if (key.Open(root_key, key_to_test_path.c_str(),
                 win32::KEY_QUERY_VALUE | wow64_access) !=
            win32::ERROR_SUCCESS ||
        key.ReadValue(value_name, &actual_value) != win32::ERROR_SUCCESS ||
        !predicate.Evaluate(actual_value)) {
      return kNoMatch;
    }
    // The test key closes here, before the deletion.
  }
  return DeleteRegistryKey(root_key, key_to_delete_path, wow64_access)
             ? kMatchDeleted
             : kMatchDeleteFailed;
}

DeleteIfResult DeleteRegistryValueIf(win32::HKEY root_key,
                                     const char16_t* key_path,
                                     win32::DWORD wow64_access,
                                     const char16_t* value_name,
                                     const RegistryValuePredicate& predicate) {
  base::win::RegistryKey key;
  std::u16string actual_value;
  // One handle serves both the read and the deletion, so it needs both query and set rights.
  if (key.Open(root_key, key_path,
               win32::KEY_SET_VALUE | win32::KEY_QUERY_VALUE | wow64_access) !=
          win32::ERROR_SUCCESS ||
      key.ReadValue(value_name, &actual_value) != win32::ERROR_SUCCESS ||
      !predicate.Evaluate(actual_value)) {
    return kNoMatch;
  }
  const win32::LONG result = key.DeleteValue(value_name);
  if (result == win32::ERROR_SUCCESS) return kMatchDeleted;
  LOG(ERROR) << "Failed to delete registry value: "
             << (value_name ? base::UTF16ToUTF8(value_name) : "(Default)")
             << " error: " << result;
  return kMatchDeleteFailed;
}

ValueEqualsPredicate::ValueEqualsPredicate(const std::u16string& value_to_match)
    : value_to_match_(value_to_match) {}

bool ValueEqualsPredicate::Evaluate(const std::u16string& value) const {
  return value == value_to_match_;
}

// The target is opened once; its identity is then reused by every Evaluate call for the
// predicate's lifetime.
ProgramPathPredicate::ProgramPathPredicate(const base::FilePath& path_to_match)
    : path_to_match_(path_to_match), file_(OpenForIdentity(path_to_match)) {
  if (!file_.IsValid()) {
    PLOG(WARNING) << "Failed opening " << path_to_match_
                  << "; falling back to path string comparisons.";
    return;
  }
  if (!win32::GetFileInformationByHandle(file_.GetPlatformFile(),
                                         &file_info_)) {
    PLOG(WARNING) << "Failed getting information for " << path_to_match_
                  << "; falling back to path string comparisons.";
    // With the info cleared and the file closed, IsSameFile falls back to comparing path text
    // only.
    file_info_ = {};
    file_.Close();
  }
}

ProgramPathPredicate::~ProgramPathPredicate() = default;

// Only the program is compared, and arguments are ignored. Example: "\"C:\\a\\b.exe\" --x" gives
// C:\a\b.exe.
bool ProgramPathPredicate::Evaluate(const std::u16string& value) const {
  base::CommandLine command_line;
  command_line.ParseFromString(value);
  const base::FilePath program = command_line.GetProgram();
  if (program.empty()) {
    LOG(WARNING) << "Failed to parse an executable name from command line: \""
                 << base::UTF16ToUTF8(value) << "\"";
    return false;
  }
  return IsSameFile(program);
}

bool ProgramPathPredicate::IsSameFile(const base::FilePath& path) const {
  // A case-insensitive text match settles it without opening the other file.
  if (base::FilePath::CompareIgnoreCase(path_to_match_.value(), path.value()) ==
      0) {
    return true;
  }
  if (!file_.IsValid()) return false;
  base::File other = OpenForIdentity(path);
  if (!other.IsValid()) return false;
  win32::BY_HANDLE_FILE_INFORMATION other_info = {};
  // The same volume serial and 64-bit file index mean the same file even when the two paths are
  // spelled differently.
  return win32::GetFileInformationByHandle(other.GetPlatformFile(),
                                           &other_info) &&
         other_info.dwVolumeSerialNumber == file_info_.dwVolumeSerialNumber &&
         other_info.nFileIndexHigh == file_info_.nFileIndexHigh &&
         other_info.nFileIndexLow == file_info_.nFileIndexLow;
}

}  // namespace installer
