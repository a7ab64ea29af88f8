/*
 * Exercises the service manager through its public calls and checks deletion by opening the
 * service's registry key directly. Every test runs in a fixture that holds a token override built
 * from AdministratorSettings(true) and a manager handle with connect and create access, opened in
 * SetUp and closed in TearDown. Tests needing other tokens nest a further scoped override inside
 * that one. The cases cover a configuration round trip, name and display-name clashes, deletion
 * deferred to the last handle, access refused by token, and whole-call failure under fault
 * injection.
 */
#include <string>

#include <gtest/gtest.h>

#include "win32/advapi32/registry.h"
#include "win32/advapi32/service.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/token.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

// Write access that a non-administrator token is refused; DELETE lets the deletion test try
// DeleteService through either handle.
constexpr ACCESS_MASK kChangeAccess =
    DELETE | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG;

class ServiceTest : public test::MachineTest {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr,
                          SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override { CloseServiceHandle(scm_); }

  // Type, start, error control, path and the single "RPCSS" dependency are fixed, so tests vary
  // only the two names; on failure it returns null with the last error set.
  SC_HANDLE Create(const char16_t* name, const char16_t* display_name) {
    return CreateServiceW(scm_, name, display_name, kChangeAccess,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, u"C:\\app\\svc.exe", nullptr,
                          nullptr, u"RPCSS\0\0", nullptr, nullptr);
  }

  // Reads the registry directly, so a test sees whether the key is really gone regardless of what
  // service handles report; any non-zero result from RegOpenKeyExW counts as missing.
  bool KeyExists(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      (u"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(),
                      0, KEY_READ, &key) != 0) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Lives for the whole test, so SetUp's request for SC_MANAGER_CREATE_SERVICE passes the
  // administrator check.
  test::ScopedTokenSettings elevated_{test::AdministratorSettings(true)};
  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceTest, CreateQueryAndChangeRoundTrip) {
  SC_HANDLE service = Create(u"QuiskSvc", u"Quisk Service");
  ASSERT_NE(service, nullptr);
  // Only start type and binary path change here; the SERVICE_NO_CHANGE and null arguments must
  // leave type, error control, display name and dependencies as created, which the query below
  // verifies.
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE,
                                   SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                   u"C:\\new\\svc.exe --x", nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr));
  SERVICE_DESCRIPTIONW description{const_cast<char16_t*>(u"does things")};
  ASSERT_TRUE(
      ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
  CloseServiceHandle(service);

  // Names are found without case.
  service = OpenServiceW(scm_, u"QUISKSVC", SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  DWORD needed = 0;
  // A call with no buffer reports the exact size in needed, which is then passed back as
  // buffer_size; the 8192-byte array must be at least that large.
  EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  alignas(QUERY_SERVICE_CONFIGW) unsigned char buffer[8192];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"C:\\new\\svc.exe --x");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Quisk Service");
  // Seven characters cover "RPCSS" and both closing NULs of the one-entry list, so the list
  // terminator is checked too.
  EXPECT_EQ(std::u16string(config->lpDependencies, 7),
            std::u16string(u"RPCSS\0\0", 7));
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, NamesAndDisplayNamesAreUnique) {
  SC_HANDLE first = Create(u"One", u"Shown");
  ASSERT_NE(first, nullptr);
  SC_HANDLE second = Create(u"Two", u"Other");
  ASSERT_NE(second, nullptr);
  // Each clash differs in case from the name it hits: "ONE" matches a service name, "shown"
  // another display name, and "two" a display name equal to another service's name.
  const struct {
    const char16_t* name;
    const char16_t* display_name;
    DWORD error;
  } cases[] = {
      {u"ONE", u"Fresh", ERROR_SERVICE_EXISTS},
      {u"Three", u"shown", ERROR_DUPLICATE_SERVICE_NAME},
      {u"Three", u"two", ERROR_DUPLICATE_SERVICE_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Create(c.name, c.display_name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Renaming onto another service's display name is refused too; keeping
  // one's own is not a clash.
  EXPECT_FALSE(ChangeServiceConfigW(
      second, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, u"SHOWN"));
  EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME);
  EXPECT_TRUE(ChangeServiceConfigW(second, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, u"Other"));
  EXPECT_EQ(OpenServiceW(scm_, u"Missing", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(first);
  CloseServiceHandle(second);
}

TEST_F(ServiceTest, DeletionWaitsForTheLastHandle) {
  SC_HANDLE service = Create(u"Doomed", u"Doomed");
  ASSERT_NE(service, nullptr);
  SC_HANDLE other = OpenServiceW(scm_, u"Doomed", kChangeAccess);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(DeleteService(service));
  // The service is already marked through the first handle, so marking it again through a second
  // handle to the same service is refused.
  EXPECT_FALSE(DeleteService(other));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Create(u"Doomed", u"Again"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // With one of two handles still open the key must stay; only after the other is closed does it
  // go and the name become free for a fresh create.
  CloseServiceHandle(service);
  EXPECT_TRUE(KeyExists(u"Doomed"));
  CloseServiceHandle(other);
  EXPECT_FALSE(KeyExists(u"Doomed"));
  SC_HANDLE again = Create(u"Doomed", u"Doomed");
  EXPECT_NE(again, nullptr);
  CloseServiceHandle(again);
}

TEST_F(ServiceTest, OnlyAnAdministratorsFullTokenChangesServices) {
  SC_HANDLE service = Create(u"Guarded", u"Guarded");
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  TokenSettings standard_user;
  standard_user.administrator = false;
  // Both AdministratorSettings(false) and a plain non-administrator token must be refused write
  // access while still being allowed to connect and query.
  for (const TokenSettings& settings :
       {test::AdministratorSettings(false), standard_user}) {
    test::ScopedTokenSettings scoped(settings);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr,
                             SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    EXPECT_EQ(OpenServiceW(scm, u"Guarded", kChangeAccess), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE query = OpenServiceW(scm, u"Guarded", SERVICE_QUERY_CONFIG);
    EXPECT_NE(query, nullptr);
    CloseServiceHandle(query);
    CloseServiceHandle(scm);
  }
}

// A call failed through fault injection changes nothing, and the registry
// calls a service call is made of never fail on their own.
TEST_F(ServiceTest, InjectedFaultsFailWholeCalls) {
  fault::Inject("CreateServiceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(u"Faulty", u"Faulty"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(KeyExists(u"Faulty"));
  fault::ClearAll();
  // Faulting a registry call by name must not make the service call fail, so this create is
  // expected to succeed.
  fault::Inject("RegSetValueExW", ERROR_DISK_FULL);
  SC_HANDLE service = Create(u"Faulty", u"Faulty");
  EXPECT_NE(service, nullptr);
  fault::ClearAll();
  CloseServiceHandle(service);
}

}  // namespace
}  // namespace win32
