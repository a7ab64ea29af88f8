// Security identifiers in the platform's binary layout: revision (1), the
// number of sub-authorities (at most 15), a 6-byte big-endian identifier
// authority and the 32-bit sub-authorities. A SID is passed around as an
// untyped pointer (PSID) to those bytes.
#ifndef WIN32_ADVAPI32_SID_H_
#define WIN32_ADVAPI32_SID_H_

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {
    {0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {
    {0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {
    {0, 0, 0, 0, 0, 2}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {
    {0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {
    {0, 0, 0, 0, 0, 5}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_APP_PACKAGE_AUTHORITY = {
    {0, 0, 0, 0, 0, 15}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY =
    {{0, 0, 0, 0, 0, 16}};

inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;

inline constexpr DWORD SECURITY_MANDATORY_UNTRUSTED_RID = 0x0000;
inline constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
inline constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

// The kinds CreateWellKnownSid builds (those needing no domain SID).
enum WELL_KNOWN_SID_TYPE : int {
  WinNullSid = 0,
  WinWorldSid = 1,
  WinLocalSid = 2,
  WinCreatorOwnerSid = 3,
  WinCreatorGroupSid = 4,
  WinNetworkSid = 9,
  WinBatchSid = 10,
  WinInteractiveSid = 11,
  WinServiceSid = 12,
  WinAnonymousSid = 13,
  WinSelfSid = 16,
  WinAuthenticatedUserSid = 17,
  WinRestrictedCodeSid = 18,
  WinLocalSystemSid = 22,
  WinLocalServiceSid = 23,
  WinNetworkServiceSid = 24,
  WinBuiltinDomainSid = 25,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinGuestsSid = 28,
  WinUntrustedLabelSid = 65,
  WinLowLabelSid = 66,
  WinMediumLabelSid = 67,
  WinHighLabelSid = 68,
  WinSystemLabelSid = 69,
  WinWriteRestrictedCodeSid = 70,
  WinCreatorOwnerRightsSid = 71,
  WinBuiltinAnyPackageSid = 84,
};

BOOL IsValidSid(PSID sid);
// 8 + 4 bytes per sub-authority; 0 for an invalid SID.
DWORD GetLengthSid(PSID sid);
DWORD GetSidLengthRequired(BYTE sub_authority_count);
BOOL EqualSid(PSID sid1, PSID sid2);
BOOL CopySid(DWORD destination_length, PSID destination, PSID source);
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority,
                   BYTE sub_authority_count);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
BYTE* GetSidSubAuthorityCount(PSID sid);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);

// Allocates a SID of up to 8 sub-authorities; release it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                              BYTE sub_authority_count, DWORD sub_authority0,
                              DWORD sub_authority1, DWORD sub_authority2,
                              DWORD sub_authority3, DWORD sub_authority4,
                              DWORD sub_authority5, DWORD sub_authority6,
                              DWORD sub_authority7, PSID* sid);
PSID FreeSid(PSID sid);

// Builds a well-known SID into |sid| (|*size| bytes). A too-small buffer
// fails with ERROR_INSUFFICIENT_BUFFER and |*size| set to the length needed;
// kinds that need a domain, and unknown kinds, fail with
// ERROR_INVALID_PARAMETER.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain_sid, PSID sid,
                        DWORD* size);

// "S-1-5-32-544"; the string is freed with LocalFree. An invalid SID fails
// with ERROR_INVALID_SID.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* string_sid);
// Accepts "S-1-<authority>-<sub>..." (the authority decimal, or "0x" and 12
// hexadecimal digits) and the two-letter account aliases ("WD", "BA", "SY",
// ...). The SID is freed with LocalFree. Malformed text fails with
// ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR string_sid, PSID* sid);

// For the stand-in's own use: a SID's text and bytes without the
// LocalAlloc round trip. Both fail (false / empty) on malformed input.
std::u16string SidToString(const void* sid);
bool StringToSidBytes(std::u16string_view text, std::vector<BYTE>* sid);
// The bytes of a SID the stand-in names itself; empty for malformed text.
std::vector<BYTE> SidBytes(std::u16string_view text);

}  // namespace win32

#endif  // WIN32_ADVAPI32_SID_H_
