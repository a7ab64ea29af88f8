/*
 * Implements the security-descriptor calls by reading raw bytes: the revision at byte 0, the
 * control at bytes 2–3 and, in the self-relative layout, four 32-bit offsets from byte 4. Getters
 * go through Part, which picks offsets or pointers by the SE_SELF_RELATIVE bit, so they read both
 * layouts. Setters accept only absolute descriptors and store the caller's pointers.
 * ReadDescriptor validates every part and copies it into a DescriptorParts.
 * IsValidSecurityDescriptor, GetSecurityDescriptorLength and MakeSelfRelativeSD all rely on it,
 * and BuildSelfRelative packs such parts back into one block.
 */
#include "win32/advapi32/security_descriptor.h"

#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

// Twenty bytes: revision, padding, two control bytes and four DWORD offsets. Every self-relative
// part begins after them.
constexpr DWORD kRelativeHeaderBytes = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
// The only control bits SetSecurityDescriptorControl may change. Present, defaulted and
// self-relative bits change only through the part setters or packing.
constexpr SECURITY_DESCRIPTOR_CONTROL kSettableControl =
    SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
    SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED |
    SE_SACL_PROTECTED;

// Records |error| for GetLastError and returns FALSE, so each failure path is a single return.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR descriptor) {
  return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

bool IsRelative(const void* descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control;
  // The control word sits at bytes 2–3 in both layouts, and memcpy reads it without assuming WORD
  // alignment. The caller must already have checked for null.
  memcpy(&control, static_cast<const BYTE*>(descriptor) + 2, 2);
  return control & SE_SELF_RELATIVE;
}

bool HeaderUsable(const void* descriptor) {
  // Only revision 1 is accepted, and a null pointer fails here before any byte is read.
  return descriptor && static_cast<const BYTE*>(descriptor)[0] ==
                           SECURITY_DESCRIPTOR_REVISION;
}

// The part at |offset_index| (0 owner, 1 group, 2 SACL, 3 DACL) of either
// layout, or null.
BYTE* Part(PSECURITY_DESCRIPTOR descriptor, int offset_index) {
  if (IsRelative(descriptor)) {
    DWORD offset;
    // Offsets sit at bytes 4, 8, 12 and 16, so index 3 (the DACL) reads bytes 16–19. An offset of
    // 0 means the part is absent.
    memcpy(&offset, static_cast<BYTE*>(descriptor) + 4 + 4 * offset_index, 4);
    return offset ? static_cast<BYTE*>(descriptor) + offset : nullptr;
  }
  SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
  // The array follows the offset order, so one index serves both layouts.
  void* parts[] = {absolute->Owner, absolute->Group, absolute->Sacl,
                   absolute->Dacl};
  return static_cast<BYTE*>(parts[offset_index]);
}

SECURITY_DESCRIPTOR_CONTROL Control(const void* descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control;
  memcpy(&control, static_cast<const BYTE*>(descriptor) + 2, 2);
  return control;
}

