/*
 * Exercises the installer utility functions on the test machine that the MachineTest fixture
 * provides, which covers registry, files, token and environment. Most tests set process install
 * details with ScopedInstallDetails, which decides whether the utilities use the user or the
 * machine registry root, and then read values straight back from the registry through the 32-bit
 * view. The elevation tests put a limited token in scope, answer the elevation prompt through an
 * environment variable or launch a copied child program. The logging test collects error lines in
 * a function-static buffer and resets logging before and after the call.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/localized_strings.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/shell32/shell_execute.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// Derives from the machine fixture, and the token_ member gives each test an elevated
// administrator token; the elevation tests below put a limited token in scope over it.
class InstallUtilTest : public win32::test::MachineTest {
 protected:
  // Machine-level keys need an elevated token.
  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};

  // The browser's paths, answered afresh for this test's machine.
  static void UseBrowserPaths() {
    // Provider registration persists across tests in the process, so the static flag limits it to
    // one call, while the override below is repeated for every test.
    static bool registered = false;
    if (!registered) {
      lumora::RegisterBrowserPathProvider();
      registered = true;
    }
    // An override drops the path service's answers from earlier machines.
    ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
        5002, base::FilePath(u"C:\\unused"), true, false));
  }
};

std::u16string ReadString(win32::HKEY root, const std::u16string& path,
                          const char16_t* name) {
  base::win::RegistryKey key(root, path.c_str(),
                             win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  std::u16string value;
  if (key.ReadValue(name, &value) != win32::ERROR_SUCCESS) return u"<none>";
  return value;
}

// Widens the DWORD to int64_t, so -1 can mean absent or unreadable without colliding with any
// stored DWORD, which is at most 4294967295.
int64_t ReadDword(win32::HKEY root, const std::u16string& path,
                  const char16_t* name) {
  base::win::RegistryKey key(root, path.c_str(),
                             win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  win32::DWORD value = 0;
  if (key.ReadValueDW(name, &value) != win32::ERROR_SUCCESS) return -1;
  return value;
}

// Status numbers are cast straight into InstallStatus; the table pins six of them to exit code 0,
// while every other listed status, including -1 and 258, comes back unchanged as the exit code.
TEST_F(InstallUtilTest, ReturnCodeIsZeroOnlyForSuccessStatuses) {
  struct Case {
    int status;
    int exit_code;
  } cases[] = {{0, 0},   {1, 0},   {2, 0},   {30, 0},  {58, 0},
               {59, 0},  {3, 3},   {7, 7},   {29, 29}, {31, 31},
               {57, 57}, {60, 60}, {79, 79}, {-1, -1}, {258, 258}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.exit_code, InstallUtil::GetInstallReturnCode(
                               static_cast<InstallStatus>(c.status)))
        << c.status;
  }
}

// Runs the same checks against the user root and then the machine root; the values are written
// through work items added to the list and are read only after list.Do() succeeds.
TEST_F(InstallUtilTest, InstallerResultValuesAtBothLevels) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level);
    const win32::HKEY root =
        system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
    const std::u16string path = u"Software\\QuiskResultTest";
    const std::u16string launch = u"\"C:\\b\\lumora.exe\" --first-run";
    {
      WorkItemList list;
      // With message id 1600 and a launch command, the reads below expect InstallerResult 0,
      // InstallerError 30, the localized string for that id and the launch command verbatim.
      InstallUtil::WriteInstallerResult(system_level, path, kInUseUpdated,
                                        1600, &launch, &list);
      ASSERT_TRUE(list.Do());
    }
    EXPECT_EQ(0, ReadDword(root, path, u"InstallerResult"));
    EXPECT_EQ(30, ReadDword(root, path, u"InstallerError"));
    EXPECT_EQ(GetLocalizedString(1600),
              ReadString(root, path, u"InstallerResultUIString"));
    EXPECT_EQ(launch, ReadString(root, path, u"InstallerSuccessLaunchCmdLine"));

    // No message and an empty launch command leave the older values.
    const std::u16string empty;
    // Tries an empty command and then a null pointer, each with message id 0; both must keep the
    // UI string and launch command from the first call while InstallerResult and InstallerError
    // are overwritten.
    for (const std::u16string* command :
         {&empty, (const std::u16string*)nullptr}) {
      WorkItemList list;
      InstallUtil::WriteInstallerResult(system_level, path,
                                        kSetupSingletonAcquisitionFailed, 0,
                                        command, &list);
      ASSERT_TRUE(list.Do());
      EXPECT_EQ(1, ReadDword(root, path, u"InstallerResult"));
      EXPECT_EQ(60, ReadDword(root, path, u"InstallerError"));
      EXPECT_EQ(GetLocalizedString(1600),
                ReadString(root, path, u"InstallerResultUIString"));
      EXPECT_EQ(launch,
                ReadString(root, path, u"InstallerSuccessLaunchCmdLine"));
    }
    {
      // A different failing status changes only the error number, from 60 to 57, and
      // InstallerResult stays 1.
      WorkItemList list;
      InstallUtil::WriteInstallerResult(system_level, path,
                                        kBrowserArchiveUnpackFailed, 0,
                                        nullptr, &list);
      ASSERT_TRUE(list.Do());
      EXPECT_EQ(1, ReadDword(root, path, u"InstallerResult"));
      EXPECT_EQ(57, ReadDword(root, path, u"InstallerError"));
    }
  }
}

// Packing trace: the group 12345678 is reversed whole to 87654321, ABCD to DCBA and EF01 to 10FE,
// then each byte pair in the last two groups is swapped, 2345 to 3254 and 6789ABCDEF01 to
// 7698BADCFE10; letter case is kept, as the lower-case case shows.
TEST_F(InstallUtilTest, MsiPackedGuid) {
  struct Case {
    const char16_t* input;
    const char16_t* packed;
  } cases[] = {
      {u"12345678-ABCD-EF01-2345-6789ABCDEF01",
       u"87654321DCBA10FE32547698BADCFE10"},
      {u"00000000-0000-0000-0000-000000000000",
       u"00000000000000000000000000000000"},
      {u"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
       u"4d3c2b1a6f5e817092a3b4c5d6e7f809"},
      // Not the 8-4-4-4-12 form of hex digits: no packed form.
      {u"{12345678-ABCD-EF01-2345-6789ABCDEF01}", u""},
      {u"12345678ABCDEF0123456789ABCDEF01", u""},
      {u"12345678-ABCD-EF01-2345-6789ABCDEF0", u""},
      {u"12345678-ABCD-EF01-2345-6789ABCDEF0G", u""},
      {u"1234567-8ABCD-EF01-2345-6789ABCDEF01", u""},
      {u"", u""},
  };
  // Every malformed input, whether it has braces, lacks dashes, has a short last group, a non-hex
  // G, a misplaced dash or is empty, must give an empty result, never a partial one.
  for (const Case& c : cases) {
    EXPECT_EQ(c.packed, InstallUtil::GetMsiProductPackedGuid(c.input))
        << base::WideToUTF8(c.input);
  }
}

// The program path contains blanks and is passed apart from the argument string; it must stay one
// program, and the arguments must parse only into the two switches with no loose arguments.
TEST_F(InstallUtilTest, UninstallCommandKeepsAProgramWithBlanksWhole) {
  const base::CommandLine command = InstallUtil::MakeUninstallCommand(
      u"C:\\Program Files\\Quisk\\Application\\1.2.3.4\\Installer\\setup.exe",
      u"--uninstall --system-level");
  EXPECT_EQ(u"C:\\Program Files\\Quisk\\Application\\1.2.3.4\\Installer\\"
            u"setup.exe",
            command.GetProgram().value());
  EXPECT_TRUE(command.HasSwitch("uninstall"));
  EXPECT_TRUE(command.HasSwitch("system-level"));
  EXPECT_TRUE(command.GetArgs().empty());
}

// Repeats for each level with matching install details and writes straight into the product state
// key of that level's root, so each getter is shown to read from that root.
TEST_F(InstallUtilTest, ProductStateValuesFollowTheProcessLevel) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level);
    ScopedInstallDetails details(system_level);
    const win32::HKEY root =
        system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
    base::win::RegistryKey key(root, GetProductStateKeyPath().c_str(),
                               win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());

    std::u16string text;
    // Before any value is written, the brand getter reports failure and no downgrade version
    // exists.
    EXPECT_FALSE(InstallUtil::GetClientStateBrand(&text));
    EXPECT_FALSE(InstallUtil::GetDowngradeVersion().has_value());

    // The language differs per level, so on the machine pass a read from the user root would
    // return de instead of fr.
    key.WriteValue(u"lang", system_level ? u"fr" : u"de");
    key.WriteValue(u"brand", u"QUSK");
    ASSERT_TRUE(InstallUtil::GetClientStateLanguage(&text));
    EXPECT_EQ(system_level ? u"fr" : u"de", text);
    ASSERT_TRUE(InstallUtil::GetClientStateBrand(&text));
    EXPECT_EQ(u"QUSK", text);

    // Empty text, non-numeric text and an empty component all fail to parse, so each leaves
    // GetDowngradeVersion empty instead of returning a partial version.
    for (const char16_t* bad : {u"", u"not a version", u"1..2"}) {
      key.WriteValue(u"DowngradeVersion", bad);
      EXPECT_FALSE(InstallUtil::GetDowngradeVersion().has_value());
    }
    // A well-formed value parses, and GetString gives back the same dotted text.
    key.WriteValue(u"DowngradeVersion", u"98.0.1.2");
    ASSERT_TRUE(InstallUtil::GetDowngradeVersion().has_value());
    EXPECT_EQ("98.0.1.2", InstallUtil::GetDowngradeVersion()->GetString());
  }
}

// Even with per-user install details the flag goes to the machine root only; clearing it writes 0
// instead of deleting the value, since the read gives 0 and not -1.
TEST_F(InstallUtilTest, EulaAcceptedIsWrittenAtMachineLevel) {
  ScopedInstallDetails details(/*system_level=*/false);
  ASSERT_TRUE(InstallUtil::SetEulaAccepted(true));
  EXPECT_EQ(1, ReadDword(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(),
                         u"eulaaccepted"));
  EXPECT_EQ(-1, ReadDword(win32::HKEY_CURRENT_USER, GetProductStateKeyPath(),
                          u"eulaaccepted"));
  ASSERT_TRUE(InstallUtil::SetEulaAccepted(false));
  EXPECT_EQ(0, ReadDword(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(),
                         u"eulaaccepted"));
}

