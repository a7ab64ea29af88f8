/*
 * Tests for InstallServiceWorkItem on a simulated machine. They cover a fresh install, an in-place
 * upgrade, and replacing an unchangeable service under a unique name. They also cover rollback
 * under injected faults, a non-elevated caller, legacy interface cleanup, DeleteService and
 * ServiceConfig equality. Helpers read back the service database and registry values. Each test
 * takes a snapshot of the keys in Scope() before Do and expects an identical snapshot after
 * Rollback. The fixture runs each test as an elevated administrator, and SetUp pre-creates the
 * keys the work item expects to find.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/win/registry.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_service_work_item_impl.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/service.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using win32::HKEY_LOCAL_MACHINE;

// Eight characters long; the unique-name check below takes substr(0, 8) and relies on this length.
constexpr char16_t kName[] = u"QuiskSvc";
constexpr char16_t kDisplayName[] = u"Quisk Service";
constexpr char16_t kDescription[] = u"Keeps Quisk up to date.";
// Read and written only through the 32-bit registry view, so the recorded service name lives
// there.
constexpr char16_t kRegistryPath[] = u"Software\\Quisk\\Update";
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
// The binary every item built by MakeItem installs; kOldPath appears only in services planted by
// InstallOld.
constexpr char16_t kNewPath[] = u"C:\\app\\2.0\\svc.exe";
constexpr char16_t kOldPath[] = u"C:\\app\\1.0\\svc.exe";

constexpr win32::GUID kClsid = {
    0x11111111,
    0x2222,
    0x3333,
    {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr win32::GUID kIid = {0xAAAAAAAA,
                              0xBBBB,
                              0xCCCC,
                              {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
constexpr win32::GUID kLegacyIid = {
    0x0F0F0F0F,
    0x1234,
    0x5678,
    {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
// Passed among the legacy ids so the legacy-interface test can check that its key is kept while
// kLegacyIid's key is removed.
constexpr win32::GUID kZeroIid = {};

// Braced upper-case text forms of the GUIDs above, used to build the registry key paths and values
// that the assertions compare.
constexpr char16_t kClsidText[] = u"{11111111-2222-3333-4444-555555555555}";
constexpr char16_t kIidText[] = u"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
constexpr char16_t kLegacyText[] = u"{0F0F0F0F-1234-5678-9ABC-DEF012345678}";
constexpr char16_t kZeroText[] = u"{00000000-0000-0000-0000-000000000000}";

// A service's configuration as QueryService read it; exists stays false when the service could not
// be opened or queried.
struct ServiceState {
  bool exists = false;
  win32::DWORD start = 0;
  std::u16string path;
  std::u16string display_name;
  std::u16string dependencies;
};

// Opens the manager with connect access only and the service with query-config access. The
// configuration must fit an aligned 8192-byte stack buffer. A larger one makes the query fail, and
// the state then reads as absent rather than being retried with |needed|.
ServiceState QueryService(const std::u16string& name) {
  ServiceState state;
  win32::SC_HANDLE scm =
      win32::OpenSCManagerW(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
  win32::SC_HANDLE service =
      win32::OpenServiceW(scm, name.c_str(), win32::SERVICE_QUERY_CONFIG);
  if (service) {
    alignas(win32::QUERY_SERVICE_CONFIGW) unsigned char buffer[8192];
    auto* config = reinterpret_cast<win32::QUERY_SERVICE_CONFIGW*>(buffer);
    win32::DWORD needed = 0;
    if (win32::QueryServiceConfigW(service, config, sizeof(buffer), &needed)) {
      state.exists = true;
      state.start = config->dwStartType;
      state.path = config->lpBinaryPathName;
      state.display_name = config->lpDisplayName;
      // Walks the double-NUL list string by string. For u"RPCSS\0\0", end starts at 'R', advances
      // by 5 + 1 to the second NUL and stops, so the assign copies 7 characters including that
      // final NUL.
      const char16_t* end = config->lpDependencies;
      while (*end) end += std::char_traits<char16_t>::length(end) + 1;
      state.dependencies.assign(
          static_cast<const char16_t*>(config->lpDependencies), end + 1);
    }
    win32::CloseServiceHandle(service);
  }
  // The manager handle is closed whether or not the service could be opened.
  win32::CloseServiceHandle(scm);
  return state;
}

std::u16string RecordedName() {
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, kRegistryPath,
                             win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  std::u16string name;
  if (key.ReadValue(kName, &name) != 0) return u"<none>";
  return name;
}

// True only when the key opens with query access in the given registry view.
bool KeyExists(const std::u16string& path, win32::DWORD view) {
  return base::win::RegistryKey(HKEY_LOCAL_MACHINE, path.c_str(),
                                win32::KEY_QUERY_VALUE | view)
      .Valid();
}

std::u16string ReadValue(const std::u16string& path, const char16_t* name,
                         win32::DWORD view = 0) {
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(),
                             win32::KEY_QUERY_VALUE | view);
  std::u16string value;
  if (key.ReadValue(name, &value) != 0) return u"<none>";
  return value;
}

// Every test runs with the elevated administrator token that token_ installs, unless it overrides
// it locally as the non-administrator test does.
class InstallServiceWorkItemTest : public win32::test::MachineTest {
 protected:
  // The COM arguments are parsed behind a placeholder program name, so only the arguments remain.
  // An empty string leaves a default CommandLine, meaning no service parameters. The legacy ids
  // include both kZeroIid and kLegacyIid.
  std::unique_ptr<InstallServiceWorkItem>
  MakeItem(const std::u16string& com_arguments = u"--com-service") {
    base::CommandLine service_cmd_line{base::FilePath(kNewPath)};
    service_cmd_line.AppendSwitch("svc");
    base::CommandLine com_cmd_line;
    if (!com_arguments.empty()) {
      com_cmd_line = base::CommandLine::FromString(u"x.exe " + com_arguments);
    }
    return std::make_unique<InstallServiceWorkItem>(
        kName, kDisplayName, kDescription, win32::SERVICE_AUTO_START,
        service_cmd_line, com_cmd_line, kRegistryPath,
        std::vector<win32::GUID>{kClsid}, std::vector<win32::GUID>{kIid},
        std::vector<win32::GUID>{kZeroIid, kLegacyIid});
  }

  // Rebuilds the exact command line MakeItem gives the service, so tests can compare it with the
  // binary path the service manager reports.
  std::u16string NewCommandLine() {
    base::CommandLine service_cmd_line{base::FilePath(kNewPath)};
    service_cmd_line.AppendSwitch("svc");
    return service_cmd_line.GetCommandLineString();
  }

  // Installs the service an older version left, under |name|.
  void InstallOld(const std::u16string& name, const std::u16string& path,
                  const std::u16string& display_name) {
    // Creates a service shaped like the product's own: own process, auto start, an RPCSS
    // dependency and the same description. An ASSERT failure returns early from this void helper.
    win32::SC_HANDLE scm = win32::OpenSCManagerW(
        nullptr, nullptr,
        win32::SC_MANAGER_CONNECT | win32::SC_MANAGER_CREATE_SERVICE);
    ASSERT_NE(scm, nullptr);
    win32::SC_HANDLE service = win32::CreateServiceW(
        scm, name.c_str(), display_name.c_str(), win32::SERVICE_ALL_ACCESS,
        win32::SERVICE_WIN32_OWN_PROCESS, win32::SERVICE_AUTO_START,
        win32::SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, u"RPCSS\0",
        nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    win32::SERVICE_DESCRIPTIONW info{const_cast<char16_t*>(kDescription)};
    ASSERT_TRUE(win32::ChangeServiceConfig2W(
        service, win32::SERVICE_CONFIG_DESCRIPTION, &info));
    win32::CloseServiceHandle(service);
    win32::CloseServiceHandle(scm);
  }

  // Tests that open a ScopedMachine call MakeMachineKeys again inside it, so every machine they
  // use starts with the same keys.
  void SetUp() override { MakeMachineKeys(); }

  // Keys every machine has before the product's service is installed: the
  // 32-bit COM view and the product's own key.
  static void MakeMachineKeys() {
    // Each temporary key object is built only for its effect on the registry and is destroyed at
    // the end of its statement.
    base::win::RegistryKey(HKEY_LOCAL_MACHINE,
                           u"Software\\Classes\\Wow6432Node",
                           win32::KEY_SET_VALUE);
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, kRegistryPath,
                           win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY);
  }

  // The service database, the recorded name and the COM keys.
  test::SnapshotScope Scope() const {
    // Snapshots cover the service database, the recorded name in the 32-bit view and all of
    // Software\Classes. Any COM or service change the item leaves behind therefore breaks equality
    // with the earlier snapshot.
    test::SnapshotScope scope;
    scope.keys = {{HKEY_LOCAL_MACHINE, kServicesKey},
                  {HKEY_LOCAL_MACHINE, kRegistryPath, win32::KEY_WOW64_32KEY},
                  {HKEY_LOCAL_MACHINE, u"Software\\Classes"}};
    return scope;
  }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
};

// A fresh install appends the service name to the display name in parentheses. It first sees
// OpenService report that the service does not exist, then records one successful CreateService.
TEST_F(InstallServiceWorkItemTest, FreshInstallAndRollback) {
  const std::vector<std::string> before = test::TakeSnapshot(Scope());
  base::HistogramTester histograms;
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
  ASSERT_TRUE(item->Do());

  const ServiceState state = QueryService(kName);
  ASSERT_TRUE(state.exists);
  EXPECT_EQ(state.start, win32::SERVICE_AUTO_START);
  EXPECT_EQ(state.path, NewCommandLine());
  EXPECT_EQ(state.display_name, u"Quisk Service (QuiskSvc)");
  EXPECT_EQ(state.dependencies, std::u16string(u"RPCSS\0\0", 7));
  EXPECT_EQ(
      ReadValue(std::u16string(kServicesKey) + u"\\QuiskSvc", u"Description"),
      kDescription);
  EXPECT_EQ(
      histograms.GetBucketCount("Setup.Install.SCM.CreateService.Result", 0),
      1);
  EXPECT_EQ(histograms.GetBucketCount("Setup.Install.SCM.OpenService.Result",
                                      win32::ERROR_SERVICE_DOES_NOT_EXIST),
            1);

  // COM registration.
  const std::u16string appid =
      u"Software\\Classes\\AppID\\" + std::u16string(kClsidText);
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(kClsid));
  EXPECT_EQ(
      ReadValue(u"Software\\Classes\\CLSID\\" + std::u16string(kClsidText),
                u"AppID"),
      kClsidText);
  EXPECT_EQ(ReadValue(appid, u"LocalService"), kName);
  EXPECT_EQ(ReadValue(appid, u"ServiceParameters"), u"--com-service");
  const std::u16string interface_key =
      u"Software\\Classes\\Interface\\" + std::u16string(kIidText);
  // Interface registration must appear identically in both the 32-bit and the 64-bit registry
  // views.
  for (const win32::DWORD view :
       {win32::KEY_WOW64_32KEY, win32::KEY_WOW64_64KEY}) {
    EXPECT_EQ(ReadValue(interface_key, u"", view),
              u"Interface " + std::u16string(kIidText));
    EXPECT_EQ(ReadValue(interface_key + u"\\ProxyStubClsid32", u"", view),
              u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(ReadValue(interface_key + u"\\TypeLib", u"Version", view),
              u"1.0");
  }
  const std::u16string typelib =
      u"Software\\Classes\\TypeLib\\" + std::u16string(kIidText) + u"\\1.0";
  // The type library's win64 path is the bare binary path, without the switch the service command
  // line carries.
  EXPECT_EQ(ReadValue(typelib + u"\\0\\win64", u""), kNewPath);
  EXPECT_EQ(ReadValue(typelib, u""),
            u"TypeLib for Interface " + std::u16string(kIidText));

  // The item is rolled back and destroyed before the comparison, and the machine must then match
  // the snapshot taken before Do.
  item->Rollback();
  item.reset();
  EXPECT_EQ(test::TakeSnapshot(Scope()), before);
}

// Case 0 installs the new command line unchanged and case 2 installs it in upper case. Since
// ServiceConfig equality ignores path case, both keep the installed path. Case 1 has a different
// path and gets the new one. An in-place upgrade never writes a recorded name.
TEST_F(InstallServiceWorkItemTest, UpgradeInPlaceChangesOnlyWhatDiffers) {
  const struct {
    const char16_t* installed_path;
    bool path_differs;
  } cases[] = {
      {nullptr, false},  // The new command line as it is.
      {kOldPath, true},
      {nullptr, false},  // The new command line in other letter case.
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Each case gets its own machine, so a service from one iteration cannot leak into the next.
    win32::test::ScopedMachine machine;
    MakeMachineKeys();
    std::u16string installed =
        cases[i].installed_path ? cases[i].installed_path : NewCommandLine();
    if (i == 2) {
      // Upper-cases ASCII letters only by subtracting 32; the rest of the path is left as it is.
      for (char16_t& c : installed) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      }
    }
    InstallOld(kName, installed, u"Quisk Service (QuiskSvc)");
    const std::vector<std::string> before = test::TakeSnapshot(Scope());
    std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
    ASSERT_TRUE(item->Do());
    const ServiceState state = QueryService(kName);
    EXPECT_EQ(state.path, cases[i].path_differs ? NewCommandLine() : installed);
    EXPECT_EQ(state.display_name, u"Quisk Service (QuiskSvc)");
    EXPECT_EQ(RecordedName(), u"<none>");
    item->Rollback();
    item.reset();
    EXPECT_EQ(test::TakeSnapshot(Scope()), before);
  }
}

// An installed service that cannot be changed is replaced by a new one under
// a unique name; rollback brings the old one back as it was.
TEST_F(InstallServiceWorkItemTest, UnchangeableServiceIsReplacedUnderNewName) {
  InstallOld(kName, kOldPath, u"Quisk Service (QuiskSvc)");
  const std::vector<std::string> before = test::TakeSnapshot(Scope());
  // Making ChangeServiceConfigW fail for the installed service forces the fallback that creates a
  // second service under a unique name.
  win32::fault::Inject("ChangeServiceConfigW", win32::ERROR_ACCESS_DENIED,
                       kName, 1);
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
  ASSERT_TRUE(item->Do());
  win32::fault::ClearAll();

  // The unique name is kName followed by lower-case hex digits only. The old service is gone, and
  // both the new display name and the AppID's LocalService carry the unique name.
  const std::u16string unique = RecordedName();
  ASSERT_GT(unique.size(), std::u16string(kName).size());
  EXPECT_EQ(unique.substr(0, 8), kName);
  EXPECT_EQ(unique.find_first_not_of(u"0123456789abcdef", 8),
            std::u16string::npos);
  EXPECT_FALSE(QueryService(kName).exists);
  const ServiceState state = QueryService(unique);
  ASSERT_TRUE(state.exists);
  EXPECT_EQ(state.display_name, u"Quisk Service (" + unique + u")");
  EXPECT_EQ(
      ReadValue(u"Software\\Classes\\AppID\\" + std::u16string(kClsidText),
                u"LocalService"),
      unique);

  item->Rollback();
  item.reset();
  EXPECT_EQ(test::TakeSnapshot(Scope()), before);
}

// The fallback never deletes an old service whose configuration it could
// not read, since nothing could re-create it.
TEST_F(InstallServiceWorkItemTest, UnreadableServiceIsKeptByTheFallback) {
  // With the configuration unreadable, the old service keeps its old path, and a new service is
  // created under the name recorded in the registry.
  InstallOld(kName, kOldPath, u"Quisk Service (QuiskSvc)");
  const std::vector<std::string> before = test::TakeSnapshot(Scope());
  win32::fault::Inject("QueryServiceConfigW", win32::ERROR_ACCESS_DENIED, kName,
                       1);
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
  ASSERT_TRUE(item->Do());
  win32::fault::ClearAll();
  EXPECT_EQ(QueryService(kName).path, kOldPath);
  EXPECT_TRUE(QueryService(RecordedName()).exists);
  item->Rollback();
  item.reset();
  EXPECT_EQ(test::TakeSnapshot(Scope()), before);
}

// Runs the item once per possible fault, for both a fresh machine and one with an old service. At
// least one run must fail, which shows the faults actually reached the item.
TEST_F(InstallServiceWorkItemTest, RollbackRestoresWhateverCallFails) {
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
    win32::test::ScopedMachine machine;
    MakeMachineKeys();
    if (upgrade) InstallOld(kName, kOldPath, u"Quisk Service (QuiskSvc)");
    const test::FaultSweepResult result =
        test::ExpectRollbackRestoresAfterEachFault(
            [this]() -> std::unique_ptr<WorkItem> { return MakeItem(); },
            Scope());
    EXPECT_GT(result.failed_runs, 0);
  }
}

// A rollback that cannot undo part of the change says so, whichever road
// Do took; with nothing failing it is complete and the machine as before.
TEST_F(InstallServiceWorkItemTest, RollbackReportsWhatItCouldNotUndo) {
  enum Road { kFresh, kUpgradeInPlace, kReplaced };
  const struct {
    const char* name;
    Road road;
    // Fails every time during the rollback; none when null.
    const char* rollback_fault;
  } cases[] = {
      {"fresh", kFresh, nullptr},
      {"fresh, service kept", kFresh, "DeleteService"},
      {"fresh, COM values kept", kFresh, "RegDeleteValueW"},
      {"upgrade", kUpgradeInPlace, nullptr},
      {"upgrade, configuration kept", kUpgradeInPlace, "ChangeServiceConfigW"},
      {"upgrade, COM keys kept", kUpgradeInPlace, "RegQueryInfoKeyW"},
      {"replaced", kReplaced, nullptr},
      {"replaced, new service kept", kReplaced, "DeleteService"},
      {"replaced, old one not re-created", kReplaced, "CreateServiceW"},
      {"replaced, old description lost", kReplaced, "ChangeServiceConfig2W"},
      {"replaced, recorded name kept", kReplaced, "RegDeleteValueW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::test::ScopedMachine machine;
    MakeMachineKeys();
    // Every road except a fresh install starts with an old service under kName.
    if (c.road != kFresh) {
      InstallOld(kName, kOldPath, u"Quisk Service (QuiskSvc)");
    }
    const std::vector<std::string> before = test::TakeSnapshot(Scope());
    if (c.road == kReplaced) {
      win32::fault::Inject("ChangeServiceConfigW", win32::ERROR_ACCESS_DENIED,
                           kName, 1);
    }
    std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
    ASSERT_TRUE(item->Do());
    win32::fault::ClearAll();
    if (c.road == kReplaced) {
      // Confirms the replacement road was taken: the old service is gone from its base name.
      ASSERT_FALSE(QueryService(kName).exists);
    }
    if (c.rollback_fault) {
      // No service name is given here, so the fault hits every matching call during the rollback.
      win32::fault::Inject(c.rollback_fault, win32::ERROR_ACCESS_DENIED);
    }
    item->Rollback();
    win32::fault::ClearAll();
    // rollback_complete must be false exactly when a rollback fault was injected, and the snapshot
    // must then differ from the one taken before Do.
    EXPECT_EQ(item->rollback_complete(), c.rollback_fault == nullptr);
    item.reset();
    EXPECT_EQ(test::TakeSnapshot(Scope()) == before,
              c.rollback_fault == nullptr);
  }
}

// Without elevation, opening the service manager is denied and Do fails. Rolling back that failed
// Do leaves no service behind.
TEST_F(InstallServiceWorkItemTest, NonAdministratorCannotCreateServices) {
  win32::test::ScopedTokenSettings limited(
      win32::test::AdministratorSettings(/*elevated=*/false));
  base::HistogramTester histograms;
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem();
  EXPECT_FALSE(item->Do());
  EXPECT_EQ(histograms.GetBucketCount("Setup.Install.SCM.OpenSCManager.Result",
                                      win32::ERROR_ACCESS_DENIED),
            1);
  item->Rollback();
  EXPECT_FALSE(QueryService(kName).exists);
}

