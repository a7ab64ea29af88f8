/*
 * Tests the emulated access-token API end to end: querying token information, adjusting
 * privileges, linked and duplicated tokens, thread impersonation, and the hook that supplies
 * tokens for other processes. Each test installs a token configuration with ScopedTokenSettings,
 * and the process token reflects it while that object lives. The test then opens handles with
 * specific access rights and checks both the results and the last-error codes. Small helpers wrap
 * the two-call sizing pattern of GetTokenInformation and the walk over variable-length group and
 * privilege arrays. Membership checks go through CheckTokenMembership with a null token, so they
 * follow whatever token the calling thread is currently using.
 */
#include "win32/advapi32/access_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

using test::AdministratorSettings;
using test::ScopedTokenSettings;

// Uses the usual two-call pattern: the first call only learns the size, and the second fills a
// buffer of exactly that size. The result is a raw byte buffer that the caller casts to the
// structure that matches the class.
std::vector<BYTE> Query(HANDLE token, TOKEN_INFORMATION_CLASS klass) {
  DWORD length = 0;
  // With no buffer the call must fail and still write the required byte count into length. If it
  // did not, the buffer would be empty and the second call would be checked against a zero length.
  EXPECT_FALSE(GetTokenInformation(token, klass, nullptr, 0, &length));
  std::vector<BYTE> buffer(length);
  EXPECT_TRUE(
      GetTokenInformation(token, klass, buffer.data(), length, &length));
  return buffer;
}

// Reads a class whose answer is one DWORD. It also checks that the reported length is exactly four
// bytes, so a class answered with a larger structure would fail here.
DWORD QueryDword(HANDLE token, TOKEN_INFORMATION_CLASS klass) {
  DWORD value = 0xDEAD;
  DWORD length = 0;
  EXPECT_TRUE(GetTokenInformation(token, klass, &value, sizeof(value),
                                  &length));
  EXPECT_EQ(sizeof(DWORD), length);
  return value;
}

// The attributes of |sid| among the token's groups, or -1.
int64_t GroupAttributes(HANDLE token, const char16_t* sid) {
  std::vector<BYTE> buffer = Query(token, TokenGroups);
  // Groups is declared as a one-element array, but the other entries follow it in the same buffer.
  // Indexing up to GroupCount therefore stays inside the bytes that Query sized.
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  const SID_AND_ATTRIBUTES* entries = &groups->Groups[0];
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (SidToString(entries[i].Sid) == sid) return entries[i].Attributes;
  }
  // The return type is int64_t so that -1 cannot collide with any 32-bit attribute value a group
  // may carry.
  return -1;
}

// The attributes of a privilege in the token, or -1 when it lacks it.
int64_t PrivilegeAttributes(HANDLE token, const char16_t* name) {
  LUID luid;
  // The name is resolved to a LUID first because the token lists its privileges by LUID, not by
  // name.
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
  std::vector<BYTE> buffer = Query(token, TokenPrivileges);
  const auto* privileges =
      reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  const LUID_AND_ATTRIBUTES* entries = &privileges->Privileges[0];
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    // A missing privilege falls through to -1. Any value of zero or more means the token holds the
    // privilege, whether or not it is enabled.
    if (entries[i].Luid.LowPart == luid.LowPart) return entries[i].Attributes;
  }
  return -1;
}

// A kernel object that reports the process type and nothing else. It serves as a handle that is
// not a token, and as a process whose token only the process-token hook can answer for.
class FakeProcess : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kProcess; }
};

bool IsMember(const char16_t* sid_text) {
  std::vector<BYTE> sid;
  EXPECT_TRUE(StringToSidBytes(sid_text, &sid));
  BOOL member = FALSE;
  // A null token makes CheckTokenMembership use the calling thread's impersonation token if it has
  // one, otherwise the process token. This helper therefore follows impersonation.
  EXPECT_TRUE(CheckTokenMembership(nullptr, sid.data(), &member));
  return member;
}

