/*
 * Builds, checks and edits access control lists held as raw bytes: an ACL header followed by
 * variable-length ACEs, each with a type, flags, a 16-bit size, an access mask and a SID. The
 * Win32-style entry points validate their input, report failures through SetLastError, and append
 * ACEs in place. SetEntriesInAclW instead returns its error code directly: it parses an existing
 * ACL into an AceList of byte vectors, applies each explicit-access entry, sorts the list
 * canonically and serializes it into a LocalAlloc block. UsedBytes and IsValidAcl walk the same
 * size fields, and that walk bounds every later offset computation.
 */
#include "win32/advapi32/acl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "win32/machine/acl_bytes.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"

namespace win32 {

namespace {

constexpr DWORD kAclHeaderBytes = sizeof(ACL);
// Four bytes of ACE header (type, flags, size) and a four-byte mask, after which the SID starts.
constexpr DWORD kAceFixedBytes = 8;  // header and mask

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

WORD ReadWord(const BYTE* p) {
  WORD value;
  memcpy(&value, p, 2);
  return value;
}

void WriteWord(BYTE* p, WORD value) { memcpy(p, &value, 2); }

// These are the ACE types whose body is a mask followed by a SID, so only they may be read as
// carrying a SID.
bool KnownSidAce(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE ||
         type == SYSTEM_AUDIT_ACE_TYPE ||
         type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}

// The offset of the first free byte, or 0 when the entries overrun the list.
DWORD UsedBytes(const BYTE* acl) {
  // For example, a 44-byte list with one 24-byte ACE walks from offset 8 to 32 and returns 32. An
  // ACE sized 30 would reach 38 and still fit, but one sized 40 would overrun and return 0.
  const DWORD size = ReadWord(acl + 2);
  const DWORD count = ReadWord(acl + 4);
  DWORD offset = kAclHeaderBytes;
  for (DWORD i = 0; i < count; ++i) {
    if (offset + 4 > size) return 0;
    const DWORD ace_size = ReadWord(acl + offset + 2);
    // An ACE size below 4 is rejected. Otherwise a size of 0 would keep the offset in place and
    // later walks could never advance.
    if (ace_size < 4 || offset + ace_size > size) return 0;
    offset += ace_size;
  }
  return offset;
}

// Appends one ACE after the last used byte, in place. The ACL's declared size is the hard limit,
// and it is never grown.
BOOL AddAce(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid,
            BYTE type) {
  if (!IsValidAcl(acl)) return Fail(ERROR_INVALID_ACL);
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) {
    return Fail(ERROR_REVISION_MISMATCH);
  }
  // Only inheritance and audit success/failure flags may be set. Anything else is rejected before
  // any byte is written.
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS |
                                  SUCCESSFUL_ACCESS_ACE_FLAG |
                                  FAILED_ACCESS_ACE_FLAG)) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  BYTE* bytes = reinterpret_cast<BYTE*>(acl);
  const DWORD used = UsedBytes(bytes);
  // The size covers the fixed part plus the SID, whose length is 8 plus 4 per sub-authority. A SID
  // with two sub-authorities gives 8 + 16 = 24 bytes.
  const DWORD ace_size = kAceFixedBytes + GetLengthSid(sid);
  if (used + ace_size > acl->AclSize) {
    return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  }
  BYTE* ace = bytes + used;
  ace[0] = type;
  ace[1] = static_cast<BYTE>(flags);
  WriteWord(ace + 2, static_cast<WORD>(ace_size));
  memcpy(ace + 4, &mask, 4);
  memcpy(ace + kAceFixedBytes, sid, GetLengthSid(sid));
  acl->AceCount++;
  // The ACL's revision is only ever raised, never lowered, so it stays at least as high as any
  // entry added to it.
  if (acl->AclRevision < revision) acl->AclRevision = revision;
  return TRUE;
}

bool IsExplicit(const std::vector<BYTE>& ace) {
  return !(ace[1] & INHERITED_ACE);
}