// With neither policy value written the token is empty, and a value under the second path alone is
// returned.
TEST_F(InstallUtilTest, EnrollmentTokenPrefersTheCompanyPolicy) {
  ScopedInstallDetails details;
  EXPECT_EQ(u"", InstallUtil::GetCloudManagementEnrollmentToken());
  const auto paths =
      InstallUtil::GetCloudManagementEnrollmentTokenRegistryPaths();
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ(u"SOFTWARE\\Policies\\Quisk\\CloudManagement", paths[0].first);
  EXPECT_EQ(u"EnrollmentToken", paths[0].second);
  EXPECT_EQ(u"SOFTWARE\\Policies\\Quisk\\QUISK Browser", paths[1].first);
  EXPECT_EQ(u"CloudManagementEnrollmentToken", paths[1].second);

  base::win::RegistryKey browser(win32::HKEY_LOCAL_MACHINE,
                                 paths[1].first.c_str(), win32::KEY_SET_VALUE);
  browser.WriteValue(paths[1].second.c_str(), u"browser-token");
  EXPECT_EQ(u"browser-token", InstallUtil::GetCloudManagementEnrollmentToken());
  base::win::RegistryKey company(win32::HKEY_LOCAL_MACHINE,
                                 paths[0].first.c_str(), win32::KEY_SET_VALUE);
  company.WriteValue(paths[0].second.c_str(), u"company-token");
  // Once both paths hold a value, the first path's value takes precedence.
  EXPECT_EQ(u"company-token", InstallUtil::GetCloudManagementEnrollmentToken());
}