// Table-driven check of every query class for four token shapes: a split administrator's limited
// half, its elevated half, a plain user, and local system.
TEST(AccessTokenTest, QueriesForEachKindOfToken) {
  TokenSettings standard = AdministratorSettings(false);
  // Starts from the limited administrator shape and drops the administrator flag. The result
  // should have no Administrators group at all, not even a deny-only one, which the -1 in its row
  // checks.
  standard.administrator = false;
  TokenSettings system;
  system.user_sid = kLocalSystemSid;
  struct Case {
    const char* name;
    TokenSettings settings;
    DWORD elevated;
    DWORD type;
    const char16_t* label;
    int64_t administrators;  // group attributes, -1 absent
    bool admin;
    bool interactive;
    bool has_backup;
    DWORD session;
  };
  // The limited row expects Administrators present but deny-only, and no backup privilege. Local
  // system is the only row in session 0 and the only one without interactive membership.
  const Case cases[] = {
      {"limited", AdministratorSettings(false), 0, TokenElevationTypeLimited,
       u"S-1-16-8192", SE_GROUP_USE_FOR_DENY_ONLY, false, true, false, 1},
      {"elevated", AdministratorSettings(true), 1, TokenElevationTypeFull,
       u"S-1-16-12288", 0xF, true, true, true, 1},
      {"standard user", standard, 0, TokenElevationTypeDefault,
       u"S-1-16-8192", -1, false, true, false, 1},
      {"local system", system, 1, TokenElevationTypeDefault, u"S-1-16-16384",
       0xF, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are replaced on each iteration and restored when the scope ends, so every case
    // opens a fresh process token built from its own row.
    ScopedTokenSettings scoped(c.settings);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));

    std::vector<BYTE> user = Query(token, TokenUser);
    EXPECT_EQ(c.settings.user_sid,
              SidToString(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    std::vector<BYTE> label = Query(token, TokenIntegrityLevel);
    const auto* mandatory =
        reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data());
    EXPECT_EQ(c.label, SidToString(mandatory->Label.Sid));
    // Each label must carry both integrity attributes, whatever the level.
    EXPECT_EQ(SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED,
              mandatory->Label.Attributes);
    EXPECT_EQ(c.elevated, QueryDword(token, TokenElevation));
    EXPECT_EQ(c.type, QueryDword(token, TokenElevationType));
    EXPECT_EQ(c.session, QueryDword(token, TokenSessionId));
    // OpenProcessToken always yields a primary token, for every row.
    EXPECT_EQ(TokenPrimary, QueryDword(token, TokenType));
    EXPECT_EQ(0u, QueryDword(token, TokenIsAppContainer));
    EXPECT_EQ(c.administrators, GroupAttributes(token, u"S-1-5-32-544"));
    EXPECT_EQ(c.has_backup,
              PrivilegeAttributes(token, u"SeBackupPrivilege") >= 0);
    // IsUserAnAdmin and Administrators membership must agree. Deny-only membership counts as not
    // being a member.
    EXPECT_EQ(c.admin, IsUserAnAdmin() != FALSE);
    EXPECT_EQ(c.admin, IsMember(u"S-1-5-32-544"));
    EXPECT_EQ(c.interactive, IsMember(u"S-1-5-4"));
    EXPECT_TRUE(IsMember(u"S-1-1-0"));
    // The user SID is matched as a member in every row, alongside Everyone.
    EXPECT_TRUE(IsMember(c.settings.user_sid.c_str()));
    // The label is a group, but not one that membership counts.
    EXPECT_FALSE(IsMember(c.label));
    // The pseudo-handles answer the same.
    EXPECT_EQ(c.type,
              QueryDword(GetCurrentThreadEffectiveToken(), TokenElevationType));
    EXPECT_TRUE(CloseHandle(token));
  }
}

// Checks the error paths of GetTokenInformation: missing query right, buffers that are too small,
// an unsupported class and a handle that is not a token.
TEST(AccessTokenTest, BufferSizesAndRights) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  HANDLE token = nullptr;
  // TOKEN_DUPLICATE alone lacks TOKEN_QUERY, so any query on this handle is refused with
  // ERROR_ACCESS_DENIED.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  DWORD length = 0;
  DWORD value;
  EXPECT_FALSE(GetTokenInformation(token, TokenElevationType, &value,
                                   sizeof(value), &length));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseHandle(token);

  // GENERIC_READ on a token maps to rights that include querying, so the queries below reach the
  // size checks.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), GENERIC_READ, &token));
  BYTE small[20];
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, small, sizeof(small),
                                   &length));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // A variable-size class reports the full size it needs, here the header plus the user SID, even
  // though the call fails.
  EXPECT_EQ(sizeof(SID_AND_ATTRIBUTES) + 28, length);
  EXPECT_FALSE(GetTokenInformation(token, TokenElevationType, small, 2,
                                   &length));
  // A fixed-size class given 2 bytes fails with ERROR_BAD_LENGTH rather than
  // ERROR_INSUFFICIENT_BUFFER, and reports its exact size of 4.
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());
  EXPECT_EQ(4u, length);
  EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(
                                              7),
                                   small, sizeof(small), &length));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A primary token has no impersonation level.
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, small,
                                   sizeof(small), &length));
  CloseHandle(token);

  // Inserts a process-type object into the handle table, so the token call gets a valid handle of
  // the wrong type and answers ERROR_INVALID_HANDLE.
  HANDLE not_a_token = InsertHandle(std::make_shared<FakeProcess>(), 0);
  EXPECT_FALSE(GetTokenInformation(not_a_token, TokenElevationType, &value,
                                   sizeof(value), &length));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  CloseHandle(not_a_token);
}

