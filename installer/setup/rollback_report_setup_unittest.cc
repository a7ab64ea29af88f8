// setup.exe itself, with faults given as a user gives them (WIN32_FAULTS,
// the firewall's own calls among them): the log calls a rollback complete
// exactly when it put the machine back, and no run leaves the browser two
// firewall rules of one name.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/logging_installer.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char16_t kFirewallRulesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy\\FirewallRules";
constexpr char kOldVersion[] = SAMPLE_VERSION;

class RollbackReportSetupTest : public win32::test::MachineTest {
 protected:
  // Runs setup.exe with |arguments| and, when |faults| is not empty, the
  // platform faults it names; its exit code, or -1 when it did not end in
  // time. What it added to the log is then in log_.
  int Run(std::u16string_view arguments, const char* faults = "") {
    const std::string log_before = Log();
    const int exit_code = test::RunWithFaults(
        u"\"" + win32::ToWindowsPath(SETUP_EXE_PATH) +
            u"\" --verbose-logging " + std::u16string(arguments),
        faults);
    log_ = Log().substr(std::min(log_before.size(), Log().size()));
    return exit_code;
  }

  // The set-up's whole log (that of the level the test runs at).
  static std::string Log() {
    std::string text;
    base::ReadFileToString(GetLogFilePath(InitialPreferences()), &text);
    return text;
  }

  bool Logged(std::string_view text) const {
    return log_.find(text) != std::string::npos;
  }

  std::string log_;
};

// A failed update whose rollback cannot write back the uninstall entry's
// install location, which the update had written with the data it already
// held: nothing differs from before, and the log says the rollback is
// complete.
TEST_F(RollbackReportSetupTest, UndoThatFindsTheOldDataInPlaceIsComplete) {
  ScopedInstallDetails details(/*system_level=*/false);
  ASSERT_EQ(Run(test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH)), 0);
  ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
  const FilePath target = GetDefaultInstallDirectory(false);
  const test::SnapshotScope scope{
      {target},
      {{win32::HKEY_CURRENT_USER, GetProductStateKeyPath(),
        win32::KEY_WOW64_32KEY},
       {win32::HKEY_CURRENT_USER, GetUninstallKeyPath(),
        win32::KEY_WOW64_32KEY}}};
  // The run's own records of how it went (its result, its metrics) are not
  // what a rollback undoes.
  const auto snapshot = [&] {
    std::vector<std::string> lines = test::TakeSnapshot(scope);
    std::erase_if(lines, [](const std::string& line) {
      return line.find("|Installer") != std::string::npos ||
             line.find("\\SetupMetrics") != std::string::npos;
    });
    return lines;
  };
  const std::vector<std::string> before = snapshot();

  EXPECT_EQ(Run(test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH),
                "RegSetValueExW:5:1:Software\\QUISK "
                "Browser\\DowngradeCleanupCommand;"
                "RegSetValueExW:1450:2:Quisk QUISK Browser\\InstallLocation"),
            7);
  // The undo of the install location did fail.
  EXPECT_TRUE(Logged("Rollback could not put back InstallLocation")) << log_;
  EXPECT_TRUE(Logged("Rollback complete.")) << log_;
  EXPECT_FALSE(Logged("Rollback incomplete")) << log_;
  EXPECT_EQ(test::SnapshotDifference(snapshot(), before), "");
  EXPECT_EQ(test::ProductStateValue(win32::HKEY_CURRENT_USER, u"pv"),
            kOldVersion);
}

class FirewallRulesSetupTest : public RollbackReportSetupTest {
 protected:
  // The stored rules named as the browser's, whatever their program.
  static int BrowserRuleCount() {
    int count = 0;
    for (base::win::RegistryValueIterator value(win32::HKEY_LOCAL_MACHINE,
                                                kFirewallRulesKey);
         value.Valid(); ++value) {
      const std::u16string_view data(
          reinterpret_cast<const char16_t*>(value.Value()),
          value.ValueSize() / sizeof(char16_t));
      if (data.find(u"|Name=QUISK Browser (mDNS-In)|") !=
          std::u16string_view::npos) {
        ++count;
      }
    }
    return count;
  }

  static std::vector<std::string> Rules() {
    return test::TakeSnapshot(
        {{}, {{win32::HKEY_LOCAL_MACHINE, kFirewallRulesKey}}});
  }

  win32::test::ScopedTokenSettings elevated_{
      win32::test::AdministratorSettings(true)};
  ScopedInstallDetails details_{/*system_level=*/true};
};

// A fault on the first registry write under the services' key of a
// machine-wide update (where the firewall keeps its rules) leaves the
// browser one rule, whether the update goes through or is rolled back, and
// a rollback puts the rule store back as it was.
TEST_F(FirewallRulesSetupTest, OneRuleOfTheBrowsersNameAfterAnyRun) {
  ASSERT_EQ(
      Run(u"--system-level " + test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH)),
      0);
  ASSERT_EQ(BrowserRuleCount(), 1);
  const std::vector<std::string> rules = Rules();

  EXPECT_EQ(Run(u"--system-level " +
                    test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH),
                "RegSetValueExW:5:1:Software\\QUISK "
                "Browser\\DowngradeCleanupCommand;"
                "RegSetValueExW:1450:1:CurrentControlSet\\Services"),
            7);
  EXPECT_TRUE(Logged("Rollback complete.")) << log_;
  EXPECT_EQ(test::SnapshotDifference(Rules(), rules), "");

  EXPECT_EQ(Run(u"--system-level " +
                    test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH),
                "RegSetValueExW:1450:1:CurrentControlSet\\Services"),
            0);
  EXPECT_EQ(BrowserRuleCount(), 1);
}

// The firewall's calls are named in WIN32_FAULTS like any other: a
// machine-wide install whose rule cannot be added goes on without it.
TEST_F(FirewallRulesSetupTest, FirewallCallFailedFromOutside) {
  EXPECT_EQ(
      Run(u"--system-level " + test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH),
          "INetFwRules::Add:5:1:QUISK Browser"),
      0);
  EXPECT_TRUE(Logged("Failed creating a firewall rules")) << log_;
  EXPECT_EQ(BrowserRuleCount(), 0);
}

}  // namespace
}  // namespace installer