// The trustee's explicit entry of |type| with exactly |flags|, or null.
std::vector<BYTE>* FindExplicit(AceList& list, BYTE type, BYTE flags,
                                const void* sid) {
  // Only an entry of the same type, explicit, with the same inheritance flags and the same SID
  // counts. The same trustee with different inheritance gets a separate entry.
  for (std::vector<BYTE>& ace : list.aces) {
    // Masking with VALID_INHERIT_FLAGS leaves the audit success/failure bits out of the
    // comparison.
    if (ace[0] == type && IsExplicit(ace) &&
        (ace[1] & VALID_INHERIT_FLAGS) == flags && AceHasSid(ace, sid)) {
      return &ace;
    }
  }
  return nullptr;
}

void EraseExplicit(AceList& list, bool allowed, bool denied,
                   const void* sid) {
  // Inherited entries are never removed, even for the same trustee.
  std::erase_if(list.aces, [&](const std::vector<BYTE>& ace) {
    const bool type_matches = (allowed && ace[0] == ACCESS_ALLOWED_ACE_TYPE) ||
                              (denied && ace[0] == ACCESS_DENIED_ACE_TYPE);
    return type_matches && IsExplicit(ace) && AceHasSid(ace, sid);
  });
}

void MergeOrAdd(AceList& list, BYTE type, ACCESS_MASK mask, BYTE flags,
                const void* sid) {
  // Granting or denying an existing combination ORs the new rights into the entry's mask rather
  // than adding a duplicate ACE.
  if (std::vector<BYTE>* ace = FindExplicit(list, type, flags, sid)) {
    SetAceMask(*ace, AceMask(*ace) | mask);
  } else {
    list.aces.push_back(MakeAce(type, flags, mask, sid));
  }
}

void ApplyExplicitAccess(AceList& list, ACCESS_MODE mode, ACCESS_MASK mask,
                         BYTE flags, const void* sid) {
  switch (mode) {
    case GRANT_ACCESS:
      MergeOrAdd(list, ACCESS_ALLOWED_ACE_TYPE, mask, flags, sid);
      break;
    case SET_ACCESS:
      // SET_ACCESS replaces all of the trustee's explicit allow and deny entries with a single
      // allow entry carrying exactly the given mask.
      EraseExplicit(list, /*allowed=*/true, /*denied=*/true, sid);
      list.aces.push_back(
          MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid));
      break;
    case DENY_ACCESS:
      MergeOrAdd(list, ACCESS_DENIED_ACE_TYPE, mask, flags, sid);
      break;
    case REVOKE_ACCESS:
      // REVOKE_ACCESS removes only allow entries. The trustee's explicit deny entries stay in
      // place.
      EraseExplicit(list, /*allowed=*/true, /*denied=*/false, sid);
      break;
    default:
      break;
  }
}

// Explicit denying entries first, then the other explicit ones, then the
// inherited ones; each group keeps its order.
void SortCanonically(AceList& list) {
  auto explicit_end = std::stable_partition(
      list.aces.begin(), list.aces.end(), IsExplicit);
  // For example, [inherited allow A, explicit allow B, explicit deny C] becomes [deny C, allow B,
  // inherited A].
  std::stable_partition(list.aces.begin(), explicit_end,
                        [](const std::vector<BYTE>& ace) {
                          return ace[0] == ACCESS_DENIED_ACE_TYPE;
                        });
}

}  // namespace

// Splits a validated ACL into its revision and a copy of each ACE's bytes. A null ACL is treated
// as an empty list at ACL_REVISION.
bool ParseAcl(const void* acl, AceList* out) {
  out->revision = ACL_REVISION;
  out->aces.clear();
  if (!acl) return true;
  if (!IsValidAcl(const_cast<PACL>(static_cast<const ACL*>(acl)))) {
    return false;
  }
  const BYTE* bytes = static_cast<const BYTE*>(acl);
  out->revision = bytes[0];
  const DWORD count = ReadWord(bytes + 4);
  DWORD offset = kAclHeaderBytes;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD ace_size = ReadWord(bytes + offset + 2);
    // IsValidAcl has already checked that every size field stays within AclSize, so these ranges
    // are in bounds.
    out->aces.emplace_back(bytes + offset, bytes + offset + ace_size);
    offset += ace_size;
  }
  return true;
}