// Checks privilege lookup and adjustment on the elevated token, the previous-state report, and the
// access right that adjustment requires.
TEST(AccessTokenTest, PrivilegeAdjustment) {
  ScopedTokenSettings scoped(AdministratorSettings(true));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(),
                               TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  LUID backup;
  // The name is given in lower case, so the lookup must match names without regard to case.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"sebackupprivilege", &backup));
  EXPECT_EQ(17u, backup.LowPart);
  LUID unused;
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &unused));
  EXPECT_EQ(ERROR_NO_SUCH_PRIVILEGE, GetLastError());
  // Naming any system other than the local one makes the lookup fail.
  EXPECT_FALSE(LookupPrivilegeValueW(u"OTHERHOST", u"SeBackupPrivilege",
                                     &unused));

  TOKEN_PRIVILEGES enable = {1, {{backup, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous = {};
  DWORD length = 0;
  // Too small a buffer for the previous state changes nothing.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 8, &previous,
                                     &length));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // One privilege in a TOKEN_PRIVILEGES takes a 4-byte count plus a 12-byte LUID_AND_ATTRIBUTES,
  // which makes 16. The 8 bytes offered fall short.
  EXPECT_EQ(16u, length);
  // An attribute of 0 means the token holds the privilege but it is disabled. Since nothing
  // changed, the failed call left the token as it was.
  EXPECT_EQ(0, PrivilegeAttributes(token, u"SeBackupPrivilege"));

  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous),
                                    &previous, &length));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // The previous state lists only the privileges that actually changed, with the attributes they
  // had before the change.
  ASSERT_EQ(1u, previous.PrivilegeCount);
  EXPECT_EQ(17u, previous.Privileges[0].Luid.LowPart);
  EXPECT_EQ(0u, previous.Privileges[0].Attributes);
  // Every handle of the process token sees it, the pseudo-handle too.
  EXPECT_EQ(SE_PRIVILEGE_ENABLED,
            PrivilegeAttributes(GetCurrentProcessToken(),
                                u"SeBackupPrivilege"));

  // Enabling again changes nothing, so nothing is reported.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous),
                                    &previous, &length));
  EXPECT_EQ(0u, previous.PrivilegeCount);
  // With nothing changed, the previous state needs just its 4-byte count.
  EXPECT_EQ(4u, length);

  // Restoring the reported state disables it again.
  TOKEN_PRIVILEGES restore = {1, {{backup, 0}}};
  // Null buffer and length pointers are accepted when the caller does not want the previous state.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr,
                                    nullptr));
  EXPECT_EQ(0, PrivilegeAttributes(token, u"SeBackupPrivilege"));

  // Disabling everything turns off the privileges enabled by default.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr,
                                    nullptr));
  // Disabling all privileges clears only the enabled bit, so a privilege enabled by default keeps
  // its default marker.
  EXPECT_EQ(SE_PRIVILEGE_ENABLED_BY_DEFAULT,
            PrivilegeAttributes(token, u"SeImpersonatePrivilege"));

  TOKEN_PRIVILEGES remove = {1, {{backup, SE_PRIVILEGE_REMOVED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &remove, 0, nullptr,
                                    nullptr));
  // SE_PRIVILEGE_REMOVED deletes the privilege from the token outright, so the lookup now finds
  // nothing.
  EXPECT_EQ(-1, PrivilegeAttributes(token, u"SeBackupPrivilege"));
  CloseHandle(token);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // A handle with only TOKEN_QUERY may read the token but not adjust it.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr,
                                     nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // A handle duplicated with the maximum allowed access may adjust.
  HANDLE duplicate = nullptr;
  // MAXIMUM_ALLOWED gives the duplicate every right the token permits, including adjustment, even
  // though the source handle had only TOKEN_QUERY.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), token, GetCurrentProcess(),
                              &duplicate, MAXIMUM_ALLOWED | TOKEN_QUERY, FALSE,
                              0));
  EXPECT_TRUE(AdjustTokenPrivileges(duplicate, FALSE, &enable, 0, nullptr,
                                    nullptr));
  CloseHandle(duplicate);
  CloseHandle(token);
}