TEST_F(InstallUtilTest, DmTokenKeyViewFollowsTheLocation) {
  ScopedInstallDetails details;
  EXPECT_EQ(u"SOFTWARE\\Quisk\\Enrollment",
            InstallUtil::GetCloudManagementDmTokenLocation(false).first);
  EXPECT_EQ(u"SOFTWARE\\Quisk\\QUISK Browser\\Enrollment",
            InstallUtil::GetCloudManagementDmTokenLocation(true).first);
  for (bool browser_location : {false, true}) {
    SCOPED_TRACE(browser_location);
    // With true as the first argument no valid key comes back; with false the key is opened for
    // writing and the value name is dmtoken.
    EXPECT_FALSE(InstallUtil::OpenDmTokenRegistryKey(true, browser_location)
                     .first.Valid());
    auto [key, name] =
        InstallUtil::OpenDmTokenRegistryKey(false, browser_location);
    ASSERT_TRUE(key.Valid());
    EXPECT_EQ(u"dmtoken", name);
    key.WriteValue(name.c_str(), u"t");
    // The read must use the writer's view, 64-bit for the browser location and 32-bit otherwise,
    // so HasValue failing would mean the write landed in the other view.
    const win32::REGSAM view =
        browser_location ? win32::KEY_WOW64_64KEY : win32::KEY_WOW64_32KEY;
    base::win::RegistryKey read(
        win32::HKEY_LOCAL_MACHINE,
        InstallUtil::GetCloudManagementDmTokenLocation(browser_location)
            .first.c_str(),
        win32::KEY_QUERY_VALUE | view);
    EXPECT_TRUE(read.HasValue(u"dmtoken"));
  }
}

