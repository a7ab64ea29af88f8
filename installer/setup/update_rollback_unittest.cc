// A failed update run by setup.exe itself, with the platform's fault
// injection: what its rollback puts back, what it keeps, and what the log's
// closing report says about it.
#include <stdlib.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/install_paths.h"
#include "installer/util/logging_installer.h"
#include "win32/advapi32/registry.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

std::u16string ArchiveSwitch(const char* host_path) {
  return u"--install-archive=\"" + win32::ToWindowsPath(host_path) + u"\"";
}

// Every file under |dir| but the set-up's metrics (each run adds its own):
// path to contents.
std::map<FilePath, std::string> Files(const FilePath& dir) {
  std::map<FilePath, std::string> files;
  base::FileEnumerator entries(dir, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES);
  for (FilePath path = entries.Next(); !path.empty(); path = entries.Next()) {
    if (path.DirName().BaseName().value() == u"SetupMetrics") continue;
    std::string contents;
    base::ReadFileToString(path, &contents);
    files[path] = contents;
  }
  return files;
}

class UpdateRollbackTest : public win32::test::MachineTest {
 protected:
  // Runs setup.exe with |arguments| and the platform faults |faults| names
  // (none when empty), on a fresh log; its exit code, or -1 when it did not
  // end in time.
  static int Run(std::u16string_view arguments, const char* faults = "") {
    base::DeleteFile(LogPath());
    const std::u16string text = u"\"" + win32::ToWindowsPath(SETUP_EXE_PATH) +
                                u"\" --verbose-logging " +
                                std::u16string(arguments);
    // The child's platform layer reads its faults from the host's
    // environment as it starts.
    if (*faults) setenv(win32::fault::kFaultsVariable, faults, 1);
    base::Process process = base::LaunchProcess(text, base::LaunchOptions());
    unsetenv(win32::fault::kFaultsVariable);
    return test::WaitForExitCode(process);
  }
  static int Update(const char* faults = "") {
    return Run(ArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH), faults);
  }

  static FilePath LogPath() {
    FilePath temp;
    EXPECT_TRUE(base::GetTempDir(&temp));
    return temp.Append(kInstallerLogFileName);
  }

  // The lines of the last run's log that hold |text|.
  static std::vector<std::string> LogLinesWith(std::string_view text) {
    std::string log;
    base::ReadFileToString(LogPath(), &log);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = log.substr(start, end - start);
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static std::string StateValue(const char16_t* name) {
    return test::ProductStateValue(win32::HKEY_CURRENT_USER, name);
  }

  // Installs the old version and waits for the browser that the install
  // starts to have come and gone (an update looks whether it runs).
  void InstallOldVersion() {
    ASSERT_EQ(Run(ArchiveSwitch(SAMPLE_ARCHIVE_PATH)), 0);
    ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
    ASSERT_EQ(StateValue(u"pv"), kOldVersion);
    old_files_ = Files(target_);
    ASSERT_TRUE(old_files_.count(target_.Append(u"lumora.exe")));
  }

  // A run without faults completes the update.
  void ExpectUpdateCompletes() {
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(StateValue(u"pv"), kNewVersion);
    EXPECT_FALSE(base::PathExists(temp_));
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kNewVersion);
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  const FilePath target_ = GetDefaultInstallDirectory(false);
  const FilePath temp_ = target_.DirName().Append(u"Temp");
  std::map<FilePath, std::string> old_files_;
};

// Every move back into the run's unpacked archive fails, after a registry
// write late in the update has failed. What the update moved out of the
// archive can be unpacked again, so the rollback deletes it where it is
// and puts the old executable and version back: a complete rollback each
// time, and nothing of the new version piles up in Temp run after run.
TEST_F(UpdateRollbackTest, UndoIntoTheUnpackFolderFailing) {
  InstallOldVersion();
  // The stand-in's move argument is "source, newline, target".
  const std::string faults =
      "RegSetValueExW:5:1:Software\\QUISK Browser\\pv;MoveFileExW:32::\n" +
      temp_.Append(u"source").AsUTF8Unsafe();
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(Update(faults.c_str()), 7);
    EXPECT_EQ(LogLinesWith("Rollback complete.").size(), 1u);
    EXPECT_EQ(LogLinesWith("Rollback incomplete").size(), 0u);
    EXPECT_EQ(LogLinesWith("Keeping ").size(), 0u);
    EXPECT_EQ(StateValue(u"pv"), kOldVersion);
    // (The executables are too large for a readable difference.)
    EXPECT_TRUE(Files(target_) == old_files_) << "the old files changed";
    EXPECT_FALSE(base::PathExists(temp_));
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kOldVersion);
    if (HasFailure()) return;
  }
  ExpectUpdateCompletes();
}

// The closing report of a rollback that could not undo everything names the
// entries of Temp that keep what could not be put back, and Temp only then:
// after a registry undo alone failed, the road deletes Temp, and the report
// must not send anyone looking there.
struct IncompleteCase {
  const char* name;
  const char* faults;
  bool keeps_a_file;
};

void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

class IncompleteRollbackReportTest
    : public UpdateRollbackTest,
      public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteRollbackReportTest, NamesWhatIsKept) {
  InstallOldVersion();
  EXPECT_EQ(Update(GetParam().faults), 7);
  const std::vector<std::string> reports = LogLinesWith("Rollback incomplete");
  ASSERT_EQ(reports.size(), 1u);
  const std::string& report = reports[0];
  if (GetParam().keeps_a_file) {
    // One entry of Temp stays, and the report ends with its name.
    std::vector<FilePath> entries;
    base::FileEnumerator enumerator(temp_, /*recursive=*/false,
                                    base::FileEnumerator::TYPE_FILES |
                                        base::FileEnumerator::TYPE_DIRECTORIES);
    for (FilePath entry = enumerator.Next(); !entry.empty();
         entry = enumerator.Next()) {
      entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), 1u);
    const std::string ending = " kept in " + entries[0].AsUTF8Unsafe();
    EXPECT_TRUE(report.size() > ending.size() &&
                report.compare(report.size() - ending.size(), ending.size(),
                               ending) == 0)
        << report;
  } else {
    EXPECT_FALSE(base::PathExists(temp_));
    EXPECT_EQ(report.find("\\Temp"), std::string::npos) << report;
    // Nothing was kept, and the files are as before.
    EXPECT_EQ(LogLinesWith("Keeping ").size(), 0u);
    EXPECT_TRUE(Files(target_) == old_files_) << "the old files changed";
  }
  // A run without faults repairs what the failed one left.
  ExpectUpdateCompletes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncompleteRollbackReportTest,
    ::testing::Values(
        // The late write fails, and so does the undo of the version's write.
        IncompleteCase{"RegistryUndoFails",
                       "RegSetValueExW:5:1:Software\\QUISK "
                       "Browser\\DowngradeCleanupCommand;"
                       "RegSetValueExW:5:2:Software\\QUISK Browser\\pv",
                       false},
        // The old executable cannot come back from its backup.
        IncompleteCase{"OldExecutableCannotComeBack",
                       "RegSetValueExW:5:1:Software\\QUISK "
                       "Browser\\DowngradeCleanupCommand;"
                       "MoveFileExW:5:4:QUISK Browser\\Application\\lumora.exe;"
                       "MoveFileExW:5:5:QUISK Browser\\Application\\lumora.exe;"
                       "MoveFileExW:5:6:QUISK Browser\\Application\\lumora.exe",
                       true}),
    [](const ::testing::TestParamInfo<IncompleteCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace installer