// Asking to enable a privilege the limited token does not hold still succeeds, but it leaves
// ERROR_NOT_ALL_ASSIGNED and reports no previous state.
TEST(AccessTokenTest, PrivilegeTheTokenLacks) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  LUID backup;
  LUID shutdown;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeBackupPrivilege", &backup));
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege",
                                    &shutdown));
  TOKEN_PRIVILEGES enable = {1, {{backup, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous = {};
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous),
                                    &previous, &length));
  EXPECT_EQ(ERROR_NOT_ALL_ASSIGNED, GetLastError());
  EXPECT_EQ(0u, previous.PrivilegeCount);

  // The ones it holds are still changed.
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES entries[2];
  } two = {2,
           {{backup, SE_PRIVILEGE_ENABLED}, {shutdown, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(
      token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&two), 0, nullptr,
      nullptr));
  EXPECT_EQ(ERROR_NOT_ALL_ASSIGNED, GetLastError());
  // Shutdown is enabled even though backup, which comes first in the same request, could not be.
  EXPECT_EQ(SE_PRIVILEGE_ENABLED,
            PrivilegeAttributes(token, u"SeShutdownPrivilege"));
  CloseHandle(token);
}

// Checks the linked full token of a limited token, what duplication may produce, and how a token
// without a split reports a missing link.
TEST(AccessTokenTest, LinkedAndDuplicatedTokens) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked,
                                  sizeof(linked), &length));
  EXPECT_EQ(TokenElevationTypeFull,
            QueryDword(linked.LinkedToken, TokenElevationType));
  // The linked token arrives as an impersonation token at identification level rather than as a
  // primary token.
  EXPECT_EQ(TokenImpersonation, QueryDword(linked.LinkedToken, TokenType));
  EXPECT_EQ(SecurityIdentification,
            QueryDword(linked.LinkedToken, TokenImpersonationLevel));
  std::vector<BYTE> administrators;
  ASSERT_TRUE(StringToSidBytes(u"S-1-5-32-544", &administrators));
  BOOL member = FALSE;
  ASSERT_TRUE(
      CheckTokenMembership(linked.LinkedToken, administrators.data(), &member));
  EXPECT_TRUE(member);

  // An identification token cannot become a primary one.
  HANDLE primary = nullptr;
  EXPECT_FALSE(DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr,
                                SecurityAnonymous, TokenPrimary, &primary));
  EXPECT_EQ(ERROR_BAD_IMPERSONATION_LEVEL, GetLastError());
  CloseHandle(linked.LinkedToken);

  // Duplicating needs TOKEN_DUPLICATE.
  HANDLE duplicate = nullptr;
  EXPECT_FALSE(DuplicateTokenEx(token, TOKEN_QUERY, nullptr,
                                SecurityIdentification, TokenImpersonation,
                                &duplicate));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseHandle(token);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_QUERY, nullptr,
                               SecurityIdentification, TokenImpersonation,
                               &duplicate));
  ASSERT_TRUE(
      CheckTokenMembership(duplicate, administrators.data(), &member));
  EXPECT_FALSE(member);  // deny-only in the limited token
  // A primary token may be duplicated from the primary process token, even at anonymous level.
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_QUERY, nullptr, SecurityAnonymous,
                               TokenPrimary, &primary));
  // CheckTokenMembership needs an impersonation token. Given a primary one, it fails with
  // ERROR_NO_IMPERSONATION_TOKEN.
  EXPECT_FALSE(CheckTokenMembership(primary, administrators.data(), &member));
  EXPECT_EQ(ERROR_NO_IMPERSONATION_TOKEN, GetLastError());
  TokenSettings settings;
  ASSERT_TRUE(GetTokenSettings(primary, &settings));
  // Reading the settings back from the duplicate yields the settings the test installed, so
  // duplication copies the whole configuration.
  EXPECT_EQ(AdministratorSettings(false), settings);
  CloseHandle(primary);
  CloseHandle(duplicate);
  CloseHandle(token);

  // Nested inside the first scope, this replaces the settings with a user token without UAC. Such
  // a token has no linked token, and asking for one fails with ERROR_NO_SUCH_LOGON_SESSION.
  ScopedTokenSettings unsplit(TokenSettings{.user_sid = InteractiveUserSid(),
                                            .uac = false});
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_FALSE(GetTokenInformation(token, TokenLinkedToken, &linked,
                                   sizeof(linked), &length));
  EXPECT_EQ(ERROR_NO_SUCH_LOGON_SESSION, GetLastError());
  CloseHandle(token);
}

