/*
 * Converts between platform security descriptors and SecurityDescriptor's separately held parts.
 * FromPointer splits a descriptor into owner, group, DACL, SACL and control bits through the
 * platform getters; FromFile and FromHandle fetch that descriptor by name or by handle and free it
 * once it has been read. Writes rebuild raw pointers from the held parts with PartsOf and hand the
 * platform setter the information flags that WriteFlags computes. The platform's security calls
 * return an error code rather than setting one, so Succeeded stores it as the thread's last error
 * for callers.
 */
#include "base/win/security_descriptor.h"

#include "base/files/file_path.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/advapi32/object_security.h"
#include "win32/advapi32/security_descriptor.h"

namespace base::win {

namespace {

// Window stations and desktops share the platform's window object type; the fallback covers values
// outside the enum.
win32::SE_OBJECT_TYPE ToPlatformType(SecurityObjectType type) {
  switch (type) {
    case SecurityObjectType::kFile:
      return win32::SE_FILE_OBJECT;
    case SecurityObjectType::kRegistry:
      return win32::SE_REGISTRY_KEY;
    case SecurityObjectType::kWindowStation:
    case SecurityObjectType::kDesktop:
      return win32::SE_WINDOW_OBJECT;
    case SecurityObjectType::kKernel:
      return win32::SE_KERNEL_OBJECT;
  }
  return win32::SE_UNKNOWN_OBJECT_TYPE;
}

// Reads a DACL or SACL through |getter|. Unset when the descriptor has
// none, or when the list is not valid (with ERROR_INVALID_ACL).
using AclGetter = win32::BOOL (*)(win32::PSECURITY_DESCRIPTOR, win32::BOOL*,
                                  win32::PACL*, win32::BOOL*);
std::optional<AccessControlList> ReadAcl(win32::PSECURITY_DESCRIPTOR sd,
                                         AclGetter getter) {
  win32::BOOL present = win32::FALSE;
  win32::BOOL defaulted = win32::FALSE;
  win32::PACL acl = nullptr;
  // A failing getter, or a descriptor without that list, leaves the part unset.
  if (!getter(sd, &present, &acl, &defaulted) || !present) return std::nullopt;
  return AccessControlList::FromPACL(acl);
}

std::optional<Sid> ReadSid(win32::PSECURITY_DESCRIPTOR sd,
                           win32::BOOL (*getter)(win32::PSECURITY_DESCRIPTOR,
                                                 win32::PSID*, win32::BOOL*)) {
  win32::PSID sid = nullptr;
  win32::BOOL defaulted = win32::FALSE;
  if (!getter(sd, &sid, &defaulted)) return std::nullopt;
  return Sid::FromPSID(sid);
}

// The owner, group, DACL and SACL pointers of a write; null for the parts
// that are absent (and for a null DACL or SACL).
struct WriteParts {
  win32::PSID owner = nullptr;
  win32::PSID group = nullptr;
  win32::PACL dacl = nullptr;
  win32::PACL sacl = nullptr;
};

WriteParts PartsOf(const std::optional<Sid>& owner,
                   const std::optional<Sid>& group,
                   const std::optional<AccessControlList>& dacl,
                   const std::optional<AccessControlList>& sacl) {
  WriteParts parts;
  // The pointers borrow storage owned by the optionals, so those must outlive the platform call;
  // the writers pass members, which do.
  if (owner) parts.owner = owner->GetPSID();
  if (group) parts.group = group->GetPSID();
  if (dacl) parts.dacl = static_cast<win32::PACL>(dacl->get());
  if (sacl) parts.sacl = static_cast<win32::PACL>(sacl->get());
  return parts;
}

bool Succeeded(win32::DWORD error) {
  if (error == win32::ERROR_SUCCESS) return true;
  // The code is copied into the last error so that callers read it as they would for any other
  // failing call.
  win32::SetLastError(error);
  return false;
}

}  // namespace

SecurityDescriptor::SecurityDescriptor() = default;
SecurityDescriptor::~SecurityDescriptor() = default;

std::optional<SecurityDescriptor> SecurityDescriptor::FromPointer(
    const void* descriptor) {
  // The platform getters take a non-const pointer; the descriptor is only read through them.
  win32::PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  if (!sd || !win32::IsValidSecurityDescriptor(sd)) {
    win32::SetLastError(win32::ERROR_INVALID_SECURITY_DESCR);
    return std::nullopt;
  }
  win32::SECURITY_DESCRIPTOR_CONTROL control = 0;
  win32::DWORD revision = 0;
  // The control word supplies the protection and auto-inherit bits copied below.
  if (!win32::GetSecurityDescriptorControl(sd, &control, &revision)) {
    return std::nullopt;
  }
  SecurityDescriptor result;
  // Each part is read on its own; a missing one stays unset without failing the whole read.
  result.owner_ = ReadSid(sd, &win32::GetSecurityDescriptorOwner);
  result.group_ = ReadSid(sd, &win32::GetSecurityDescriptorGroup);
  result.dacl_ = ReadAcl(sd, &win32::GetSecurityDescriptorDacl);
  result.sacl_ = ReadAcl(sd, &win32::GetSecurityDescriptorSacl);
  result.dacl_protected_ = control & win32::SE_DACL_PROTECTED;
  result.dacl_auto_inherited_ = control & win32::SE_DACL_AUTO_INHERITED;
  result.sacl_protected_ = control & win32::SE_SACL_PROTECTED;
  result.sacl_auto_inherited_ = control & win32::SE_SACL_AUTO_INHERITED;
  return result;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromFile(
    const FilePath& path, win32::DWORD security_info) {
  win32::PSECURITY_DESCRIPTOR sd = nullptr;
  const win32::DWORD error = win32::GetNamedSecurityInfoW(
      path.value().c_str(), win32::SE_FILE_OBJECT, security_info, nullptr,
      nullptr, nullptr, nullptr, &sd);
  if (!Succeeded(error)) return std::nullopt;
  std::optional<SecurityDescriptor> result = FromPointer(sd);
  // The platform allocated |sd|; it is freed here, after FromPointer has read it, and only on the
  // success path.
  win32::LocalFree(sd);
  return result;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromHandle(
    win32::HANDLE handle, SecurityObjectType object_type,
    win32::DWORD security_info) {
  win32::PSECURITY_DESCRIPTOR sd = nullptr;
  const win32::DWORD error =
      win32::GetSecurityInfo(handle, ToPlatformType(object_type), security_info,
                             nullptr, nullptr, nullptr, nullptr, &sd);
  if (!Succeeded(error)) return std::nullopt;
  std::optional<SecurityDescriptor> result = FromPointer(sd);
  win32::LocalFree(sd);
  return result;
}

win32::DWORD SecurityDescriptor::WriteFlags(win32::DWORD security_info) const {
  // The high four bits, which hold the protection flags, are cleared so that dacl_protected_ and
  // sacl_protected_ decide them rather than the caller. For example, DACL_SECURITY_INFORMATION |
  // PROTECTED_DACL_SECURITY_INFORMATION with dacl_protected_ false comes out as
  // DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION.
  win32::DWORD flags = security_info & 0x0FFFFFFF;
  // Only a list that is named gets a protection flag; the auto-inherited bits take no part in a
  // write.
  if (flags & win32::DACL_SECURITY_INFORMATION) {
    flags |= dacl_protected_ ? win32::PROTECTED_DACL_SECURITY_INFORMATION
                             : win32::UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (flags & win32::SACL_SECURITY_INFORMATION) {
    flags |= sacl_protected_ ? win32::PROTECTED_SACL_SECURITY_INFORMATION
                             : win32::UNPROTECTED_SACL_SECURITY_INFORMATION;
  }
  return flags;
}

bool SecurityDescriptor::WriteToFile(const FilePath& path,
                                     win32::DWORD security_info) const {
  // Absent parts become null pointers, even where the flags name them.
  const WriteParts parts = PartsOf(owner_, group_, dacl_, sacl_);
  return Succeeded(win32::SetNamedSecurityInfoW(
      path.value().c_str(), win32::SE_FILE_OBJECT, WriteFlags(security_info),
      parts.owner, parts.group, parts.dacl, parts.sacl));
}

bool SecurityDescriptor::WriteToHandle(win32::HANDLE handle,
                                       SecurityObjectType object_type,
                                       win32::DWORD security_info) const {
  const WriteParts parts = PartsOf(owner_, group_, dacl_, sacl_);
  return Succeeded(win32::SetSecurityInfo(
      handle, ToPlatformType(object_type), WriteFlags(security_info),
      parts.owner, parts.group, parts.dacl, parts.sacl));
}

bool SecurityDescriptor::SetDaclEntries(
    const std::vector<ExplicitAccessEntry>& entries) {
  // An empty list returns true without creating a DACL, so an unset DACL stays unset.
  if (entries.empty()) return true;
  if (!dacl_) dacl_.emplace();
  return dacl_->SetEntries(entries);
}

}  // namespace base::win
