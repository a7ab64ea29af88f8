#include <gtest/gtest.h>

#include "win32/advapi32/access_token.h"
#include "win32/advapi32/privilege_check.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

// Asks for |name| enabled on the process token; whether the token held it.
bool Enable(const char16_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return false;
  TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid);
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool adjusted =
      AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return adjusted;
}

class PrivilegeCheckTest : public test::MachineTest {};

TEST_F(PrivilegeCheckTest, NeedsEveryPrivilegeHeldAndEnabled) {
  constexpr char16_t kBackup[] = u"SeBackupPrivilege";
  constexpr char16_t kRestore[] = u"SeRestorePrivilege";
  {
    // A limited token does not hold them, so enabling changes nothing.
    test::ScopedTokenSettings limited(test::AdministratorSettings(false));
    EXPECT_FALSE(Enable(kBackup));
    EXPECT_FALSE(EffectiveTokenHasPrivilegesEnabled({kBackup}));
  }
  test::ScopedTokenSettings full(test::AdministratorSettings(true));
  // Held but disabled until asked for.
  EXPECT_FALSE(EffectiveTokenHasPrivilegesEnabled({kBackup}));
  EXPECT_TRUE(EffectiveTokenHasPrivilegesEnabled({}));
  ASSERT_TRUE(Enable(kBackup));
  EXPECT_TRUE(EffectiveTokenHasPrivilegesEnabled({kBackup}));
  EXPECT_FALSE(EffectiveTokenHasPrivilegesEnabled({kBackup, kRestore}));
  EXPECT_FALSE(EffectiveTokenHasPrivilegesEnabled({kBackup, u"SeNoSuch"}));
  ASSERT_TRUE(Enable(kRestore));
  EXPECT_TRUE(EffectiveTokenHasPrivilegesEnabled({kBackup, kRestore}));

  // The same two are what loading a hive asks for.
  EXPECT_EQ(ERROR_SUCCESS, RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Mounted",
                                       u"C:\\Users\\Public\\hive.dat"));
  EXPECT_EQ(ERROR_SUCCESS, RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"Mounted"));
}

}  // namespace
}  // namespace win32