TEST_F(InstallUtilTest, AppendsModeAndChannelSwitches) {
  ScopedInstallDetails details;
  base::CommandLine plain(base::FilePath(u"C:\\setup.exe"));
  InstallUtil::AppendModeAndChannelSwitches(&plain);
  // The one install mode has no switch, and the channel is not overridden.
  EXPECT_TRUE(plain.GetSwitches().empty());
}

// The prompt answer comes from the variable set here; a declined prompt must fail without touching
// exit_code, which keeps its 1234 marker.
TEST_F(InstallUtilTest, DeclinedElevationStoresNoExitCode) {
  win32::test::ScopedTokenSettings limited(
      win32::test::AdministratorSettings(/*elevated=*/false));
  setenv(win32::kElevationPromptAnswerVariable, "no", 1);
  win32::DWORD exit_code = 1234;
  const base::CommandLine command = base::CommandLine::FromString(
      u"\"C:\\Program Files\\x\\setup.exe\" --flag arg");
  EXPECT_FALSE(InstallUtil::ExecuteExeAsAdmin(command, &exit_code));
  EXPECT_EQ(1234u, exit_code);
  // Unset so the answer does not carry into later tests in the process.
  unsetenv(win32::kElevationPromptAnswerVariable);
}

TEST_F(InstallUtilTest, ElevatedLaunchPassesOnlyTheParameters) {
  win32::test::ScopedTokenSettings limited(
      win32::test::AdministratorSettings(/*elevated=*/false));
  // A program whose path holds blanks, so the command line quotes it.
  const std::u16string program = u"C:\\Program Files\\Quisk Test\\child.exe";
  // Copies the child binary to the host path the machine maps the program path to, after creating
  // the directories with blanks in their names.
  std::string host;
  ASSERT_TRUE(win32::ToHostPath(program, &host));
  std::filesystem::create_directories(
      std::filesystem::path(host).parent_path());
  std::filesystem::copy_file(INSTALLER_UTIL_PROCESS_CHILD_PATH, host);
  // The output file is named to the child through this variable, and its bytes are read back below
  // as UTF-16, two bytes per character.
  const std::string output = machine_root() + "/child_output";
  win32::SetEnvironmentVariableW(u"QUISK_TEST_OUTPUT",
                                 base::UTF8ToUTF16(output).c_str());

  win32::DWORD exit_code = 1234;
  const base::CommandLine cmdline = base::CommandLine::FromString(
      u"\"" + program + u"\" cmdline \"two words\"");
  ASSERT_TRUE(InstallUtil::ExecuteExeAsAdmin(cmdline, &exit_code));
  EXPECT_EQ(0u, exit_code);
  std::ifstream in(output, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  // Halving the byte count drops any odd trailing byte.
  const std::u16string seen(reinterpret_cast<const char16_t*>(text.data()),
                            text.size() / 2);
  // The program appears once, in front; the parameters follow it.
  EXPECT_EQ(0u, seen.find(u"\"" + program + u"\""));
  // Searching from index 2 skips the leading quote and the program's first character, so a hit
  // would mean the program path was repeated inside the parameters.
  EXPECT_EQ(std::u16string::npos, seen.find(program, 2));
  EXPECT_NE(std::u16string::npos, seen.find(u" cmdline \"two words\""));

  // The child's exit code is passed back, and a null exit_code pointer is accepted while the
  // launch still reports success.
  EXPECT_TRUE(InstallUtil::ExecuteExeAsAdmin(
      base::CommandLine::FromString(u"\"" + program + u"\" exit 7"),
      &exit_code));
  EXPECT_EQ(7u, exit_code);
  EXPECT_TRUE(InstallUtil::ExecuteExeAsAdmin(
      base::CommandLine::FromString(u"\"" + program + u"\" exit 3"), nullptr));
  // Clearing the variable with a null value keeps the output path out of later tests.
  win32::SetEnvironmentVariableW(u"QUISK_TEST_OUTPUT", nullptr);
}

TEST_F(InstallUtilTest, SentinelsAndAutoLaunchValueLiveInTheUserData) {
  ScopedInstallDetails details;
  // Paths are reset before DIR_USER_DATA is asked for, otherwise the answer could come from an
  // earlier test's machine.
  ASSERT_NO_FATAL_FAILURE(UseBrowserPaths());
  base::FilePath user_data;
  ASSERT_TRUE(base::PathService::Get(lumora::DIR_USER_DATA, &user_data));
  EXPECT_FALSE(InstallUtil::IsFirstRunSentinelPresent());
  // An empty file named First Run in user data is all the sentinel check needs.
  ASSERT_TRUE(base::WriteFile(user_data.Append(u"First Run"), ""));
  EXPECT_TRUE(InstallUtil::IsFirstRunSentinelPresent());
  base::FilePath eula;
  ASSERT_TRUE(InstallUtil::GetEulaSentinelFilePath(&eula));
  EXPECT_EQ(user_data.Append(u"EULA Accepted").value(), eula.value());

  const std::u16string name = GetAutoLaunchValueName();
  // 23 is the length of the fixed prefix and 32 the number of hex digits after it; the loop
  // rejects lower-case letters.
  ASSERT_EQ(23u + 32u, name.size());
  EXPECT_EQ(0u, name.find(u"HexaroLumoraAutoLaunch_"));
  for (char16_t c : name.substr(23)) {
    EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
  }
  const std::u16string run_key =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Plants a value of that name in the current user's Run key so RemoveAutoLaunchValue has
  // something to delete.
  base::win::RegistryKey(win32::HKEY_CURRENT_USER, run_key.c_str(),
                         win32::KEY_SET_VALUE)
      .WriteValue(name.c_str(), u"lumora.exe");
  RemoveAutoLaunchValue();
  EXPECT_FALSE(base::win::RegistryKey(win32::HKEY_CURRENT_USER, run_key.c_str(),
                                      win32::KEY_QUERY_VALUE)
                   .HasValue(name.c_str()));
}

// Removing the auto-launch value asks for the name without making the user
// data directory: an uninstall would leave it behind. The name is the same
// whether or not the directory exists.
TEST_F(InstallUtilTest, AutoLaunchValueNameMakesNoUserData) {
  ScopedInstallDetails details;
  ASSERT_NO_FATAL_FAILURE(UseBrowserPaths());
  base::FilePath user_data;
  // The lookup key gives the path, and the test asserts it does not exist yet, so any creation
  // during removal shows up below.
  ASSERT_TRUE(base::PathService::Get(lumora::DIR_USER_DATA_LOOKUP, &user_data));
  ASSERT_FALSE(base::PathExists(user_data));
  const std::u16string name = GetAutoLaunchValueName();
  RemoveAutoLaunchValue();
  EXPECT_FALSE(base::PathExists(user_data));
  // The parent must not have been made either.
  EXPECT_FALSE(base::PathExists(user_data.DirName()));
  ASSERT_TRUE(base::CreateDirectory(user_data));
  // The name computed while the directory was absent must match the one computed after it exists.
  EXPECT_EQ(GetAutoLaunchValueName(), name);
}

// With machine-level details the install is not per-user; the CLSID key path is checked only for
// its prefix and its closing brace.
TEST_F(InstallUtilTest, SystemChecksAndNames) {
  ScopedInstallDetails details(/*system_level=*/true);
  EXPECT_TRUE(InstallUtil::IsOsSupported());
  EXPECT_FALSE(InstallUtil::IsPerUserInstall());
  EXPECT_EQ(GetLocalizedString(2912), InstallUtil::GetLocalizedProductName());
  EXPECT_EQ(GetLocalizedString(1600),
            InstallUtil::GetLocalizedShortProductName());
  const std::u16string clsid_key = InstallUtil::GetClsidKeyPath();
  EXPECT_EQ(0u, clsid_key.find(u"Software\\Classes\\CLSID\\{"));
  EXPECT_EQ(u'}', clsid_key.back());
}

// Whether the process token has the privilege with LUID |low| enabled.
bool PrivilegeEnabled(win32::DWORD low) {
  win32::HANDLE token = nullptr;
  EXPECT_TRUE(win32::OpenProcessToken(win32::GetCurrentProcess(),
                                      win32::TOKEN_QUERY, &token));
  // The buffer is 8-aligned so it can be read as TOKEN_PRIVILEGES, and it must hold the token's
  // whole privilege list or the query fails.
  alignas(8) win32::BYTE buffer[1024];
  win32::DWORD size = 0;
  EXPECT_TRUE(win32::GetTokenInformation(token, win32::TokenPrivileges, buffer,
                                         sizeof(buffer), &size));
  win32::CloseHandle(token);
  const auto* privileges =
      reinterpret_cast<const win32::TOKEN_PRIVILEGES*>(buffer);
  for (win32::DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    // Compares only the low part of each LUID, so callers pass just that number.
    if (privileges->Privileges[i].Luid.LowPart == low) {
      return privileges->Privileges[i].Attributes & win32::SE_PRIVILEGE_ENABLED;
    }
  }
  // A privilege missing from the token counts as not enabled.
  return false;
}

// The privilege must start disabled so the scope's effect is visible, be enabled only inside the
// scope and be disabled again after the destructor; a name the system does not know leaves
// is_enabled false.
TEST_F(InstallUtilTest, ScopedTokenPrivilegeRestoresThePreviousState) {
  constexpr win32::DWORD kShutdown = 19;
  ASSERT_FALSE(PrivilegeEnabled(kShutdown));
  {
    ScopedTokenPrivilege privilege(u"SeShutdownPrivilege");
    EXPECT_TRUE(privilege.is_enabled());
    EXPECT_TRUE(PrivilegeEnabled(kShutdown));
  }
  EXPECT_FALSE(PrivilegeEnabled(kShutdown));

  ScopedTokenPrivilege unknown(u"SeNoSuchPrivilege");
  EXPECT_FALSE(unknown.is_enabled());
}

// A function-local static, so the plain-function log handler, which takes no context, can append
// to it.
std::vector<std::string>& CapturedErrors() {
  static std::vector<std::string> lines;
  return lines;
}

// Keeps only error-severity messages, cut at message_start to drop the log prefix; returning true
// tells logging the message was handled.
bool CaptureErrors(int severity, const char*, int, size_t message_start,
                   const std::string& line) {
  if (severity == logging::LOGGING_ERROR) {
    CapturedErrors().push_back(line.substr(message_start));
  }
  return true;
}

TEST_F(InstallUtilTest, MissingActiveSetupCommandIsLogged) {
  ScopedInstallDetails details;
  // Logging is reset before the handler is installed and again right after the call, so the
  // handler sees only this call's output and is not left installed for other tests.
  logging::ResetLoggingForTesting();
  CapturedErrors().clear();
  logging::SetLogMessageHandler(&CaptureErrors);
  // Nothing writes an Active Setup command for this test, so the single expected error names the
  // key that was read.
  InstallUtil::RunActiveSetupStubPath();
  logging::ResetLoggingForTesting();
  ASSERT_EQ(1u, CapturedErrors().size());
  EXPECT_EQ(base::UTF16ToUTF8(GetActiveSetupKeyPath()) + ", 2\n",
            CapturedErrors()[0]);
}

// Checks only the shape, eight ASCII digits, since the value depends on the clock.
TEST_F(InstallUtilTest, CurrentDateIsEightDigits) {
  const std::u16string date = InstallUtil::GetCurrentDate();
  ASSERT_EQ(8u, date.size());
  for (char16_t c : date) EXPECT_TRUE(c >= u'0' && c <= u'9');
}

}  // namespace
}  // namespace installer
