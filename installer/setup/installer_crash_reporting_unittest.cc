/*
 * Tests the set-up's crash reporting on a machine prepared by the MachineTest base. The tests
 * cover the crash keys written for user- and machine-level runs and for versions and switches,
 * where dump directories land, the attachment list, and each answer of the crash-reporter client.
 * The fixture builds InstallerState objects from preference JSON and an optional uninstall switch,
 * runs as an elevated administrator and installs default process install details. MachineTempTest
 * makes the system temporary directory unavailable and writes the machine environment's TEMP,
 * which forces the registry fallback.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths_win.h"
#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "common/lumora_paths.h"
#include "components/crash_reporting/crash_reporting_client.h"
#include "deps/crashpad/annotation.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_crash_reporter_client.h"
#include "installer/setup/installer_crash_reporting.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/logging_installer.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/environment.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// Preferences that make MakeState build a machine-level state.
constexpr char kSystemPreferences[] =
    R"({"distribution":{"system_level":true}})";

std::string CrashKey(std::string_view name) {
  return base::debug::ReadCrashKeyValue(name).value_or("<none>");
}

class InstallerCrashReportingTest : public win32::test::MachineTest {
 protected:
  // Registers the path provider before any test asks the path service for the product's
  // directories.
  void SetUp() override { lumora::RegisterBrowserPathProvider(); }

  std::unique_ptr<InstallerState> MakeState(const char* preferences,
                                            bool uninstall = false) {
    base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
    // Without the switch the state is an install or update; with it, an uninstall.
    if (uninstall) command_line.AppendSwitch("uninstall");
    InstallationState installation;
    installation.Initialize();
    auto state = std::make_unique<InstallerState>();
    state->Initialize(command_line, InitialPreferences(preferences),
                      installation);
    return state;
  }

  // Every test in this fixture and its subclass runs with an elevated administrator token.
  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  // Held by pointer so a test can end this scope and install other details, as
  // CrashKeysDescribeTheRun does.
  std::unique_ptr<ScopedInstallDetails> details_ =
      std::make_unique<ScopedInstallDetails>();
};

TEST_F(InstallerCrashReportingTest, CrashKeysDescribeTheRun) {
  // An empty preference object and no switch give a user-level install-or-update run.
  SetInstallerCrashKeys(*MakeState("{}"));
  EXPECT_EQ("single-install-or-update", CrashKey("operation"));
  EXPECT_EQ("false", CrashKey("system-level"));
  EXPECT_EQ(base::WideToUTF8(GetProductStateKeyPath()), CrashKey("state-key"));
  // The set-up has no update texts, but the keys are there, empty.
  EXPECT_EQ("", CrashKey("ap"));
  EXPECT_EQ("", CrashKey("cohort-name"));

  auto details = std::make_unique<ProcessInstallDetails>(
      GetProcessInstallDetails()->mode());
  details->set_update_ap(u"x64-stable");
  details->set_update_cohort_name(u"1:2:");
  // The old scope ends before the new one begins, so the two never overlap.
  details_.reset();
  details_ = std::make_unique<ScopedInstallDetails>(std::move(details));
  // The second run changes every input at once: machine level, uninstall, and details that carry
  // update texts.
  SetInstallerCrashKeys(*MakeState(kSystemPreferences, /*uninstall=*/true));
  EXPECT_EQ("uninstall", CrashKey("operation"));
  EXPECT_EQ("true", CrashKey("system-level"));
  EXPECT_EQ("x64-stable", CrashKey("ap"));
  EXPECT_EQ("1:2:", CrashKey("cohort-name"));
}

TEST_F(InstallerCrashReportingTest, VersionAndSwitchKeys) {
  SetNewVersionCrashKey(base::Version("120.0.6099.71"));
  EXPECT_EQ("120.0.6099.71", CrashKey("current-version"));
  // Cut to the key's 32 bytes.
  SetNewVersionCrashKey(
      base::Version("1234567890.1234567890.1234567890.1234567890"));
  // Each group has 10 digits, so three groups and two dots fill exactly the key's 32 bytes and the
  // fourth group is dropped.
  EXPECT_EQ("1234567890.1234567890.1234567890", CrashKey("current-version"));
  SetNewVersionCrashKey(base::Version());
  // A cleared key may read back as empty or as absent; value_or makes both count as empty.
  EXPECT_EQ("", base::debug::ReadCrashKeyValue("current-version").value_or(""));

  base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
  command_line.AppendSwitch("system-level");
  command_line.AppendSwitchASCII("channel", "beta");
  SetSwitchCrashKeys(command_line);
  EXPECT_NE("<none>", CrashKey("num-switches"));
  // Switches are numbered from 1 in the order they were appended, so the first is --system-level.
  EXPECT_EQ("--system-level", CrashKey("switch-1"));
}

