/*
 * Checks that CoCreateInstance of a local-server class answers from a LocalServer32 registration
 * under either the user's or the machine's Software\Classes, on the MachineTest fixture's machine.
 */
#include <gtest/gtest.h>

#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/local_server.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

class LocalServerTest : public test::MachineTest {};

constexpr GUID kClass = {0x1A2B3C4D,
                         0x0102,
                         0x0A0B,
                         {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04}};
// Must name kClass the way the lookup formats it, as upper-case hex in braces.
constexpr char16_t kServerKey[] =
    u"Software\\Classes\\CLSID\\{1A2B3C4D-0102-0A0B-AABB-CCDD01020304}"
    u"\\LocalServer32";

// A failed ASSERT here returns only from Register, not from the test.
void Register(HKEY root) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

HRESULT Create(DWORD context) {
  // Seeded with a non-null value, so the check below proves the call wrote null.
  void* object = reinterpret_cast<void*>(1);
  const HRESULT hr =
      CoCreateInstance(kClass, nullptr, context, IID_IUnknown, &object);
  EXPECT_EQ(object, nullptr);
  return hr;
}

TEST_F(LocalServerTest, AnswersFromTheRegistration) {
  EXPECT_EQ(Create(CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);

  // A user's registration counts as the machine's does; an in-process
  // request never reaches a local server.
  Register(HKEY_CURRENT_USER);
  EXPECT_EQ(Create(CLSCTX_LOCAL_SERVER), CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(Create(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kServerKey), ERROR_SUCCESS);
  // Deleting the user's key makes the class unregistered again before the machine case.
  EXPECT_EQ(Create(CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);

  // Held until the end of the test, so the machine-wide key is written under administrator token
  // settings.
  test::ScopedTokenSettings elevated(test::AdministratorSettings(true));
  Register(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(Create(CLSCTX_LOCAL_SERVER), CO_E_SERVER_EXEC_FAILURE);
}

}  // namespace
}  // namespace win32
