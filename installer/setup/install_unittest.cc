/*
 * Checks InstallOrUpdate called directly in this process on the fixture's test machine. Each test
 * sets the found and run states with InitStates, builds a source for a version through MakeSource
 * and installs it with a context from MakeContext. Child set-ups run the program at
 * INSTALLER_SETUP_CHILD_PATH and, with QUISK_SETUP_CHILD_DIR set, leave their command line in a
 * file named after their kind, which ChildCommandLine reads back. The returned status, copied
 * preferences, child command lines, the InstallerProgress value and the files after a rollback are
 * compared with expected values.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/install.h"
#include "installer/setup/install_context.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/types.h"

namespace installer {
namespace {

using base::FilePath;
using test::InstallOptions;

// The Windows form of a host path: the host's root is drive Z.
FilePath HostToWindows(const std::string& host_path) {
  // A host path "/tmp/a" becomes "Z:\tmp\a": the drive is prefixed and each slash is turned into a
  // backslash.
  std::u16string path = u"Z:" + base::UTF8ToWide(host_path);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return FilePath(path);
}

class InstallTest : public test::InstallFixture {
 protected:
  void SetUp() override {
    setup_path_ = HostToWindows(INSTALLER_SETUP_CHILD_PATH);
    write_setup_ = false;
    ASSERT_TRUE(base::CreateDirectory(children_));
    // Set before any install so every child learns where to write its command line; TearDown
    // passes null, which removes the variable.
    ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_SETUP_CHILD_DIR",
                                               children_.value().c_str()));
  }
  void TearDown() override {
    win32::SetEnvironmentVariableW(u"QUISK_SETUP_CHILD_DIR", nullptr);
  }

  int Install(const std::string& version,
              const FilePath& prefs_path = FilePath()) {
    MakeSource(version);
    return InstallOrUpdate(MakeContext(version), prefs_path, *prefs_);
  }

  // The command line a child of that kind ran with; none when none ran.
  std::optional<std::string> ChildCommandLine(const char16_t* kind) const {
    std::string text;
    if (!base::ReadFileToString(children_.Append(kind), &text))
      return std::nullopt;
    return text;
  }

  std::string Quoted(const FilePath& path) const {
    return "\"" + base::WideToUTF8(path.value()) + "\"";
  }

  std::optional<win32::DWORD> Progress() const {
    base::win::RegistryKey key;
    win32::DWORD value = 0;
    // Empty when either the state key or the value is missing, so an unwritten progress cannot be
    // mistaken for 0.
    if (key.Open(installer_state_->root_key(), GetProductStateKeyPath().c_str(),
                 win32::KEY_READ | win32::KEY_WOW64_32KEY) !=
            win32::ERROR_SUCCESS ||
        key.ReadValueDW(u"InstallerProgress", &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  const FilePath children_{u"C:\\children"};
};

TEST_F(InstallTest, FirstInstallCopiesPreferencesAndCreatesShortcuts) {
  InitStates({});
  const FilePath prefs(u"C:\\prefs\\initial.json");
  ASSERT_TRUE(base::CreateDirectory(prefs.DirName()));
  ASSERT_TRUE(base::WriteFile(prefs, "{\"distribution\": {}}"));

  EXPECT_EQ(Install("1.0.0.0", prefs), 0);

  std::string copied;
  ASSERT_TRUE(
      base::ReadFileToString(target_.Append(u"initial_preferences"), &copied));
  EXPECT_EQ(copied, "{\"distribution\": {}}");
  // The first install's child gets the prefs path, create-shortcuts=0 (kCreateAlways) and
  // install-level=0 for this user-level run.
  EXPECT_EQ(ChildCommandLine(u"create-shortcuts.txt"),
            Quoted(setup_path_) +
                " --verbose-logging --installerdata=\"C:\\prefs\\initial.json\""
                " --create-shortcuts=0 --install-level=0");
  EXPECT_TRUE(base::PathExists(target_.Append(u"lumora.exe")));
  // The last stage reached is the removal of old versions.
  EXPECT_EQ(Progress(), 83u);
}

// The status of each kind of run over an installed 2.0.0.0, and the
// shortcut operation its child gets.
struct StatusCase {
  const char* name;
  const char* next;
  bool running;
  bool allow_downgrade;
  int status;
  const char* shortcut_operation;  // Null: no child was started.
};

class InstallStatusTest : public InstallTest,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(InstallStatusTest, ClassifiesOutcome) {
  const StatusCase& c = GetParam();
  InitStates({.allow_downgrade = c.allow_downgrade});
  // The shortcut record of the first install is deleted, so a missing file afterwards means the
  // second run started no child.
  ASSERT_EQ(Install("2.0.0.0"), 0);
  ASSERT_TRUE(base::DeleteFile(children_.Append(u"create-shortcuts.txt")));
  InitStates(options_);

  win32::HANDLE running = win32::INVALID_HANDLE_VALUE;
  if (c.running) {
    // Sharing only reads keeps others from writing, renaming or deleting the executable while the
    // handle is open, which makes it look in use.
    running = win32::CreateFileW(target_.Append(u"lumora.exe").value().c_str(),
                                 win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                 nullptr, win32::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, win32::INVALID_HANDLE_VALUE);
  }
  const int status = Install(c.next);
  if (c.running) win32::CloseHandle(running);

  EXPECT_EQ(status, c.status);
  const std::optional<std::string> child =
      ChildCommandLine(u"create-shortcuts.txt");
  if (!c.shortcut_operation) {
    EXPECT_EQ(child, std::nullopt);
  } else {
    ASSERT_TRUE(child.has_value());
    EXPECT_NE(
        child->find(std::string("--create-shortcuts=") + c.shortcut_operation),
        std::string::npos)
        << *child;
  }
}

// Operation "2" is kReplaceExisting; a plain update gives 2 and one blocked by the running
// executable gives 30, an allowed downgrade gives 59 or 58 while running, and a refused downgrade
// fails with 7 before any child starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallStatusTest,
    ::testing::Values(
        StatusCase{"Update", "3.0.0.0", false, false, 2, "2"},
        StatusCase{"UpdateWhileRunning", "3.0.0.0", true, false, 30, "2"},
        StatusCase{"DowngradeAllowed", "1.0.0.0", false, true, 59, "2"},
        StatusCase{"DowngradeAllowedWhileRunning", "1.0.0.0", true, true, 58,
                   "2"},
        // The install road refuses this earlier; here the list has run and
        // the outcome cannot be classified.
        StatusCase{"DowngradeRefused", "1.0.0.0", false, false, 7, nullptr}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(InstallTest, RepairOfSameVersion) {
  InitStates({});
  ASSERT_EQ(Install("2.0.0.0"), 0);
  InitStates(options_);
  // Installing the installed version again is a repair, status 1.
  EXPECT_EQ(Install("2.0.0.0"), 1);
  // Only a repair that a user started recreates shortcuts that were
  // deleted on purpose.
  const std::string operation = InstallUtil::IsInteractiveUser() ? "0" : "2";
  const std::optional<std::string> child =
      ChildCommandLine(u"create-shortcuts.txt");
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(child->find("--create-shortcuts=" + operation), std::string::npos);
}

TEST_F(InstallTest, FailedListRollsBackAndReportsStatus) {
  // A failing item (the set-up to copy is missing): 31 when the same version
  // is pending behind a running browser, 7 otherwise.
  struct Case {
    // The marker is new_lumora.exe, written before the run; status 31 needs both the marker and
    // the installed version.
    const char* next;
    bool marker;
    int status;
  } cases[] = {
      {"2.0.0.0", true, 31}, {"3.0.0.0", true, 7}, {"2.0.0.0", false, 7}};
  InitStates({});
  ASSERT_EQ(Install("2.0.0.0"), 0);
  const FilePath real_setup = setup_path_;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.next) + (c.marker ? " marker" : ""));
    InitStates(options_);
    const FilePath marker = target_.Append(u"new_lumora.exe");
    if (c.marker) {
      ASSERT_TRUE(base::WriteFile(marker, "pending"));
    }
    // Only this install sees the missing set-up; the real path is restored before the next case
    // builds its context.
    setup_path_ = FilePath(u"C:\\missing\\setup.exe");
    EXPECT_EQ(Install(c.next), c.status);
    setup_path_ = real_setup;
    EXPECT_EQ(Progress(), 91u);
    // The previous version is back in place.
    std::string exe;
    ASSERT_TRUE(base::ReadFileToString(target_.Append(u"lumora.exe"), &exe));
    EXPECT_EQ(exe, "exe 2.0.0.0");
    EXPECT_EQ(base::PathExists(marker), c.marker);
    EXPECT_FALSE(base::PathExists(target_.AppendASCII(c.next)) &&
                 std::string(c.next) != "2.0.0.0");
    // Deleted so that each case starts without a marker unless it writes its own.
    base::DeleteFile(marker);
  }
}

TEST_F(InstallTest, DowngradeCleanupStatus) {
  struct Case {
    const char* version;
    bool revert;
    int status;
  } cases[] = {
      {"", false, 66}, {"1.0", false, 67}, {"", true, 68}, {"1.0", true, 69}};
  for (const Case& c : cases) {
    EXPECT_EQ(DowngradeCleanupStatus(base::Version(c.version), c.revert),
              c.status)
        << c.version << " " << c.revert;
  }
}

}  // namespace
}  // namespace installer