// Serializes the list into an ACL with no free space: the declared size equals the header plus the
// sum of the ACE sizes.
std::vector<BYTE> BuildAcl(const AceList& list) {
  DWORD size = kAclHeaderBytes;
  for (const std::vector<BYTE>& ace : list.aces) size += ace.size();
  std::vector<BYTE> out(kAclHeaderBytes);
  out[0] = list.revision;
  WriteWord(out.data() + 2, static_cast<WORD>(size));
  WriteWord(out.data() + 4, static_cast<WORD>(list.aces.size()));
  for (const std::vector<BYTE>& ace : list.aces) {
    out.insert(out.end(), ace.begin(), ace.end());
  }
  return out;
}

// Builds a standalone ACE whose size field equals its byte length, ready to append to an AceList.
std::vector<BYTE> MakeAce(BYTE type, BYTE flags, ACCESS_MASK mask,
                          const void* sid) {
  const DWORD sid_length = GetLengthSid(const_cast<PSID>(sid));
  std::vector<BYTE> ace(kAceFixedBytes + sid_length);
  ace[0] = type;
  ace[1] = flags;
  WriteWord(ace.data() + 2, static_cast<WORD>(ace.size()));
  memcpy(ace.data() + 4, &mask, 4);
  memcpy(ace.data() + kAceFixedBytes, sid, sid_length);
  return ace;
}

ACCESS_MASK AceMask(const std::vector<BYTE>& ace) {
  ACCESS_MASK mask;
  memcpy(&mask, ace.data() + 4, 4);
  return mask;
}

void SetAceMask(std::vector<BYTE>& ace, ACCESS_MASK mask) {
  memcpy(ace.data() + 4, &mask, 4);
}

bool AceHasSid(const std::vector<BYTE>& ace, const void* sid) {
  // The type is checked first, so ACE kinds without a SID body never match. The size check guards
  // the mask and SID reads.
  if (!KnownSidAce(ace[0]) || ace.size() < kAceFixedBytes) return false;
  const DWORD length = GetLengthSid(const_cast<PSID>(sid));
  return ace.size() >= kAceFixedBytes + length &&
         memcmp(ace.data() + kAceFixedBytes, sid, length) == 0;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl) return Fail(ERROR_INVALID_PARAMETER);
  if (length < kAclHeaderBytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (length > 0xFFFF || revision < ACL_REVISION ||
      revision > ACL_REVISION_DS) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  memset(acl, 0, kAclHeaderBytes);
  acl->AclRevision = static_cast<BYTE>(revision);
  // The size is rounded down to a multiple of 4. A length of 30 gives an ACL size of 28.
  acl->AclSize = static_cast<WORD>(length & ~3u);
  return TRUE;
}

