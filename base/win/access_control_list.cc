/*
 * Keeps an access-control list as a byte vector whose header's AclSize matches the vector's
 * length; an empty vector stands for the null list. FromPACL validates a list and copies it in.
 * SetEntries turns ExplicitAccessEntry objects into platform explicit-access requests, lets
 * SetEntriesInAclW build a merged list from the current one, copies the result back and frees the
 * platform's buffer. get() hands out the bytes, or null, in the form the platform calls take.
 */
#include "base/win/access_control_list.h"

#include <cstdint>
#include <cstring>

#include "base/check.h"
#include "base/check_op.h"
#include "win32/advapi32/acl.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"

namespace base::win {

namespace {

constexpr size_t kAclHeaderSize = sizeof(win32::ACL);

}  // namespace

ExplicitAccessEntry::ExplicitAccessEntry(const Sid& sid,
                                         SecurityAccessMode mode,
                                         win32::DWORD access_mask,
                                         win32::DWORD inheritance)
    : sid_(sid),
      mode_(mode),
      access_mask_(access_mask),
      inheritance_(inheritance) {}

ExplicitAccessEntry::~ExplicitAccessEntry() = default;

std::vector<win32::BYTE> AccessControlList::CopyAcl(const void* acl) {
  const auto* header = static_cast<const win32::ACL*>(acl);
  // Rejects a header that claims fewer bytes than the header itself; the copy then takes exactly
  // AclSize bytes from acl.
  CHECK_GE(header->AclSize, kAclHeaderSize);
  const auto* bytes = static_cast<const win32::BYTE*>(acl);
  return std::vector<win32::BYTE>(bytes, bytes + header->AclSize);
}

std::optional<AccessControlList> AccessControlList::FromPACL(const void* acl) {
  // A null pointer becomes an empty vector, which is_null and get() read as the null list.
  if (!acl) return AccessControlList(std::vector<win32::BYTE>());
  // The const cast only matches IsValidAcl's parameter type.
  if (!win32::IsValidAcl(static_cast<win32::PACL>(const_cast<void*>(acl)))) {
    win32::SetLastError(win32::ERROR_INVALID_ACL);
    return std::nullopt;
  }
  return AccessControlList(CopyAcl(acl));
}

AccessControlList::AccessControlList() { Clear(); }

AccessControlList::AccessControlList(std::vector<win32::BYTE> acl)
    : acl_(std::move(acl)) {}

AccessControlList::~AccessControlList() = default;

void AccessControlList::Clear() {
  // Zero-filling to the header size before writing the header leaves the entry count and the
  // remaining header fields at zero.
  acl_.assign(kAclHeaderSize, 0);
  win32::ACL header = {};
  header.AclRevision = win32::ACL_REVISION;
  header.AclSize = kAclHeaderSize;
  memcpy(acl_.data(), &header, sizeof(header));
}

void* AccessControlList::get() const {
  // get() is const, but the platform calls take a non-const pointer, hence the cast.
  return acl_.empty() ? nullptr : const_cast<win32::BYTE*>(acl_.data());
}

bool AccessControlList::SetEntries(
    const std::vector<ExplicitAccessEntry>& entries) {
  // Returning before any platform call leaves the list byte-for-byte unchanged.
  if (entries.empty()) return true;
  // The count must fit the ULONG passed to SetEntriesInAclW.
  CHECK_LE(entries.size(), size_t{UINT32_MAX});
  std::vector<win32::EXPLICIT_ACCESS_W> requests(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ExplicitAccessEntry& entry = entries[i];
    win32::EXPLICIT_ACCESS_W& request = requests[i];
    request.grfAccessPermissions = entry.access_mask();
    request.grfAccessMode = static_cast<win32::ACCESS_MODE>(
        static_cast<win32::DWORD>(entry.mode()) + 1);
    request.grfInheritance = entry.inheritance();
    win32::BuildTrusteeWithSidW(&request.Trustee, entry.sid().GetPSID());
  }
  win32::PACL merged = nullptr;
  const win32::DWORD error = win32::SetEntriesInAclW(
      static_cast<win32::ULONG>(requests.size()), requests.data(),
      static_cast<win32::PACL>(get()), &merged);
  if (error != win32::ERROR_SUCCESS) {
    win32::SetLastError(error);
    return false;
  }
  // acl_ is replaced only after a successful merge, so each failure path leaves the old list in
  // place.
  if (!merged) return false;
  const bool usable = merged->AclSize != 0;
  // Copying into acl_ lets the platform's buffer be freed at once; LocalFree runs whether or not
  // the copy was taken.
  if (usable) acl_ = CopyAcl(merged);
  win32::LocalFree(merged);
  return usable;
}

bool AccessControlList::SetEntry(const Sid& sid, SecurityAccessMode mode,
                                 win32::DWORD access_mask,
                                 win32::DWORD inheritance) {
  return SetEntries({ExplicitAccessEntry(sid, mode, access_mask, inheritance)});
}

}  // namespace base::win
