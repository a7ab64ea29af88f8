/*
 * Checks AccessToken against token settings that ScopedTokenSettings applies to this process for
 * the length of a scope. Each test opens a token inside that scope and compares the queries, the
 * impersonation and primary copies, the failure paths and SetPrivilege's reports with what the
 * settings imply. The failure test also compares the open-handle count before and after, so a path
 * that leaks a handle fails there.
 */
#include "base/win/access_token.h"

#include <gtest/gtest.h>

#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_token.h"
#include "win32/test/machine_access.h"

namespace base::win {
namespace {

using win32::test::AdministratorSettings;
using win32::test::ScopedTokenSettings;

// Reads the TokenType class directly, bypassing AccessToken. It uses EXPECT rather than ASSERT so
// that a failed query still returns; the 0 it then gives is neither TokenPrimary nor
// TokenImpersonation, so the caller's comparison fails too.
win32::DWORD TokenType(const AccessToken& token) {
  win32::DWORD type = 0;
  win32::DWORD size = 0;
  EXPECT_TRUE(win32::GetTokenInformation(token.get(), win32::TokenType, &type,
                                         sizeof(type), &size));
  return type;
}

TEST(AccessTokenTest, QueriesOfEachKindOfToken) {
  // Cases are built from the limited administrator's settings, each changing one field: one drops
  // administrator membership, one turns user account control off. Local system sets only its user
  // SID.
  win32::TokenSettings standard = AdministratorSettings(false);
  standard.administrator = false;
  win32::TokenSettings no_uac = AdministratorSettings(false);
  no_uac.uac = false;
  win32::TokenSettings system;
  system.user_sid = win32::kLocalSystemSid;
  struct Case {
    const char* name;
    win32::TokenSettings settings;
    win32::DWORD integrity;
    bool split;
  };
  // Only the two halves of an administrator's split token report split. The elevated half is at
  // high integrity (0x3000) and the limited half at medium (0x2000). An administrator without UAC
  // has one unsplit high token, and local system is at 0x4000.
  const Case cases[] = {
      {"elevated", AdministratorSettings(true), 0x3000, true},
      {"limited", AdministratorSettings(false), 0x2000, true},
      {"standard user", standard, 0x2000, false},
      {"administrator without UAC", no_uac, 0x3000, false},
      {"local system", system, 0x4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token must be opened after this line and before the scope ends, or it carries the
    // previous case's settings.
    ScopedTokenSettings scoped(c.settings);
    std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
    ASSERT_TRUE(token);
    EXPECT_EQ(c.settings.user_sid, token->User().ToSddlString());
    EXPECT_EQ(c.integrity, token->IntegrityLevel());
    EXPECT_EQ(c.split, token->IsElevationTypeSplit());
    // Without the impersonation flag the process's own primary token is returned, not a copy of
    // another type.
    EXPECT_EQ(win32::TokenPrimary, TokenType(*token));
  }
}

TEST(AccessTokenTest, ImpersonationCopiesAndDuplicates) {
  ScopedTokenSettings scoped(AdministratorSettings(false));
  const std::u16string user = win32::InteractiveUserSid();

  // The impersonation copy must be identification level; the DuplicatePrimary check below depends
  // on that.
  std::optional<AccessToken> impersonation =
      AccessToken::FromCurrentProcess(/*impersonation=*/true);
  ASSERT_TRUE(impersonation);
  EXPECT_EQ(win32::TokenImpersonation, TokenType(*impersonation));
  win32::DWORD level = 0;
  win32::DWORD size = 0;
  ASSERT_TRUE(win32::GetTokenInformation(impersonation->get(),
                                         win32::TokenImpersonationLevel, &level,
                                         sizeof(level), &size));
  EXPECT_EQ(win32::SecurityIdentification, static_cast<int>(level));
  EXPECT_EQ(user, impersonation->User().ToSddlString());

  // An identification-level copy cannot become a primary token again.
  EXPECT_FALSE(impersonation->DuplicatePrimary());

  // DuplicatePrimary needs TOKEN_DUPLICATE on the source handle. The failure test shows a plain
  // FromCurrentProcess handle lacks it.
  std::optional<AccessToken> process_token =
      AccessToken::FromCurrentProcess(false, win32::TOKEN_DUPLICATE);
  ASSERT_TRUE(process_token);
  std::optional<AccessToken> primary = process_token->DuplicatePrimary();
  ASSERT_TRUE(primary);
  // Distinct handle values show a new handle was opened.
  EXPECT_NE(process_token->get(), primary->get());
  EXPECT_EQ(win32::TokenPrimary, TokenType(*primary));
  EXPECT_EQ(user, primary->User().ToSddlString());
  // The copy keeps the limited half's medium level.
  EXPECT_EQ(0x2000u, primary->IntegrityLevel());

  // FromToken adds TOKEN_QUERY itself, so the default desired access of 0 still allows the User
  // query below.
  std::optional<AccessToken> copy = AccessToken::FromToken(primary->get());
  ASSERT_TRUE(copy);
  EXPECT_NE(primary->get(), copy->get());
  EXPECT_EQ(user, copy->User().ToSddlString());
}

TEST(AccessTokenTest, FailuresGiveNothing) {
  // Baseline for the leak check at the end.
  const size_t handles = win32::OpenHandleCountForTesting();
  win32::HANDLE bogus = reinterpret_cast<win32::HANDLE>(0x7ff0);
  // Cleared so the expectation below can only see the error that FromProcess left.
  win32::SetLastError(0);
  EXPECT_FALSE(AccessToken::FromProcess(bogus));
  EXPECT_EQ(win32::ERROR_INVALID_HANDLE, win32::GetLastError());
  EXPECT_FALSE(AccessToken::FromProcess(bogus, /*impersonation=*/true));
  EXPECT_FALSE(AccessToken::FromToken(bogus));

  // A token handle without the right to duplicate cannot give a primary
  // copy.
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->DuplicatePrimary());
  // Closes the last handle this test opened, so the counts can match.
  token.reset();
  // Nothing was left open on the way.
  EXPECT_EQ(handles, win32::OpenHandleCountForTesting());
}

TEST(AccessTokenTest, SetPrivilegeReportsThePreviousState) {
  ScopedTokenSettings scoped(AdministratorSettings(true));
  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(false, win32::TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(token);
  // Held but disabled: enabling it reports that it was off, enabling again
  // that it was on (nothing had to change), disabling that it was on.
  EXPECT_EQ(false, token->SetPrivilege(u"SeBackupPrivilege", true));
  EXPECT_EQ(true, token->SetPrivilege(u"SeBackupPrivilege", true));
  EXPECT_EQ(true, token->SetPrivilege(u"SeBackupPrivilege", false));
  EXPECT_EQ(false, token->SetPrivilege(u"SeBackupPrivilege", false));

  // An unknown name is reported as ERROR_NO_SUCH_PRIVILEGE, not as a missing privilege.
  win32::SetLastError(0);
  EXPECT_EQ(std::nullopt, token->SetPrivilege(u"SeNoSuchPrivilege", true));
  EXPECT_EQ(win32::ERROR_NO_SUCH_PRIVILEGE, win32::GetLastError());

  // Without the right to adjust, nothing changes.
  std::optional<AccessToken> query_only = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(query_only);
  // This handle has only TOKEN_QUERY. The last error is not cleared first, but the previous call
  // left ERROR_NO_SUCH_PRIVILEGE, so ERROR_ACCESS_DENIED can only come from this call.
  EXPECT_EQ(std::nullopt, query_only->SetPrivilege(u"SeBackupPrivilege", true));
  EXPECT_EQ(win32::ERROR_ACCESS_DENIED, win32::GetLastError());
}

TEST(AccessTokenTest, SetPrivilegeTheTokenLacks) {
  // The limited half does not hold SeBackupPrivilege. ERROR_NOT_ALL_ASSIGNED tells this apart from
  // an unknown name or a handle without adjust rights.
  ScopedTokenSettings scoped(AdministratorSettings(false));
  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(false, win32::TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(token);
  EXPECT_EQ(std::nullopt, token->SetPrivilege(u"SeBackupPrivilege", true));
  EXPECT_EQ(win32::ERROR_NOT_ALL_ASSIGNED, win32::GetLastError());
}

}  // namespace
}  // namespace base::win
