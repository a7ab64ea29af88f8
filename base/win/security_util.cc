/*
 * Grants or denies access on a path by reading its DACL, merging one entry per SID and writing the
 * DACL back, and reports the current user's SID as text. GrantAccessToPath and DenyAccessToPath
 * differ only in the access mode they pass to AddACEToPath. A recursive change is written by name,
 * so inheritable entries spread below a directory; otherwise it goes through a handle and changes
 * only the object itself. Failures return false with the platform's error as the thread's last
 * error.
 */
#include "base/win/security_util.h"

#include <optional>

#include "base/files/file_path.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/access_control_list.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "win32/advapi32/access_rights.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/advapi32/object_security.h"

namespace base::win {

namespace {

// The line that blocking reports name for a change of a path's DACL.
constexpr int kAddAceLine = 36;

bool AddACEToPath(const FilePath& path, const std::vector<Sid>& sids,
                  win32::DWORD access_mask, win32::DWORD inheritance,
                  bool recursive, SecurityAccessMode mode) {
  // Returns before any file access, so an empty list succeeds even for a path that does not exist.
  if (sids.empty()) return true;
  ScopedBlockingCall blocking(
      Location::Current("AddACEToPath", __FILE__, kAddAceLine),
      BlockingType::kMayBlock);

  // Only the DACL is read and later written, so owner, group and SACL are never touched.
  std::optional<SecurityDescriptor> descriptor =
      SecurityDescriptor::FromFile(path, win32::DACL_SECURITY_INFORMATION);
  if (!descriptor) return false;

  std::vector<ExplicitAccessEntry> entries;
  entries.reserve(sids.size());
  for (const Sid& sid : sids) {
    entries.emplace_back(sid, mode, access_mask, inheritance);
  }
  // SetDaclEntries merges the new entries into the DACL read from the path instead of replacing
  // it, so existing and inherited entries survive.
  if (!descriptor->SetDaclEntries(entries)) return false;

  if (recursive) {
    return descriptor->WriteToFile(path, win32::DACL_SECURITY_INFORMATION);
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open directories as well as files; WRITE_DAC is
  // the only access the write needs, and share mode 0 asks for exclusive access.
  ScopedHandle handle(win32::CreateFileW(
      path.value().c_str(), win32::WRITE_DAC, 0, nullptr, win32::OPEN_EXISTING,
      win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.IsValid()) return false;
  return descriptor->WriteToHandle(handle.Get(), SecurityObjectType::kKernel,
                                   win32::DACL_SECURITY_INFORMATION);
}

}  // namespace

bool GrantAccessToPath(const FilePath& path, const std::vector<Sid>& sids,
                       win32::DWORD access_mask, win32::DWORD inheritance,
                       bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive,
                      SecurityAccessMode::kGrant);
}

bool DenyAccessToPath(const FilePath& path, const std::vector<Sid>& sids,
                      win32::DWORD access_mask, win32::DWORD inheritance,
                      bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive,
                      SecurityAccessMode::kDeny);
}

// *user_sid is assigned only after both the token and its SDDL text are obtained, so it stays
// untouched on either failure.
bool GetUserSidString(std::u16string* user_sid) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  if (!token) return false;
  std::optional<std::u16string> text = token->User().ToSddlString();
  if (!text) return false;
  *user_sid = std::move(*text);
  return true;
}

}  // namespace base::win