// Legacy interfaces are unregistered, except an all-zero id: that key is
// the null interface's, never ours.
TEST_F(InstallServiceWorkItemTest, LegacyInterfacesAndServiceParameters) {
  const std::u16string zero =
      u"Software\\Classes\\Interface\\" + std::u16string(kZeroText);
  const std::u16string legacy =
      u"Software\\Classes\\Interface\\" + std::u16string(kLegacyText);
  for (const win32::DWORD view :
       {win32::KEY_WOW64_32KEY, win32::KEY_WOW64_64KEY}) {
    // Plants both interface keys in both views so the test can see which of them the item removes.
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, zero.c_str(),
                           win32::KEY_SET_VALUE | view);
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, legacy.c_str(),
                           win32::KEY_SET_VALUE | view);
  }
  const std::u16string appid =
      u"Software\\Classes\\AppID\\" + std::u16string(kClsidText);
  // A stale ServiceParameters value that an item with no COM arguments must delete rather than
  // overwrite with an empty string.
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, appid.c_str(),
                         win32::KEY_SET_VALUE)
      .WriteValue(u"ServiceParameters", u"--stale");

  // Without arguments the stale value goes rather than becoming empty.
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(u"");
  ASSERT_TRUE(item->Do());
  for (const win32::DWORD view :
       {win32::KEY_WOW64_32KEY, win32::KEY_WOW64_64KEY}) {
    EXPECT_TRUE(KeyExists(zero, view));
    EXPECT_FALSE(KeyExists(legacy, view));
  }
  EXPECT_EQ(ReadValue(appid, u"ServiceParameters"), u"<none>");
}

