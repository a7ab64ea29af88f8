/*
 * Checks where the installer places and finds the browser on the test machine fixture. It covers
 * the default per-user and machine-level targets, the "program_files_dir" preference, and finding
 * an existing installation from its uninstall program or its version directory. It also covers the
 * environment fallback for base folders. Each test writes product state to the registry and
 * creates directories as it needs them, then compares the returned paths with the exact expected
 * spelling. EnvironmentFallback puts the path service and LOCALAPPDATA back as it found them, so
 * later tests see the machine unchanged.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

// Product path joined to a base folder; it ends in "Application", as GetDefaultInstallDirectory's
// result does.
constexpr char16_t kProductDir[] = u"\\Quisk\\QUISK Browser\\Application";

class InstallPathsTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // The flag is set for each test and cleared in TearDown, so no other test inherits it.
    win32::SetCurrentProcessElevatedForTesting(true);
    // A second drive for installations outside program files.
    std::filesystem::create_directories(machine_root() + "/drive_d");
  }
  void TearDown() override {
    win32::SetCurrentProcessElevatedForTesting(false);
  }

  static std::u16string Local() {
    // The per-user base folder, spelled as the test machine reports it for its user.
    return u"C:\\Users\\" + win32::machine::UserName() + u"\\AppData\\Local";
  }

  // Writes the product state of an installation at |system_level|.
  static void WriteState(bool system_level, const char16_t* version,
                         const char16_t* uninstall_string) {
    // The key holds the "pv" version and the uninstall values; the tests below show
    // GetInstalledDirectory finding an installation from them.
    base::win::RegistryKey key(system_level ? win32::HKEY_LOCAL_MACHINE
                                            : win32::HKEY_CURRENT_USER,
                               u"Software\\QUISK Browser",
                               win32::KEY_WOW64_32KEY | win32::KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(u"pv", version), 0);
    // A null |uninstall_string| writes only the version, which leaves the version-directory search
    // as the only way to find the installation.
    if (uninstall_string) {
      ASSERT_EQ(key.WriteValue(u"UninstallString", uninstall_string), 0);
      ASSERT_EQ(
          key.WriteValue(u"UninstallArguments", u"--uninstall --system-level"),
          0);
    }
  }

  static InitialPreferences Prefs(std::string_view json) {
    return InitialPreferences(json);
  }

  ScopedInstallDetails details_;
};

// With no installation and no preference, GetInstallPath must equal the default directory at
// either level.
TEST_F(InstallPathsTest, DefaultDirectories) {
  EXPECT_EQ(GetDefaultInstallDirectory(false).value(), Local() + kProductDir);
  EXPECT_EQ(GetDefaultInstallDirectory(true).value(),
            std::u16string(u"C:\\Program Files") + kProductDir);
  const InitialPreferences none = Prefs("{}");
  EXPECT_EQ(GetInstallPath(false, none), GetDefaultInstallDirectory(false));
  EXPECT_EQ(GetInstallPath(true, none), GetDefaultInstallDirectory(true));
}

// The raw strings keep JSON escapes. For example, C:\\PROGRAM FILES (X86) parses to C:\PROGRAM
// FILES (X86), which matches a program-files folder regardless of case, and the result uses the
// machine's own spelling.
TEST_F(InstallPathsTest, ProgramFilesPreference) {
  const struct {
    const char* preference;
    bool system_level;
    std::u16string expected;
  } kCases[] = {
      // Another letter case: the machine's own spelling is used.
      {R"p(C:\\PROGRAM FILES (X86))p", true,
       std::u16string(u"C:\\Program Files (x86)") + kProductDir},
      {R"p(c:\\program files)p", true,
       std::u16string(u"C:\\Program Files") + kProductDir},
      // Any other folder is ignored.
      {R"p(C:\\Program Files (x86)\\Sub)p", true,
       std::u16string(u"C:\\Program Files") + kProductDir},
      {R"p(C:\\Windows)p", true,
       std::u16string(u"C:\\Program Files") + kProductDir},
      {R"p(C:\\Program Files\\..\\Windows)p", true,
       std::u16string(u"C:\\Program Files") + kProductDir},
      {"", true, std::u16string(u"C:\\Program Files") + kProductDir},
      // A per-user install never reads it.
      {R"p(C:\\Program Files (x86))p", false, Local() + kProductDir},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.preference);
    // Wraps the case's text as the "program_files_dir" value under "distribution".
    const InitialPreferences prefs =
        Prefs(std::string(R"({"distribution": {"program_files_dir": ")") +
              c.preference + "\"}}");
    EXPECT_EQ(GetInstallPath(c.system_level, prefs).value(), c.expected);
  }
}

// An existing installation outside program files wins over a preference that names a valid
// program-files folder.
TEST_F(InstallPathsTest, InstalledDirectoryFromTheUninstallCommand) {
  // An installation on another drive, not below program files.
  ASSERT_TRUE(base::CreateDirectory(
      base::FilePath(u"D:\\Apps\\Application\\153.0.1.2\\Installer")));
  // The uninstall program sits three components below "Application":
  // <dir>\<version>\Installer\setup.exe.
  WriteState(true, u"153.0.1.2",
             u"D:\\Apps\\Application\\153.0.1.2\\Installer\\setup.exe");
  EXPECT_EQ(GetInstalledDirectory(true).value(), u"D:\\Apps\\Application");
  const InitialPreferences prefs = Prefs(
      R"json({"distribution": {"program_files_dir": "C:\\Program Files (x86)"}})json");
  EXPECT_EQ(GetInstallPath(true, prefs).value(), u"D:\\Apps\\Application");
  // Nothing at the other level.
  EXPECT_TRUE(GetInstalledDirectory(false).empty());
}

// Only an absolute program without "..", whose "Application" directory exists and is not a drive
// root, yields a directory.
TEST_F(InstallPathsTest, UninstallProgramsThatGiveNoDirectory) {
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(u"D:\\Apps\\Application")));
  const struct {
    const char16_t* program;
    bool found;
  } kCases[] = {
      {u"D:\\Apps\\Application\\1.0\\Installer\\setup.exe", true},
      {u"Apps\\Application\\1.0\\Installer\\setup.exe", false},
      {u"D:\\Apps\\Other\\..\\Application\\1.0\\Installer\\setup.exe", false},
      {u"D:\\Apps\\Missing\\1.0\\Installer\\setup.exe", false},
      // Stripping three components reaches the root.
      {u"D:\\1.0\\Installer\\setup.exe", false},
      {u"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::WideToUTF8(c.program));
    EXPECT_EQ(
        GetInstalledDirectoryFromUninstallProgram(base::FilePath(c.program))
            .empty(),
        !c.found);
  }
  // A relative program in the registry leaves the default target.
  WriteState(false, u"1.0", u"Apps\\Application\\1.0\\Installer\\setup.exe");
  // A relative program in the registry yields no installed directory, so the target falls back to
  // the default.
  EXPECT_EQ(GetInstallPath(false, Prefs("{}")),
            GetDefaultInstallDirectory(false));
  // So does an installation without a valid version.
  WriteState(true, u"not a version",
             u"D:\\Apps\\Application\\1.0\\Installer\\setup.exe");
  // An unparsable "pv" yields no directory even though the uninstall program's directory exists.
  EXPECT_TRUE(GetInstalledDirectory(true).empty());
}

// Without uninstall values, the installed directory is the parent of a version directory found
// under a program-files folder. It stays empty until that directory exists.
TEST_F(InstallPathsTest, WithoutUninstallValuesTheVersionDirectoryDecides) {
  const base::FilePath version_dir(std::u16string(u"C:\\Program Files (x86)") +
                                   kProductDir + u"\\2.3.4.5");
  WriteState(true, u"2.3.4.5", nullptr);
  EXPECT_TRUE(GetInstalledDirectory(true).empty());
  ASSERT_TRUE(base::CreateDirectory(version_dir));
  EXPECT_EQ(FindInstalledVersionDirectory(true, base::Version("2.3.4.5")),
            version_dir);
  EXPECT_EQ(GetInstalledDirectory(true), version_dir.DirName());
  EXPECT_TRUE(
      FindInstalledVersionDirectory(false, base::Version("2.3.4.5")).empty());

  // The program-files folder is tried before the 32-bit one.
  const base::FilePath first(std::u16string(u"C:\\Program Files") +
                             kProductDir + u"\\2.3.4.5");
  ASSERT_TRUE(base::CreateDirectory(first));
  EXPECT_EQ(FindInstalledVersionDirectory(true, base::Version("2.3.4.5")),
            first);
}

TEST_F(InstallPathsTest, EnvironmentFallback) {
  std::unique_ptr<base::Environment> env = base::Environment::Create();
  // The path service answers a folder that does not exist.
  base::FilePath local;
  // Saves the real folder so it can be put back at the end.
  ASSERT_TRUE(base::PathService::Get(base::LOCAL_APP_DATA_DIR, &local));
  // Points the path service at a folder that does not exist, which forces the environment
  // fallback.
  ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
      base::LOCAL_APP_DATA_DIR, base::FilePath(u"C:\\Gone"), true, false));
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(u"C:\\Elsewhere")));

  // "C:\" plus 257 letters gives 260 characters, which is not shorter than MAX_PATH, so the value
  // is rejected.
  const std::string long_value = "C:\\" + std::string(257, 'a');
  const struct {
    std::string value;
    const char16_t* expected;
  } kCases[] = {
      {"C:\\Elsewhere", u"C:\\Elsewhere"},
      {"Elsewhere", u""},
      {"C:\\Elsewhere\\..\\Elsewhere", u""},
      {"C:\\Missing", u""},
      {long_value, u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    ASSERT_TRUE(env->SetVar("LOCALAPPDATA", c.value));
    EXPECT_EQ(GetEnvFolderFallback(base::LOCAL_APP_DATA_DIR).value(),
              c.expected);
  }
  // A key without a variable has no fallback.
  EXPECT_TRUE(GetEnvFolderFallback(base::COMMON_APP_DATA_DIR + 1000).empty());

  // No base folder at all: no default directory, rather than a relative one.
  ASSERT_TRUE(env->SetVar("LOCALAPPDATA", "C:\\Missing"));
  // When neither the path service nor the variable gives an existing folder, both results are
  // empty rather than relative.
  EXPECT_TRUE(GetDefaultInstallDirectory(false).empty());
  EXPECT_TRUE(GetInstallPath(false, Prefs("{}")).empty());

  // Leave the path service as it was for later tests in this process.
  ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
      base::LOCAL_APP_DATA_DIR, local, true, false));
  ASSERT_TRUE(env->SetVar("LOCALAPPDATA", base::WideToUTF8(local.value())));
}

}  // namespace
}  // namespace installer