TEST_F(InstallerCrashReportingTest, UserLevelRunKeepsTheDefaultDumpDirectory) {
  std::unique_ptr<InstallerState> state = MakeState("{}");
  // Records every checked win32 call made while configuring, so the loop below can show that a
  // user-level run never reads the machine environment's TEMP.
  win32::fault::StartRecording();
  ConfigureInstallerCrashReporting(InitialPreferences("{}"), *state);
  for (const win32::fault::CheckedCall& call : win32::fault::StopRecording()) {
    EXPECT_EQ(std::u16string::npos, call.argument.find(u"Session Manager"))
        << call.call;
  }
  EXPECT_NE(nullptr, crashpad::AnnotationList::Get());
  crash_reporting::CrashReportingClient* client =
      crash_reporting::GetCrashReportingClient();
  ASSERT_NE(nullptr, client);
  // A user-level run leaves the dump-directory key to the path provider, whose answer lies under
  // the user data directory.
  EXPECT_FALSE(base::PathService::IsOverridden(lumora::DIR_CRASH_DUMPS));
  std::u16string dump_dir;
  ASSERT_TRUE(client->GetCrashDumpLocation(&dump_dir));
  base::FilePath user_data;
  ASSERT_TRUE(base::PathService::Get(lumora::DIR_USER_DATA, &user_data));
  EXPECT_EQ(user_data.Append(u"Crashpad").value(), dump_dir);
}

// A machine-level run on a machine whose Windows and program-files folders
// are not writable, with |temp| as the machine environment's TEMP (an
// expandable string).
class MachineTempTest : public InstallerCrashReportingTest {
 protected:
  void Configure(const std::u16string& temp) {
    // The size is in bytes and includes the terminating null. For MachineTemp that is (11 + 1) * 2
    // = 24.
    base::win::RegistryKey(
        win32::HKEY_LOCAL_MACHINE,
        u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
        win32::KEY_SET_VALUE)
        .WriteValue(u"TEMP", temp.c_str(),
                    static_cast<win32::DWORD>((temp.size() + 1) * 2),
                    win32::REG_EXPAND_SZ);
    // Denying these two paths makes the path service fail for SYSTEM_TEMP_DIR, as the assertion
    // below checks. The code under test must then fall back to the registry.
    win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED,
                         u"C:\\Windows\\SystemTemp");
    win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED,
                         u"C:\\Program Files");
    base::FilePath system_temp;
    ASSERT_FALSE(base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp));
    ConfigureInstallerCrashReporting(InitialPreferences(kSystemPreferences),
                                     *MakeState(kSystemPreferences));
  }
};

TEST_F(MachineTempTest, DumpsGoBelowTheExpandedTemp) {
  // The stored value is unexpanded. The expected path expands %USERPROFILE% separately, so the
  // test passes only if the code under test reads back the expanded form.
  Configure(u"%USERPROFILE%\\MachineTemp");
  char16_t profile[win32::MAX_PATH];
  ASSERT_NE(0u, win32::ExpandEnvironmentStringsW(u"%USERPROFILE%", profile,
                                                 win32::MAX_PATH));
  const base::FilePath expected =
      base::FilePath(profile).Append(u"MachineTemp").Append(u"Crashpad");
  // The override was made with creation requested, so the directory exists before any crash
  // happens.
  EXPECT_TRUE(base::DirectoryExists(expected));
  std::u16string dump_dir;
  ASSERT_TRUE(crash_reporting::GetCrashReportingClient()->GetCrashDumpLocation(
      &dump_dir));
  EXPECT_EQ(expected.value(), dump_dir);
}

TEST_F(MachineTempTest, RelativeTempIsNoDumpDirectory) {
  Configure(u"MachineTemp");
  // A relative TEMP stops the configuration before any override, so no directory appears relative
  // to the current one.
  EXPECT_FALSE(base::PathService::IsOverridden(lumora::DIR_CRASH_DUMPS));
  EXPECT_FALSE(base::DirectoryExists(base::FilePath(u"MachineTemp")));
}