// DeleteService returns false when no service exists under the recorded or the base name. It
// returns true once it removes the service, its COM registration and the interface keys in the
// 64-bit view.
TEST_F(InstallServiceWorkItemTest, DeleteService) {
  const std::vector<win32::GUID> clsids{kClsid};
  const std::vector<win32::GUID> iids{kIid};
  // Nothing to delete.
  EXPECT_FALSE(InstallServiceWorkItem::DeleteService(kName, kRegistryPath,
                                                     clsids, iids));

  ASSERT_TRUE(MakeItem()->Do());
  ASSERT_TRUE(QueryService(kName).exists);
  // No recorded name (the base name is in use) still counts as success.
  EXPECT_TRUE(InstallServiceWorkItem::DeleteService(kName, kRegistryPath,
                                                    clsids, iids));
  EXPECT_FALSE(QueryService(kName).exists);
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(kClsid));
  EXPECT_FALSE(
      KeyExists(u"Software\\Classes\\Interface\\" + std::u16string(kIidText),
                win32::KEY_WOW64_64KEY));

  // A service under a recorded unique name is found and the name removed.
  InstallOld(u"QuiskSvc1d2e3f", kOldPath, u"Old");
  // Records a unique name by hand under kName, as the replacement fallback would, so DeleteService
  // must follow it to the service.
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, kRegistryPath,
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
      .WriteValue(kName, u"QuiskSvc1d2e3f");
  EXPECT_TRUE(InstallServiceWorkItem::DeleteService(kName, kRegistryPath,
                                                    clsids, iids));
  EXPECT_FALSE(QueryService(u"QuiskSvc1d2e3f").exists);
  EXPECT_EQ(RecordedName(), u"<none>");
}

TEST(InstallServiceConfigTest, EqualityIgnoresCaseOfPathsAndNames) {
  using Config = InstallServiceWorkItemImpl::ServiceConfig;
  // Paths and display names compare without case, while dependencies compare exactly. A lower-case
  // 'r' differs, and so does a list one NUL shorter ({R, 0} against {R, 0, 0}).
  const Config base(16, 2, 1, u"C:\\a.exe", {u'R', 0, 0}, u"Name");
  EXPECT_TRUE(base == Config(16, 2, 1, u"c:\\A.EXE", {u'R', 0, 0}, u"NAME"));
  EXPECT_FALSE(base == Config(16, 3, 1, u"C:\\a.exe", {u'R', 0, 0}, u"Name"));
  EXPECT_FALSE(base == Config(16, 2, 1, u"C:\\a.exe", {u'r', 0, 0}, u"Name"));
  EXPECT_FALSE(base == Config(16, 2, 1, u"C:\\a.exe", {u'R', 0}, u"Name"));
}

}  // namespace
}  // namespace installer