BOOL IsValidAcl(PACL acl) {
  if (!acl) return FALSE;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(acl);
  if (bytes[0] < ACL_REVISION || bytes[0] > ACL_REVISION_DS ||
      ReadWord(bytes + 2) < kAclHeaderBytes) {
    return FALSE;
  }
  // UsedBytes proves every ACE lies inside the declared size, so the loop below can read each
  // header without further bounds checks.
  if (!UsedBytes(bytes)) return FALSE;
  const DWORD count = ReadWord(bytes + 4);
  DWORD offset = kAclHeaderBytes;
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* ace = bytes + offset;
    const DWORD ace_size = ReadWord(ace + 2);
    if (KnownSidAce(ace[0])) {
      // SID-bearing ACEs need at least 8 bytes after the fixed part, enough for IsValidSid to read
      // the SID header. The full SID length must then also fit within the ACE.
      if (ace_size < kAceFixedBytes + 8) return FALSE;
      PSID sid = const_cast<BYTE*>(ace + kAceFixedBytes);
      if (!IsValidSid(sid) || kAceFixedBytes + GetLengthSid(sid) > ace_size) {
        return FALSE;
      }
    }
    offset += ace_size;
  }
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask,
                         PSID sid) {
  return AddAce(acl, revision, 0, mask, sid, ACCESS_ALLOWED_ACE_TYPE);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags,
                           ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, flags, mask, sid, ACCESS_ALLOWED_ACE_TYPE);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask,
                        PSID sid) {
  return AddAce(acl, revision, 0, mask, sid, ACCESS_DENIED_ACE_TYPE);
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags,
                          ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, flags, mask, sid, ACCESS_DENIED_ACE_TYPE);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!acl || !ace || index >= acl->AceCount) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BYTE* bytes = reinterpret_cast<BYTE*>(acl);
  DWORD offset = kAclHeaderBytes;
  // No single index is stored, so the ACE is found by summing the sizes of the entries before it.
  for (DWORD i = 0; i < index; ++i) offset += ReadWord(bytes + offset + 2);
  *ace = bytes + offset;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length,
                       ACL_INFORMATION_CLASS information_class) {
  if (!acl || !information) return Fail(ERROR_INVALID_PARAMETER);
  if (information_class == AclRevisionInformation) {
    if (length < sizeof(ACL_REVISION_INFORMATION)) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision =
        acl->AclRevision;
    return TRUE;
  }
  if (information_class == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The bytes in use come from walking the entries, not from the header. A list whose entries
    // overrun it is reported as ERROR_INVALID_ACL.
    const DWORD used = UsedBytes(reinterpret_cast<const BYTE*>(acl));
    if (!used) return Fail(ERROR_INVALID_ACL);
    auto* size = static_cast<ACL_SIZE_INFORMATION*>(information);
    size->AceCount = acl->AceCount;
    size->AclBytesInUse = used;
    // Free bytes are measured against the declared size, so space left by rounding or by extra
    // allocation counts as free.
    size->AclBytesFree = acl->AclSize - used;
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

void BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid) {
  trustee->pMultipleTrustee = nullptr;
  trustee->MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  trustee->TrusteeForm = TRUSTEE_IS_SID;
  trustee->TrusteeType = TRUSTEE_IS_UNKNOWN;
  // With TRUSTEE_IS_SID, the name field holds the SID pointer itself, and SetEntriesInAclW reads
  // it back as a SID.
  trustee->ptstrName = static_cast<LPWSTR>(sid);
}

// On success, *new_acl receives a new LocalAlloc block that the caller owns. The old ACL is only
// read and never modified.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL old_acl,
                       PACL* new_acl) {
  // A null entries pointer is allowed only when count is 0, which simply copies and reorders the
  // old ACL.
  if (!new_acl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  AceList list;
  if (!ParseAcl(old_acl, &list)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& entry = entries[i];
    // NOT_USED_ACCESS entries are skipped before validation, so their trustee fields are never
    // examined.
    if (entry.grfAccessMode == NOT_USED_ACCESS) continue;
    if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID ||
        entry.Trustee.pMultipleTrustee ||
        entry.grfAccessMode < GRANT_ACCESS ||
        entry.grfAccessMode > REVOKE_ACCESS) {
      return ERROR_INVALID_PARAMETER;
    }
    PSID sid = entry.Trustee.ptstrName;
    if (!IsValidSid(sid)) return ERROR_INVALID_SID;
    // INHERITED_ACE is stripped, so every entry this call creates is explicit and can be found
    // again by later calls.
    const BYTE flags = static_cast<BYTE>(entry.grfInheritance &
                                         (VALID_INHERIT_FLAGS & ~INHERITED_ACE));
    ApplyExplicitAccess(list, entry.grfAccessMode, entry.grfAccessPermissions,
                        flags, sid);
  }
  // Sorting happens once, after all entries are applied, so appended allow and deny entries end up
  // in canonical order together.
  SortCanonically(list);
  const std::vector<BYTE> bytes = BuildAcl(list);
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(out, bytes.data(), bytes.size());
  *new_acl = static_cast<PACL>(out);
  return ERROR_SUCCESS;
}

}  // namespace win32
