/*
 * Handles SIDs as raw byte buffers: an 8-byte header holding revision, sub-authority count and a
 * big-endian 6-byte authority, followed by 4-byte sub-authorities stored in host byte order.
 * ValidSid and Length read only the first two header bytes, and most entry points check validity
 * before trusting the count. Well-known SIDs are built from a fixed table; string SIDs go through
 * StringToSidBytes, which resolves two-letter aliases by recursing on their "S-1-..." text and
 * otherwise parses each field with ParseNumber. The Convert functions return LocalAlloc buffers,
 * while AllocateAndInitializeSid uses malloc, which FreeSid releases with free.
 */
#include "win32/advapi32/sid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/machine/token.h"

namespace win32 {

namespace {

// Sub-authorities start at this offset.
constexpr DWORD kSidHeaderBytes = 8;

// Sets the last error and yields FALSE, so every failure path is a single return.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

const BYTE* Bytes(const void* sid) { return static_cast<const BYTE*>(sid); }

// Looks only at the two header bytes and cannot know the buffer's size, so a passing SID has an
// in-range count but is not shown to span 8 + 4*count bytes.
bool ValidSid(const void* sid) {
  return sid && Bytes(sid)[0] == SID_REVISION &&
         Bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Example: a count of 2 gives 8 + 8 = 16 bytes; with the count capped at 15 by ValidSid the
// largest result is 68, matching SECURITY_MAX_SID_SIZE.
DWORD Length(const void* sid) { return kSidHeaderBytes + 4 * Bytes(sid)[1]; }

// The caller must supply GetSidLengthRequired(count) bytes at out; sub-authorities are copied as
// raw DWORDs.
void WriteSid(BYTE* out, const SID_IDENTIFIER_AUTHORITY& authority,
              const DWORD* sub_authorities, BYTE count) {
  out[0] = SID_REVISION;
  out[1] = count;
  memcpy(out + 2, authority.Value, 6);
  memcpy(out + kSidHeaderBytes, sub_authorities, 4 * count);
}

// count says how many of the two sub_authorities slots are used; authority becomes the last byte
// of the 6-byte authority, the other five being zero.
struct WellKnown {
  WELL_KNOWN_SID_TYPE type;
  BYTE authority;
  BYTE count;
  DWORD sub_authorities[2];
};

constexpr WellKnown kWellKnown[] = {
    {WinNullSid, 0, 1, {0}},
    {WinWorldSid, 1, 1, {0}},
    {WinLocalSid, 2, 1, {0}},
    {WinCreatorOwnerSid, 3, 1, {0}},
    {WinCreatorGroupSid, 3, 1, {1}},
    {WinNetworkSid, 5, 1, {2}},
    {WinBatchSid, 5, 1, {3}},
    {WinInteractiveSid, 5, 1, {4}},
    {WinServiceSid, 5, 1, {6}},
    {WinAnonymousSid, 5, 1, {7}},
    {WinSelfSid, 5, 1, {10}},
    {WinAuthenticatedUserSid, 5, 1, {11}},
    {WinRestrictedCodeSid, 5, 1, {12}},
    {WinLocalSystemSid, 5, 1, {18}},
    {WinLocalServiceSid, 5, 1, {19}},
    {WinNetworkServiceSid, 5, 1, {20}},
    {WinBuiltinDomainSid, 5, 1, {32}},
    {WinBuiltinAdministratorsSid, 5, 2, {32, 544}},
    {WinBuiltinUsersSid, 5, 2, {32, 545}},
    {WinBuiltinGuestsSid, 5, 2, {32, 546}},
    {WinUntrustedLabelSid, 16, 1, {0x0000}},
    {WinLowLabelSid, 16, 1, {0x1000}},
    {WinMediumLabelSid, 16, 1, {0x2000}},
    {WinHighLabelSid, 16, 1, {0x3000}},
    {WinSystemLabelSid, 16, 1, {0x4000}},
    {WinWriteRestrictedCodeSid, 5, 1, {33}},
    {WinCreatorOwnerRightsSid, 3, 1, {4}},
    {WinBuiltinAnyPackageSid, 15, 2, {2, 1}},
};

// The two-letter account aliases of the SID string syntax.
struct Alias {
  // Two characters plus a NUL, so comparing a string_view with the array stops at the terminator.
  char16_t name[3];
  const char16_t* sid;
};

constexpr Alias kAliases[] = {
    {u"WD", u"S-1-1-0"},      {u"CO", u"S-1-3-0"},
    {u"CG", u"S-1-3-1"},      {u"OW", u"S-1-3-4"},
    {u"NU", u"S-1-5-2"},      {u"IU", u"S-1-5-4"},
    {u"SU", u"S-1-5-6"},      {u"AN", u"S-1-5-7"},
    {u"PS", u"S-1-5-10"},     {u"AU", u"S-1-5-11"},
    {u"RC", u"S-1-5-12"},     {u"SY", u"S-1-5-18"},
    {u"LS", u"S-1-5-19"},     {u"NS", u"S-1-5-20"},
    {u"WR", u"S-1-5-33"},     {u"BA", u"S-1-5-32-544"},
    {u"BU", u"S-1-5-32-545"}, {u"BG", u"S-1-5-32-546"},
    {u"PU", u"S-1-5-32-547"}, {u"AO", u"S-1-5-32-548"},
    {u"SO", u"S-1-5-32-549"}, {u"PO", u"S-1-5-32-550"},
    {u"BO", u"S-1-5-32-551"}, {u"RE", u"S-1-5-32-552"},
    {u"RU", u"S-1-5-32-554"}, {u"RD", u"S-1-5-32-555"},
    {u"NO", u"S-1-5-32-556"}, {u"AC", u"S-1-15-2-1"},
    {u"LW", u"S-1-16-4096"},  {u"ME", u"S-1-16-8192"},
    {u"MP", u"S-1-16-8448"},  {u"HI", u"S-1-16-12288"},
    {u"SI", u"S-1-16-16384"},
};

// Parses a run of decimal digits (or, with |allow_hex|, "0x" and
// hexadecimal digits) no larger than |max|, up to the next '-' or the end.
bool ParseNumber(std::u16string_view& text, bool allow_hex, uint64_t max,
                 uint64_t* value) {
  // The "0x" prefix is taken only when something follows it; "0x" alone stays in base 10 and fails
  // at the 'x'.
  int base = 10;
  if (allow_hex && text.size() > 2 && text[0] == u'0' &&
      (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t result = 0;
  size_t used = 0;
  for (; used < text.size() && text[used] != u'-'; ++used) {
    const char16_t c = text[used];
    int digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return false;
    }
    result = result * base + digit;
    // result never exceeds max (at most 2^48 - 1) before the next multiply, so result * 16 + 15
    // stays far below 2^64 and the check always runs before any wraparound.
    if (result > max) return false;
  }
  // An empty field, as in "S-1-" or "S-1-5--3", fails here; the '-' that ended the field is left
  // in text for the caller.
  if (used == 0) return false;
  text.remove_prefix(used);
  *value = result;
  return true;
}

}  // namespace

BOOL IsValidSid(PSID sid) { return ValidSid(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return ValidSid(sid) ? Length(sid) : 0; }

DWORD GetSidLengthRequired(BYTE sub_authority_count) {
  return kSidHeaderBytes + 4 * sub_authority_count;
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  if (!ValidSid(sid1) || !ValidSid(sid2)) return Fail(ERROR_INVALID_SID);
  // Clears the last error so that FALSE from a mismatch can be told apart from FALSE for an
  // invalid SID.
  SetLastError(ERROR_SUCCESS);
  // Lengths are compared first, so memcmp never reads past the shorter SID; equal lengths also
  // mean equal counts.
  return Length(sid1) == Length(sid2) &&
                 memcmp(sid1, sid2, Length(sid1)) == 0
             ? TRUE
             : FALSE;
}

BOOL CopySid(DWORD destination_length, PSID destination, PSID source) {
  if (!ValidSid(source)) return Fail(ERROR_INVALID_SID);
  if (destination_length < Length(source)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // memmove, so source and destination may overlap.
  memmove(destination, source, Length(source));
  return TRUE;
}

BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority,
                   BYTE sub_authority_count) {
  // Only the header is written; the buffer must already hold GetSidLengthRequired(count) bytes,
  // and sub-authorities are filled afterwards through GetSidSubAuthority.
  if (!sid || !authority || sub_authority_count > SID_MAX_SUB_AUTHORITIES) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BYTE* out = static_cast<BYTE*>(sid);
  out[0] = SID_REVISION;
  out[1] = sub_authority_count;
  memcpy(out + 2, authority->Value, 6);
  return TRUE;
}

// Computes the address from the header size alone, with no check of sid or index; index 0 is
// offset 8, index 1 is offset 12.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + kSidHeaderBytes +
                                  4 * index);
}

BYTE* GetSidSubAuthorityCount(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return static_cast<BYTE*>(sid) + 1;
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(static_cast<BYTE*>(sid) +
                                                     2);
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                              BYTE sub_authority_count, DWORD sub_authority0,
                              DWORD sub_authority1, DWORD sub_authority2,
                              DWORD sub_authority3, DWORD sub_authority4,
                              DWORD sub_authority5, DWORD sub_authority6,
                              DWORD sub_authority7, PSID* sid) {
  // The limit is 8 because only eight values are passed in, below SID_MAX_SUB_AUTHORITIES;
  // WriteSid copies just the first count of them.
  if (!authority || !sid || sub_authority_count > 8) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD subs[8] = {sub_authority0, sub_authority1, sub_authority2,
                         sub_authority3, sub_authority4, sub_authority5,
                         sub_authority6, sub_authority7};
  // Allocated with malloc, so the SID must be released with FreeSid rather than LocalFree.
  BYTE* out = static_cast<BYTE*>(
      malloc(GetSidLengthRequired(sub_authority_count)));
  if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  WriteSid(out, *authority, subs, sub_authority_count);
  *sid = out;
  return TRUE;
}

PSID FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID /*domain_sid*/,
                        PSID sid, DWORD* size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  for (const WellKnown& known : kWellKnown) {
    if (known.type != type) continue;
    const DWORD needed = GetSidLengthRequired(known.count);
    // A null buffer acts as a size query. Example: WinBuiltinAdministratorsSid has count 2, so
    // *size becomes 16 and the call fails until a 16-byte buffer is given.
    if (!sid || *size < needed) {
      *size = needed;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, known.authority}};
    WriteSid(static_cast<BYTE*>(sid), authority, known.sub_authorities,
             known.count);
    *size = needed;
    return TRUE;
  }
  // Reached only when no table entry has the type, so an unknown type fails here even when the
  // buffer is large enough.
  return Fail(ERROR_INVALID_PARAMETER);
}

