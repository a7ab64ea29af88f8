/*
 * Checks the SID functions against one another and against fixed expectations. String SIDs and
 * aliases are parsed, then checked for validity, byte length, and identical text from both
 * ConvertSidToStringSidW and SidToString. Malformed strings and malformed binary SIDs must fail
 * with ERROR_INVALID_SID. CreateWellKnownSid must give the listed strings and report sizes. SIDs
 * built by allocation or in place must compare, copy and free as expected.
 */
#include "win32/advapi32/sid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"

namespace win32 {
namespace {

// Returns the text from ConvertSidToStringSidW and frees its buffer with LocalFree. A failed
// conversion yields "<failed>", which matches no expected text, so the failure shows as a
// mismatch.
std::u16string ToText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return u"<failed>";
  std::u16string result = text;
  LocalFree(text);
  return result;
}

// Lengths are 8 bytes plus 4 per subauthority: S-1-5 has none, so 8; S-1-5-32-544 has two, so 16;
// the fifteen-subauthority case gives 8 + 60 = 68. A lowercase "s" prefix is accepted and printed
// back in uppercase, and aliases expand to their full SIDs.
TEST(SidTest, StringRoundTrips) {
  struct Case {
    const char16_t* input;
    const char16_t* text;  // what the SID converts back to
    DWORD length;
  };
  const Case cases[] = {
      {u"S-1-0-0", u"S-1-0-0", 12},
      {u"S-1-5-18", u"S-1-5-18", 12},
      {u"S-1-5-32-544", u"S-1-5-32-544", 16},
      {u"S-1-5", u"S-1-5", 8},
      {u"s-1-5-11", u"S-1-5-11", 12},
      {u"S-1-5-21-1-2-3-4294967295", u"S-1-5-21-1-2-3-4294967295", 28},
      {u"S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
       u"316187997-3786583170-1043257646",
       u"S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
       u"316187997-3786583170-1043257646",
       48},
      {u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
       u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 68},
      // Large authorities print in hexadecimal; small ones in decimal.
      {u"S-1-0x123456789ABC-7", u"S-1-0x123456789ABC-7", 12},
      {u"S-1-0x5-7", u"S-1-5-7", 12},
      {u"S-1-4294967295-1", u"S-1-4294967295-1", 12},
      // Aliases.
      {u"WD", u"S-1-1-0", 12},
      {u"BA", u"S-1-5-32-544", 16},
      {u"SY", u"S-1-5-18", 12},
      {u"AU", u"S-1-5-11", 12},
      {u"AC", u"S-1-15-2-1", 16},
      {u"HI", u"S-1-16-12288", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.input)));
    PSID sid = nullptr;
    // ASSERT_TRUE inside the loop returns from the whole test, so a failed parse skips the
    // remaining cases and leaves nothing to free.
    ASSERT_TRUE(ConvertStringSidToSidW(c.input, &sid));
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(c.length, GetLengthSid(sid));
    EXPECT_EQ(c.text, ToText(sid));
    EXPECT_EQ(c.text, SidToString(sid));
    LocalFree(sid);
  }
}

// The refused inputs cover empty and truncated strings, a revision other than 1, empty or trailing
// fields, stray characters and spaces, and a subauthority of 2^32. They also cover an authority of
// 2^48 or of 13 hex digits, sixteen subauthorities (one more than the case accepted above), and
// aliases that are unknown, lowercase or extended.
TEST(SidTest, MalformedStringsAreRefused) {
  const char16_t* cases[] = {
      u"",
      u"S",
      u"S-1",
      u"S-1-",
      u"S-2-5-18",
      u"S-1-5-",
      u"S-1-5--18",
      u"S-1-5-18-",
      u"S-1-5-18x",
      u"S-1-5- 18",
      u" S-1-5-18",
      u"S-1-5-4294967296",
      u"S-1-281474976710656-1",
      u"S-1-0x1234567890ABC-1",
      u"S-1-0x-1",
      u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      u"X-1-5-18",
      u"ZZ",
      u"wd",
      u"BAX",
  };
  for (const char16_t* text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(text)));
    // The sentinel pointer is never dereferenced; it only shows that a refused string leaves the
    // output untouched.
    PSID sid = reinterpret_cast<PSID>(0x1234);
    // Clearing the last error first shows that ERROR_INVALID_SID comes from this call.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
    EXPECT_EQ(reinterpret_cast<PSID>(0x1234), sid);
  }
}