// Checks per-thread impersonation: setting, querying, isolation from other threads, reverting, and
// impersonating a primary token.
TEST(AccessTokenTest, ThreadImpersonation) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  HANDLE token = nullptr;
  // With no impersonation, OpenThreadToken fails with ERROR_NO_TOKEN, and so does the thread-token
  // pseudo-handle.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
  DWORD value;
  DWORD length;
  EXPECT_FALSE(GetTokenInformation(GetCurrentThreadToken(), TokenElevation,
                                   &value, sizeof(value), &length));
  EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());

  // Impersonate the full token linked to this limited one.
  HANDLE process_token = nullptr;
  ASSERT_TRUE(
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process_token));
  TOKEN_LINKED_TOKEN linked = {};
  ASSERT_TRUE(GetTokenInformation(process_token, TokenLinkedToken, &linked,
                                  sizeof(linked), &length));
  EXPECT_FALSE(IsUserAnAdmin());
  // SetThreadToken refuses the process token because it is primary, while it accepts the linked
  // impersonation token.
  EXPECT_FALSE(SetThreadToken(nullptr, process_token));
  ASSERT_TRUE(SetThreadToken(nullptr, linked.LinkedToken));
  EXPECT_TRUE(IsUserAnAdmin());
  EXPECT_EQ(1u, QueryDword(GetCurrentThreadToken(), TokenElevation));
  // Impersonation changes only the thread's view. The process token stays unelevated.
  EXPECT_EQ(0u, QueryDword(GetCurrentProcessToken(), TokenElevation));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(1u, QueryDword(token, TokenElevation));
  CloseHandle(token);

  // Other threads do not impersonate.
  bool other_is_admin = true;
  // The new thread starts without impersonation, so its membership check falls back to the limited
  // process token.
  std::thread([&] { other_is_admin = IsUserAnAdmin(); }).join();
  EXPECT_FALSE(other_is_admin);

  // RevertToSelf drops the thread token, and checks fall back to the process token.
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(IsUserAnAdmin());

  // A primary token is impersonated through a copy.
  ASSERT_TRUE(ImpersonateLoggedOnUser(process_token));
  EXPECT_EQ(TokenImpersonation, QueryDword(GetCurrentThreadToken(), TokenType));
  // A null token clears impersonation, after which OpenThreadToken fails again.
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  CloseHandle(linked.LinkedToken);
  CloseHandle(process_token);
}

// A process-token hook: it answers only for FakeProcess objects, and for them returns the elevated
// administrator settings. Returning false leaves the request unanswered.
bool AnswerHighIntegrityShell(const KernelObject& process,
                              TokenSettings* settings) {
  if (!dynamic_cast<const FakeProcess*>(&process)) return false;
  *settings = AdministratorSettings(true);
  return true;
}

// Tokens of processes other than the current one come only from the installed hook. Without a
// hook, opening one is refused.
TEST(AccessTokenTest, OtherProcessesTokensComeFromTheProcessLayer) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  HANDLE process = InsertHandle(std::make_shared<FakeProcess>(), 0x1000);
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  // The hook is global state. It must be set back to null before the test ends, or later tests
  // would see its answers.
  SetProcessTokenQuery(&AnswerHighIntegrityShell);
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
  std::vector<BYTE> label = Query(token, TokenIntegrityLevel);
  EXPECT_EQ(u"S-1-16-12288",
            SidToString(
                reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())
                    ->Label.Sid));
  CloseHandle(token);

  // This handle is inserted with a different access value, and opening its token is refused even
  // though the hook would answer for the object.
  HANDLE no_query = InsertHandle(std::make_shared<FakeProcess>(), 0x1);
  EXPECT_FALSE(OpenProcessToken(no_query, TOKEN_QUERY, &token));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  SetProcessTokenQuery(nullptr);
  CloseHandle(no_query);
  CloseHandle(process);
}

}  // namespace
}  // namespace win32
