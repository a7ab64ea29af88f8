/*
 * Exercises the tracing switches on a fixture machine and reads the service's registry record
 * under HKLM to see what was written. A table-driven test covers who may change the service and
 * checks that each refusal leaves both switches without effect. The other tests check
 * registration, re-registration and removal, the developer path beside the program, and that
 * injected platform faults give status 7 with nothing left behind. The destructor drops the
 * developer switch and clears injected faults, so no state carries into the next test.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/system_tracing.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"

namespace installer {
namespace {

// Both helpers below read this fixed key with query access only; if the key cannot be opened, they
// return their defaults.
constexpr char16_t kServiceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\QUISKBrowserTracingService";

// A value of the tracing service's record, "missing" when the service or
// the value is absent.
std::u16string ServiceText(const char16_t* name) {
  base::win::RegistryKey key;
  // Preset, so a failed open and a failed ReadValue both return "missing".
  std::u16string text = u"missing";
  if (key.Open(win32::HKEY_LOCAL_MACHINE, kServiceKey,
               win32::KEY_QUERY_VALUE) == win32::ERROR_SUCCESS) {
    key.ReadValue(name, &text);
  }
  return text;
}

win32::DWORD ServiceStart() {
  base::win::RegistryKey key;
  // 0 means "absent" here, because the registration under test writes 3.
  win32::DWORD start = 0;
  if (key.Open(win32::HKEY_LOCAL_MACHINE, kServiceKey,
               win32::KEY_QUERY_VALUE) == win32::ERROR_SUCCESS) {
    key.ReadValueDW(u"Start", &start);
  }
  return start;
}

class SystemTracingTest : public test::InstallFixture {
 protected:
  // The tests toggle the developer switch on the process command line, which must exist first.
  SystemTracingTest() {
    if (!base::CommandLine::InitializedForCurrentProcess())
      base::CommandLine::Init();
  }
  ~SystemTracingTest() override {
    base::CommandLine::ForCurrentProcess()->RemoveSwitch("developer");
    win32::fault::ClearAll();
  }

  static void SetDeveloper(bool developer) {
    if (developer)
      base::CommandLine::ForCurrentProcess()->AppendSwitch("developer");
    else
      base::CommandLine::ForCurrentProcess()->RemoveSwitch("developer");
  }

  const base::Version installed_{"1.2.3.4"};
};

TEST_F(SystemTracingTest, WhoMayChangeTheService) {
  struct {
    bool system_level;
    bool installed;
    bool developer;
    bool administrator;
    int status;
    const char* message;
  } const kCases[] = {
      {false, true, false, true, 7,
       "system tracing is only supported for existing per-machine installs."},
      {true, false, false, true, 7,
       "system tracing is only supported for existing per-machine installs."},
      {true, true, false, false, 14,
       "system tracing setup requires administrative rights."},
      {false, false, true, false, 14,
       "system tracing setup requires administrative rights."},
      {true, true, false, true, 1, nullptr},
      {false, false, true, true, 1, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.system_level << c.installed
                                    << c.developer << c.administrator);
    // InitStates gives a system-level run an elevated administrator token in token_; each case
    // then sets the rights it needs.
    InitStates({.system_level = c.system_level});
    std::unique_ptr<win32::test::ScopedTokenSettings> token;
    // The administrator token lives only for this iteration in |token|. For a non-administrator
    // case, resetting token_ removes any token InitStates installed, so IsUserAnAdmin reports
    // false.
    if (c.administrator) {
      token = std::make_unique<win32::test::ScopedTokenSettings>(
          win32::test::AdministratorSettings(true));
    } else {
      token_.reset();
    }
    SetDeveloper(c.developer);
    // An empty Version fails IsValid and stands for "not installed".
    const base::Version version = c.installed ? installed_ : base::Version();
    test::LogCapture log;
    EXPECT_EQ(CheckSystemTracingAllowed(*installer_state_, version), c.status);
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message));
    }
    // A refusal changes nothing, for either switch.
    if (c.status != 1) {
      // Enable and Disable must return the same refusal status, which shows they stop at the check
      // before doing any service work.
      EXPECT_EQ(EnableSystemTracing(*installer_state_, version), c.status);
      EXPECT_EQ(DisableSystemTracing(*installer_state_, version), c.status);
      EXPECT_EQ(ServiceText(u"ImagePath"), u"missing");
    }
  }
}

TEST_F(SystemTracingTest, EnableRegistersAndDisableRemoves) {
  InitStates({.system_level = true});
  // The system-level state gives an administrator token, and installed_ is valid, so the check
  // passes without the developer switch.
  ASSERT_EQ(EnableSystemTracing(*installer_state_, installed_), 1);
  // The toolkit's service item adds the name of the service in use.
  EXPECT_EQ(ServiceText(u"DisplayName"),
            u"QUISK Browser Tracing Service (QUISKBrowserTracingService)");
  // 3 is the demand-start value that EnableSystemTracing passes.
  EXPECT_EQ(ServiceStart(), 3u);
  const base::FilePath exe = installer_state_->target_path()
                                 .Append(u"1.2.3.4")
                                 .Append(u"elevated_tracing_service.exe");
  // The expected ImagePath is the command-line form of the versioned executable under the target
  // path.
  EXPECT_EQ(ServiceText(u"ImagePath"),
            base::CommandLine(exe).GetCommandLineString());
  EXPECT_EQ(ServiceText(u"Description"),
            u"Provides system tracing services for QUISK Browser. If this "
            u"service is disabled, performance traces created by the browser "
            u"will not include system-wide events such as context switch and "
            u"ready thread events.");
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(
      *InstallModeTracingClsid()));

  // Registering again brings the same service up to date.
  EXPECT_EQ(EnableSystemTracing(*installer_state_, installed_), 1);
  // Disable must remove both the service record and the COM registration.
  EXPECT_EQ(DisableSystemTracing(*installer_state_, installed_), 1);
  EXPECT_EQ(ServiceText(u"ImagePath"), u"missing");
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(
      *InstallModeTracingClsid()));
}

TEST_F(SystemTracingTest, DeveloperRegistersTheServiceBesideTheProgram) {
  // A per-user state with no installed version is allowed only through the developer switch.
  // token_ supplies the rights that InitStates grants only at system level.
  InitStates({.system_level = false});
  token_ = std::make_unique<win32::test::ScopedTokenSettings>(
      win32::test::AdministratorSettings(true));
  SetDeveloper(true);
  ASSERT_EQ(EnableSystemTracing(*installer_state_, base::Version()), 1);
  base::FilePath exe_dir;
  ASSERT_TRUE(base::PathService::Get(base::EXE_DIR, &exe_dir));
  EXPECT_EQ(ServiceText(u"ImagePath"),
            base::CommandLine(exe_dir.Append(u"elevated_tracing_service.exe"))
                .GetCommandLineString());
}

TEST_F(SystemTracingTest, FailuresGiveSeven) {
  InitStates({.system_level = true});
  // Service creation fails, so the rollback after Do must leave neither the service nor the COM
  // server registered.
  win32::fault::Inject("CreateServiceW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(EnableSystemTracing(*installer_state_, installed_), 7);
  EXPECT_EQ(ServiceText(u"ImagePath"), u"missing");
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(
      *InstallModeTracingClsid()));
  // Cleared here so the second half starts from a successful enable.
  win32::fault::ClearAll();

  ASSERT_EQ(EnableSystemTracing(*installer_state_, installed_), 1);
  // Deletion then fails, and Disable reports that as 7.
  win32::fault::Inject("DeleteService", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(DisableSystemTracing(*installer_state_, installed_), 7);
}

}  // namespace
}  // namespace installer