// Each of these buffers must be rejected the same way by every function: IsValidSid returns false,
// GetLengthSid returns 0, the string conversion fails with ERROR_INVALID_SID, and SidToString
// returns empty text.
TEST(SidTest, InvalidSidsAreRefusedEverywhere) {
  BYTE bad_revision[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  BYTE too_many[8 + 4 * 16] = {1, 16, 0, 0, 0, 0, 0, 5};
  for (BYTE* sid : {bad_revision, too_many}) {
    EXPECT_FALSE(IsValidSid(sid));
    EXPECT_EQ(0u, GetLengthSid(sid));
    LPWSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
    EXPECT_EQ(u"", SidToString(sid));
  }
  EXPECT_FALSE(IsValidSid(nullptr));
}

TEST(SidTest, WellKnownSids) {
  struct Case {
    WELL_KNOWN_SID_TYPE type;
    const char16_t* text;
  };
  const Case cases[] = {
      {WinNullSid, u"S-1-0-0"},
      {WinWorldSid, u"S-1-1-0"},
      {WinCreatorOwnerSid, u"S-1-3-0"},
      {WinInteractiveSid, u"S-1-5-4"},
      {WinAuthenticatedUserSid, u"S-1-5-11"},
      {WinLocalSystemSid, u"S-1-5-18"},
      {WinBuiltinAdministratorsSid, u"S-1-5-32-544"},
      {WinBuiltinUsersSid, u"S-1-5-32-545"},
      {WinLowLabelSid, u"S-1-16-4096"},
      {WinHighLabelSid, u"S-1-16-12288"},
      {WinWriteRestrictedCodeSid, u"S-1-5-33"},
      {WinCreatorOwnerRightsSid, u"S-1-3-4"},
      {WinBuiltinAnyPackageSid, u"S-1-15-2-1"},
  };
  for (const Case& c : cases) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    // No domain SID is needed for these types. On success, size is overwritten with the bytes
    // written, which must equal GetLengthSid.
    ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, buffer, &size));
    EXPECT_EQ(GetLengthSid(buffer), size);
    EXPECT_EQ(c.text, SidToString(buffer));
  }

  // A buffer too small for S-1-5-32-544 fails and reports the 16 bytes needed: 8 plus two 4-byte
  // subauthorities.
  DWORD size = 8;
  BYTE small[8];
  EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, small,
                                  &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(16u, size);

  size = SECURITY_MAX_SID_SIZE;
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  // A full-size buffer rules out a size failure, so this type value must be refused as a bad
  // parameter.
  EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(38),
                                  nullptr, buffer, &size));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(SidTest, BuildCopyAndCompare) {
  PSID allocated = nullptr;
  // A count of 2 uses only the first two of the eight subauthority arguments; the zeros after them
  // are ignored.
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2,
                                       SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                       0, &allocated));
  EXPECT_EQ(u"S-1-5-32-544", SidToString(allocated));
  EXPECT_EQ(2, *GetSidSubAuthorityCount(allocated));
  EXPECT_EQ(544u, *GetSidSubAuthority(allocated, 1));
  EXPECT_EQ(5, GetSidIdentifierAuthority(allocated)->Value[5]);

  // Built in place, as a caller with a fixed buffer does.
  alignas(4) BYTE in_place[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(InitializeSid(in_place, &SECURITY_NT_AUTHORITY, 2));
  *GetSidSubAuthority(in_place, 0) = 32;
  *GetSidSubAuthority(in_place, 1) = 544;
  EXPECT_TRUE(EqualSid(allocated, in_place));
  *GetSidSubAuthority(in_place, 1) = 545;
  EXPECT_FALSE(EqualSid(allocated, in_place));
  // A mismatch is an ordinary FALSE result, not an error, so the last error must still read
  // ERROR_SUCCESS.
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());

  BYTE copy[16];
  // Twelve bytes is four short of this 16-byte SID, so the copy must fail.
  EXPECT_FALSE(CopySid(12, copy, allocated));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_TRUE(CopySid(sizeof(copy), copy, allocated));
  EXPECT_TRUE(EqualSid(copy, allocated));

  EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 9, 0, 0, 0, 0,
                                        0, 0, 0, 0, &allocated));
  EXPECT_EQ(nullptr, FreeSid(allocated));
}

}  // namespace
}  // namespace win32