BOOL GetSid(PSECURITY_DESCRIPTOR descriptor, int index, PSID* sid,
            BOOL* defaulted, SECURITY_DESCRIPTOR_CONTROL defaulted_bit) {
  if (!HeaderUsable(descriptor) || !sid || !defaulted) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *sid = Part(descriptor, index);
  *defaulted = (Control(descriptor) & defaulted_bit) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetAcl(PSECURITY_DESCRIPTOR descriptor, int index,
            SECURITY_DESCRIPTOR_CONTROL present_bit,
            SECURITY_DESCRIPTOR_CONTROL defaulted_bit, BOOL* present, PACL* acl,
            BOOL* defaulted) {
  if (!HeaderUsable(descriptor) || !present || !acl || !defaulted) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  const SECURITY_DESCRIPTOR_CONTROL control = Control(descriptor);
  *present = (control & present_bit) ? TRUE : FALSE;
  // When the present bit is clear, |*acl| and |*defaulted| keep whatever the caller put there. A
  // set bit with a zero offset or a null pointer yields a null ACL.
  if (*present) {
    *acl = reinterpret_cast<PACL>(Part(descriptor, index));
    *defaulted = (control & defaulted_bit) ? TRUE : FALSE;
  }
  return TRUE;
}

// Checks that |descriptor| may be changed in place.
bool Settable(PSECURITY_DESCRIPTOR descriptor) {
  // A self-relative descriptor holds offsets, not pointers, so storing a caller's pointer into it
  // is refused.
  if (!HeaderUsable(descriptor) || IsRelative(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

void SetBit(SECURITY_DESCRIPTOR* descriptor, SECURITY_DESCRIPTOR_CONTROL bit,
            bool on) {
  if (on) {
    descriptor->Control |= bit;
  } else {
    descriptor->Control &= ~bit;
  }
}

// The member pointer lets owner and group share this code. The SID is stored by pointer, so it
// must outlive every use of the descriptor.
BOOL SetSidPart(PSECURITY_DESCRIPTOR descriptor,
                PSID SECURITY_DESCRIPTOR::*member, PSID sid,
                SECURITY_DESCRIPTOR_CONTROL defaulted_bit, BOOL defaulted) {
  if (!Settable(descriptor)) return FALSE;
  Absolute(descriptor)->*member = sid;
  SetBit(Absolute(descriptor), defaulted_bit, defaulted);
  return TRUE;
}

BOOL SetAclPart(PSECURITY_DESCRIPTOR descriptor,
                PACL SECURITY_DESCRIPTOR::*member, BOOL present, PACL acl,
                SECURITY_DESCRIPTOR_CONTROL present_bit,
                SECURITY_DESCRIPTOR_CONTROL defaulted_bit, BOOL defaulted) {
  if (!Settable(descriptor)) return FALSE;
  SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
  // An ACL marked absent keeps no pointer and never counts as defaulted. Present with a null |acl|
  // makes a null ACL.
  absolute->*member = present ? acl : nullptr;
  SetBit(absolute, present_bit, present);
  SetBit(absolute, defaulted_bit, present && defaulted);
  return TRUE;
}

std::vector<BYTE> CopySidBytes(const BYTE* sid) {
  if (!sid) return {};
  // GetLengthSid gives the whole SID's byte count. A missing part yields an empty vector.
  return std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid)));
}

std::vector<BYTE> CopyAclBytes(const BYTE* acl) {
  if (!acl) return {};
  // The ACL's own AclSize field gives its full length, ACEs included.
  return std::vector<BYTE>(acl,
                           acl + reinterpret_cast<const ACL*>(acl)->AclSize);
}

}  // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                  DWORD revision) {
  if (!descriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    return Fail(ERROR_UNKNOWN_REVISION);
  }
  // Zeroing clears all four part pointers and every control bit. The buffer must hold a whole
  // SECURITY_DESCRIPTOR.
  memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  Absolute(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  DescriptorParts parts;
  // Valid means ReadDescriptor accepts it; the copied parts are then discarded.
  return ReadDescriptor(descriptor, &parts) ? TRUE : FALSE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  DescriptorParts parts;
  if (!ReadDescriptor(descriptor, &parts)) return 0;
  // Absent parts and null ACLs add nothing. Example: a 16-byte owner, a 12-byte group and a
  // 52-byte DACL in self-relative form give 20 + 80 = 100. An invalid descriptor returns 0.
  const DWORD extra = parts.owner.size() + parts.group.size() +
                      parts.sacl.size() + parts.dacl.size();
  return (IsRelative(descriptor) ? kRelativeHeaderBytes
                                 : sizeof(SECURITY_DESCRIPTOR)) +
         extra;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
  if (!HeaderUsable(descriptor) || !control || !revision) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *control = Control(descriptor);
  *revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL bits_of_interest,
                                  SECURITY_DESCRIPTOR_CONTROL bits_to_set) {
  if (!HeaderUsable(descriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // A bit outside the inheritance set in either mask rejects the whole call before anything is
  // written.
  if ((bits_of_interest | bits_to_set) & ~kSettableControl) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SECURITY_DESCRIPTOR_CONTROL control = Control(descriptor);
  // Only bits in |bits_of_interest| change, each taking its value from |bits_to_set|. Example:
  // interest DACL_PROTECTED|DACL_AUTO_INHERITED with set DACL_PROTECTED turns protection on and
  // auto-inherited off, and leaves every other bit alone.
  control = (control & ~bits_of_interest) | (bits_to_set & bits_of_interest);
  // The control is written back as raw bytes, so unlike the part setters this also works on a
  // self-relative descriptor.
  memcpy(static_cast<BYTE*>(descriptor) + 2, &control, 2);
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                BOOL* defaulted) {
  return GetSid(descriptor, 0, owner, defaulted, SE_OWNER_DEFAULTED);
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                BOOL defaulted) {
  return SetSidPart(descriptor, &SECURITY_DESCRIPTOR::Owner, owner,
                    SE_OWNER_DEFAULTED, defaulted);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group,
                                BOOL* defaulted) {
  return GetSid(descriptor, 1, group, defaulted, SE_GROUP_DEFAULTED);
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group,
                                BOOL defaulted) {
  return SetSidPart(descriptor, &SECURITY_DESCRIPTOR::Group, group,
                    SE_GROUP_DEFAULTED, defaulted);
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present,
                               PACL* dacl, BOOL* defaulted) {
  return GetAcl(descriptor, 3, SE_DACL_PRESENT, SE_DACL_DEFAULTED, present,
                dacl, defaulted);
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present,
                               PACL dacl, BOOL defaulted) {
  return SetAclPart(descriptor, &SECURITY_DESCRIPTOR::Dacl, present, dacl,
                    SE_DACL_PRESENT, SE_DACL_DEFAULTED, defaulted);
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present,
                               PACL* sacl, BOOL* defaulted) {
  return GetAcl(descriptor, 2, SE_SACL_PRESENT, SE_SACL_DEFAULTED, present,
                sacl, defaulted);
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present,
                               PACL sacl, BOOL defaulted) {
  return SetAclPart(descriptor, &SECURITY_DESCRIPTOR::Sacl, present, sacl,
                    SE_SACL_PRESENT, SE_SACL_DEFAULTED, defaulted);
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute,
                        PSECURITY_DESCRIPTOR relative, DWORD* length) {
  // Checks run in this order, so a missing |length| is reported before any problem with the
  // descriptor.
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  if (!HeaderUsable(absolute)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (IsRelative(absolute)) return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  DescriptorParts parts;
  if (!ReadDescriptor(absolute, &parts)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  // The packed form is built before the buffer check, so a call with a null |relative| still
  // learns the exact size, whatever |*length| held.
  const std::vector<BYTE> bytes = BuildSelfRelative(parts);
  if (!relative || *length < bytes.size()) {
    *length = bytes.size();
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(relative, bytes.data(), bytes.size());
  *length = bytes.size();
  return TRUE;
}

bool ReadDescriptor(const void* descriptor, DescriptorParts* parts) {
  // The revision check comes first, because Part and Control read raw bytes at fixed positions.
  if (!HeaderUsable(descriptor)) return false;
  PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  const BYTE* owner = Part(sd, 0);
  const BYTE* group = Part(sd, 1);
  const SECURITY_DESCRIPTOR_CONTROL control = Control(descriptor);
  // ACL slots are read only under their present bits, so an absent ACL's slot is ignored even when
  // it is non-zero.
  const BYTE* sacl = (control & SE_SACL_PRESENT) ? Part(sd, 2) : nullptr;
  const BYTE* dacl = (control & SE_DACL_PRESENT) ? Part(sd, 3) : nullptr;
  // Every part is validated before any is copied, so on failure |parts| is left as it was.
  if ((owner && !IsValidSid(const_cast<BYTE*>(owner))) ||
      (group && !IsValidSid(const_cast<BYTE*>(group))) ||
      (sacl && !IsValidAcl(reinterpret_cast<PACL>(const_cast<BYTE*>(sacl)))) ||
      (dacl && !IsValidAcl(reinterpret_cast<PACL>(const_cast<BYTE*>(dacl))))) {
    return false;
  }
  // The self-relative bit is dropped here and added back by BuildSelfRelative.
  parts->control = control & ~SE_SELF_RELATIVE;
  parts->owner = CopySidBytes(owner);
  parts->group = CopySidBytes(group);
  parts->sacl = CopyAclBytes(sacl);
  parts->dacl = CopyAclBytes(dacl);
  return true;
}

std::vector<BYTE> BuildSelfRelative(const DescriptorParts& parts) {
  // One allocation of the final size. It also keeps GCC 12 at -O3 from
  // reading the growing inserts below as writes past the header (a false
  // array-bounds warning).
  std::vector<BYTE> out;
  out.reserve(kRelativeHeaderBytes + parts.sacl.size() + parts.dacl.size() +
              parts.owner.size() + parts.group.size());
  // Space for the header is taken now. Its bytes are filled last, once the offsets are known.
  out.resize(kRelativeHeaderBytes);
  SECURITY_DESCRIPTOR_RELATIVE header = {};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  header.Control = parts.control | SE_SELF_RELATIVE;
  auto append = [&out](const std::vector<BYTE>& part) -> DWORD {
    // An empty part gets offset 0, which readers take as absent. A present null DACL therefore
    // packs as the present bit with offset 0.
    if (part.empty()) return 0;
    const DWORD offset = out.size();
    out.insert(out.end(), part.begin(), part.end());
    return offset;
  };
  // Parts follow the header in the order SACL, DACL, owner, group. An ACL whose present bit is
  // clear is not packed, even if bytes were supplied.
  if (parts.control & SE_SACL_PRESENT) header.Sacl = append(parts.sacl);
  if (parts.control & SE_DACL_PRESENT) header.Dacl = append(parts.dacl);
  header.Owner = append(parts.owner);
  header.Group = append(parts.group);
  // Overwrites the placeholder bytes at the front with the finished header.
  memcpy(out.data(), &header, sizeof(header));
  return out;
}

}  // namespace win32