std::u16string SidToString(const void* sid) {
  if (!ValidSid(sid)) return std::u16string();
  const BYTE* bytes = Bytes(sid);
  uint64_t authority = 0;
  // Assembles the six authority bytes most significant first.
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
  std::string text = "S-1-";
  // An authority above 32 bits prints as "0x" and 12 uppercase hex digits, otherwise in decimal;
  // authority 5 with sub-authorities 32 and 544 gives "S-1-5-32-544".
  if (authority >> 32) {
    char hex[20];
    snprintf(hex, sizeof(hex), "0x%012llX",
             static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (BYTE i = 0; i < bytes[1]; ++i) {
    DWORD sub;
    // memcpy avoids reading a DWORD from a possibly unaligned address.
    memcpy(&sub, bytes + kSidHeaderBytes + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  // The text is all ASCII, so widening each char gives the same characters.
  return std::u16string(text.begin(), text.end());
}

bool StringToSidBytes(std::u16string_view text, std::vector<BYTE>* sid) {
  // Any two-character text is taken as an alias; an unknown pair fails instead of being parsed as
  // a SID string.
  if (text.size() == 2) {
    for (const Alias& alias : kAliases) {
      // Each alias target is a full "S-1-" string, so the recursion goes one level deep.
      if (text == alias.name) return StringToSidBytes(alias.sid, sid);
    }
    // The machine's own accounts: its administrator and guest.
    if (text == u"LA" || text == u"LG") {
      // The administrator alias appends "-500" and the guest alias "-501" to kMachineDomainSid,
      // then parses the result like any other string.
      return StringToSidBytes(std::u16string(kMachineDomainSid) +
                                  (text == u"LA" ? u"-500" : u"-501"),
                              sid);
    }
    return false;
  }
  // Needs "S-1-" with S in either case; the revision field must be exactly 1.
  if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') ||
      text.substr(1, 3) != u"-1-") {
    return false;
  }
  text.remove_prefix(4);
  uint64_t authority;
  if (!ParseNumber(text, /*allow_hex=*/true, 0xFFFFFFFFFFFFull, &authority)) {
    return false;
  }
  DWORD subs[SID_MAX_SUB_AUTHORITIES];
  BYTE count = 0;
  // After each ParseNumber call, text is empty or starts with the '-' that ended the field.
  // Example: "S-1-5-32-544" leaves "-32-544" after the authority, and the loop then yields 32 and
  // 544, count 2.
  while (!text.empty()) {
    // Each sub-authority is "-" and a number; a trailing "-" is malformed.
    text.remove_prefix(1);
    uint64_t value;
    // A sixteenth sub-authority fails before it is parsed, so subs is never overrun.
    if (count == SID_MAX_SUB_AUTHORITIES ||
        !ParseNumber(text, /*allow_hex=*/false, 0xFFFFFFFFull, &value)) {
      return false;
    }
    subs[count++] = static_cast<DWORD>(value);
  }
  SID_IDENTIFIER_AUTHORITY id;
  // Splits the 48-bit authority back into big-endian bytes; i = 5 receives the low byte.
  for (int i = 0; i < 6; ++i) {
    id.Value[i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  }
  // Sized to the exact length before WriteSid fills it.
  sid->assign(GetSidLengthRequired(count), 0);
  WriteSid(sid->data(), id, subs, count);
  return true;
}

std::vector<BYTE> SidBytes(std::u16string_view text) {
  std::vector<BYTE> sid;
  // Guarantees an empty vector whenever the parse fails.
  if (!StringToSidBytes(text, &sid)) sid.clear();
  return sid;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* string_sid) {
  // Null arguments are checked before validity, so each case gets its own error code.
  if (!sid || !string_sid) return Fail(ERROR_INVALID_PARAMETER);
  if (!ValidSid(sid)) return Fail(ERROR_INVALID_SID);
  const std::u16string text = SidToString(sid);
  auto* out = static_cast<char16_t*>(
      LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
  if (!out) return FALSE;
  memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *string_sid = out;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR string_sid, PSID* sid) {
  if (!string_sid || !sid) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> bytes;
  // Every parse failure, including an unknown two-letter alias, is reported as ERROR_INVALID_SID.
  if (!StringToSidBytes(string_sid, &bytes)) return Fail(ERROR_INVALID_SID);
  // LocalAlloc, so the caller frees this with LocalFree, unlike a SID from
  // AllocateAndInitializeSid.
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!out) return FALSE;
  memcpy(out, bytes.data(), bytes.size());
  *sid = out;
  return TRUE;
}

}  // namespace win32