TEST_F(InstallerCrashReportingTest, AttachmentsFollowTheLevel) {
  const InitialPreferences preferences("{}");
  for (const char* level : {"{}", kSystemPreferences}) {
    const std::vector<base::FilePath> attachments =
        GetInstallerCrashAttachments(preferences, *MakeState(level));
    // Three entries at both levels: in this setup the updater's log and history paths are known at
    // user and at system level.
    ASSERT_EQ(3u, attachments.size()) << level;
    EXPECT_EQ(GetLogFilePath(preferences), attachments[0]);
    // Only base names are compared; the directories come from the updater's path helpers.
    EXPECT_EQ(u"updater.log", attachments[1].BaseName().value());
    EXPECT_EQ(u"updater_history.jsonl", attachments[2].BaseName().value());
  }
}

TEST_F(InstallerCrashReportingTest, ClientAnswers) {
  InstallerCrashReporterClient client;

  std::u16string name, version, special = u"kept", channel = u"x";
  // A path with no file has no version resource, so the fallback version is used and special stays
  // "kept". Channel is still overwritten.
  client.GetProductNameAndVersion(u"C:\\no such file.exe", &name, &version,
                                  &special, &channel);
  EXPECT_EQ(u"QUISK Browser", name);
  EXPECT_EQ(u"0.0.0.0-devel", version);
  EXPECT_EQ(u"kept", special);
  EXPECT_EQ(u"", channel);

  std::unique_ptr<base::Environment> env = base::Environment::Create();
  env->UnSetVar("LUMORA_HEADLESS");
  EXPECT_FALSE(client.IsRunningHeadless());
  // A variable set to the empty string still counts as headless.
  env->SetVar("LUMORA_HEADLESS", "");
  EXPECT_TRUE(client.IsRunningHeadless());
  env->UnSetVar("LUMORA_HEADLESS");

  // Usage statistics sample: in unless recorded as anything but 1.
  EXPECT_TRUE(client.IsInUsageStatsSample());
  for (auto [value, in_sample] :
       {std::pair{1u, true}, std::pair{0u, false}, std::pair{2u, false}}) {
    // Written in the 32-bit view, the same view the client reads.
    base::win::RegistryKey(win32::HKEY_CURRENT_USER,
                           GetProductRegistryPath().c_str(),
                           win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
        .WriteValue(u"UsageStatsInSample", win32::DWORD{value});
    EXPECT_EQ(in_sample, client.IsInUsageStatsSample()) << value;
  }

  // Reporting policy: the machine's wins over the user's.
  bool enabled = true;
  // With no policy anywhere, the call returns false and leaves enabled untouched.
  EXPECT_FALSE(client.GetMetricsReportingPolicy(&enabled));
  EXPECT_TRUE(enabled);
  auto write_policy = [](win32::HKEY root, win32::DWORD value) {
    base::win::RegistryKey(root, u"SOFTWARE\\Policies\\Valdrine",
                           win32::KEY_SET_VALUE)
        .WriteValue(u"MetricsReportingEnabled", value);
  };
  write_policy(win32::HKEY_CURRENT_USER, 1);
  enabled = false;
  EXPECT_TRUE(client.GetMetricsReportingPolicy(&enabled));
  EXPECT_TRUE(enabled);
  // The machine's 0 now overrides the user's 1, which is still present.
  write_policy(win32::HKEY_LOCAL_MACHINE, 0);
  EXPECT_TRUE(client.GetMetricsReportingPolicy(&enabled));
  EXPECT_FALSE(enabled);

  // The constant answers, in table order.
  crash_reporting::CrashReportingClient& base_client = client;
  EXPECT_FALSE(base_client.ReportsForServiceProcess());
  EXPECT_EQ(u"", base_client.GetReporterLogFileName());
  EXPECT_TRUE(base_client.UsesOwnDumpDirectory());
  EXPECT_FALSE(base_client.IsBrowserProcess());
  EXPECT_FALSE(base_client.ReportingIsForced());
  EXPECT_EQ(u"", base_client.GetUploadUrlOverride());
  EXPECT_FALSE(base_client.IsRunningUnattendedTest());
  EXPECT_TRUE(base_client.CollectsAttachments());
}

}  // namespace
}  // namespace installer
