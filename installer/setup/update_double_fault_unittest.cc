// An update whose rollback is itself hit by a fault never loses the
// installed browser: the old version is back exactly as it was, or the
// files that could not be put back are kept where the log says and a later
// run of the set-up installs a working browser again.
//
// The sweep fails every platform call of the update's work items once and,
// for each such first fault, the file calls of its rollback in turn, in
// process, with the road's own clean-up of its temporary directory. The two
// named cases run setup.exe itself with the platform's fault injection.
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/install.h"
#include "installer/setup/install_worker.h"
#include "installer/setup/rename_executables.h"
#include "installer/setup/setup_temp_dir.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/test/stamped_executable.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_status.h"
#include "installer/util/installation_state.h"
#include "installer/util/logging_installer.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kKeepingPrefix[] = "Keeping ";
constexpr char kOnlyCopyOf[] = ", the only copy of ";
constexpr char kCouldNotBePutBack[] = ", which could not be put back";

// (kept path, original path) of every "Keeping ..." record of the file
// conductor in |lines|.
std::vector<std::pair<FilePath, FilePath>>
KeptBackups(const std::vector<std::string>& lines) {
  std::vector<std::pair<FilePath, FilePath>> kept;
  for (const std::string& line : lines) {
    const size_t start = line.find(kKeepingPrefix);
    const size_t middle = line.find(kOnlyCopyOf);
    const size_t end = line.find(kCouldNotBePutBack);
    if (start == std::string::npos || middle == std::string::npos ||
        end == std::string::npos || middle < start || end < middle) {
      continue;
    }
    const size_t from = start + sizeof(kKeepingPrefix) - 1;
    const size_t original = middle + sizeof(kOnlyCopyOf) - 1;
    kept.emplace_back(
        FilePath::FromUTF8Unsafe(line.substr(from, middle - from)),
        FilePath::FromUTF8Unsafe(line.substr(original, end - original)));
  }
  return kept;
}

// Every file under |dir| but the set-up's metrics: path to contents.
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

// Whether |path| is |ancestor| or lies below it; |relative| gets the rest.
bool IsAtOrBelow(const FilePath& ancestor, const FilePath& path,
                 FilePath* relative) {
  if (base::FilePath::CompareIgnoreCase(ancestor.value(), path.value()) == 0) {
    *relative = FilePath();
    return true;
  }
  return ancestor.AppendRelativePath(path, relative);
}

// The failures of |old_files| (path to contents of the old version's files)
// that the machine and the log |lines| show: files neither in place nor
// kept, byte for byte, where a "Keeping" record says.
std::vector<std::string>
LostFiles(const std::map<FilePath, std::string>& old_files,
          const std::vector<std::string>& lines) {
  const std::vector<std::pair<FilePath, FilePath>> kept = KeptBackups(lines);
  std::vector<std::string> lost;
  for (const auto& [path, contents] : old_files) {
    std::string now;
    if (base::ReadFileToString(path, &now) && now == contents) continue;
    bool found = false;
    for (const auto& [backup, original] : kept) {
      FilePath relative;
      if (!IsAtOrBelow(original, path, &relative)) continue;
      const FilePath copy =
          relative.empty() ? backup : backup.Append(relative.value());
      std::string kept_contents;
      if (base::ReadFileToString(copy, &kept_contents) &&
          kept_contents == contents) {
        found = true;
        break;
      }
    }
    if (!found) lost.push_back(path.AsUTF8Unsafe());
  }
  return lost;
}

// The in-process sweep: the update's work item list over an installed
// version, run as the install road runs it (in the road's temporary
// directory, which the road cleans up as after a failed install).
// After a failed run of a road's list under a double fault: a rollback that
// reported itself complete left the product as |before|; one that reported
// itself incomplete did not, and every file of |old_files| is in place or
// kept where a "Keeping" line of |lines| says.
void ExpectRollbackReportedTruly(
    const std::vector<std::string>& before, const test::SnapshotScope& scope,
    bool rollback_complete, const std::map<FilePath, std::string>& old_files,
    const std::vector<std::string>& lines) {
  test::ExpectRollbackReportMatchesMachine(before, scope, rollback_complete);
  if (rollback_complete) return;
  const std::vector<std::string> lost = LostFiles(old_files, lines);
  EXPECT_TRUE(lost.empty()) << "lost: " << lost.front();
}

// Second faults on the rollback's file calls only (they alone can lose or
// keep a file), each refused on every retry as a file in use refuses them;
// the backup folders under Temp that |backup| matches get new names on each
// run, so they are one folder to the sweep.
void FailRollbackFileCalls(const char* backup, test::DoubleFaultSweep& sweep) {
  sweep.second_fault_filter = [](const win32::fault::CheckedCall& call) {
    return call.call.rfind("Reg", 0) != 0;
  };
  sweep.undo_call_key =
      [pattern = std::regex(backup)](const win32::fault::CheckedCall& call) {
        return std::regex_replace(call.call + " " +
                                      base::UTF16ToUTF8(call.argument),
                                  pattern, "\\Temp\\*");
      };
  sweep.error = win32::ERROR_SHARING_VIOLATION;
  sweep.repeats = 3;
}

// The sweep ran both kinds of run; its counts go to the test's record.
void ExpectBothFaults(const test::DoubleFaultSweepResult& result) {
  EXPECT_GT(result.failed_first_runs, 0);
  EXPECT_GT(result.second_fault_runs, 0);
  ::testing::Test::RecordProperty("failed_first_runs",
                                  result.failed_first_runs);
  ::testing::Test::RecordProperty("second_fault_runs",
                                  result.second_fault_runs);
  ::testing::Test::RecordProperty("resets", result.resets);
  ::testing::Test::RecordProperty("distinct_undos", result.distinct_undos);
}

constexpr int kSweepShards = 6;

class UpdateDoubleFaultSweepTest : public test::InstallFixture,
                                   public ::testing::WithParamInterface<int> {
 protected:
  // The old version installed, the new one's setup.exe in place, no
  // temporary directory.
  void InstallOldVersion() {
    InitStates({});
    InstallVersion("1.0.0.0");
    MakeSource("2.0.0.0");
    MakeContext("2.0.0.0");
    ASSERT_TRUE(base::DeletePathRecursively(temp_));
  }

  // Removes the product's directories and keys, and installs again.
  void Reinstall() {
    ASSERT_TRUE(base::DeletePathRecursively(target_.DirName()));
    for (const test::SnapshotScope::Key& key : ProductScope().keys) {
      base::win::RegistryKey(key.root, u"",
                             win32::KEY_ALL_ACCESS | key.wow64_access)
          .DeleteKey(key.path.c_str(), /*recursive=*/true);
    }
    InstallOldVersion();
  }
};

TEST_P(UpdateDoubleFaultSweepTest, RollbackNeverLosesTheOldVersion) {
  InstallOldVersion();
  const std::map<FilePath, std::string> old_files = Files(target_);
  ASSERT_TRUE(old_files.count(target_.Append(u"lumora.exe")));

  const test::SnapshotScope scope = ProductScope();
  const std::vector<std::string> before = test::TakeSnapshot(scope);
  std::unique_ptr<SetupTempDir> temp_dir;
  std::unique_ptr<WorkItemList> list;
  std::unique_ptr<test::LogCapture> log;
  bool done = false;
  bool rolled_back = false;
  bool rollback_complete = true;
  test::DoubleFaultSweep sweep;
  // As the road has it when the install proper starts.
  sweep.prepare = [&] {
    log = std::make_unique<test::LogCapture>();
    rolled_back = false;
    temp_dir = std::make_unique<SetupTempDir>();
    ASSERT_TRUE(temp_dir->Initialize(target_.DirName()));
    MakeSource("2.0.0.0");
    temp_dir->AddOwnEntry(source_.DirName());
  };
  sweep.act = [&] {
    list = WorkItem::CreateWorkItemList();
    AddInstallWorkItems(*context_, list.get());
    done = list->Do();
    return done;
  };
  sweep.undo = [&] {
    list->Rollback();
    rolled_back = true;
  };
  // As the road ends after the install proper.
  sweep.settle = [&] {
    rollback_complete = !rolled_back || list->rollback_complete();
    list.reset();
    temp_dir->Finish(done ? SetupTempDir::Outcome::kBrowserInstalled
                          : SetupTempDir::Outcome::kFailed);
    temp_dir.reset();
  };
  sweep.check = [&] {
    if (done) return;  // The update went through in spite of the fault.
    const std::vector<std::string> lines = log->lines();
    log.reset();
    ExpectRollbackReportedTruly(before, scope, rollback_complete, old_files,
                                lines);
  };
  sweep.reset = [&] { Reinstall(); };
  // The unpack folder is the road's own, deleted whatever happens.
  FailRollbackFileCalls(R"(\\Temp\\(?!source)[^\\\n]+)", sweep);
  sweep.scope = scope;
  sweep.shard = {.index = GetParam(), .count = kSweepShards};
  ExpectBothFaults(test::SweepDoubleFaults(sweep));
}

INSTANTIATE_TEST_SUITE_P(Shards, UpdateDoubleFaultSweepTest,
                         ::testing::Range(0, kSweepShards));

// A registry write late in the update fails, and the rollback cannot delete
// the set-up it copied into the new version: the new version's folder goes
// back into the unpacked archive with that copy in it, which the road then
// deletes. Everything is put back, and the log says so instead of naming a
// temporary directory that holds nothing.
class UndoneCopyTakenAwayTest : public test::InstallFixture {};

TEST_F(UndoneCopyTakenAwayTest, RollbackIsComplete) {
  InitStates({});
  InstallVersion("1.0.0.0");
  // The new set-up in place, no temporary directory.
  MakeSource("2.0.0.0");
  ASSERT_TRUE(base::DeletePathRecursively(temp_));
  // The install's progress record is the road's, not the rollback's.
  const auto snapshot = [&] {
    std::vector<std::string> lines = test::TakeSnapshot(ProductScope());
    std::erase_if(lines, [](const std::string& line) {
      return line.find("|InstallerProgress ") != std::string::npos;
    });
    return lines;
  };
  const std::vector<std::string> before = snapshot();
  {
    SetupTempDir temp_dir;
    ASSERT_TRUE(temp_dir.Initialize(target_.DirName()));
    MakeSource("2.0.0.0");
    temp_dir.AddOwnEntry(source_.DirName());
    test::LogCapture log;
    win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED,
                         u"QUISK Browser\\pv", 1);
    win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                         u"2.0.0.0\\Installer\\setup.exe");
    EXPECT_EQ(InstallOrUpdate(MakeContext("2.0.0.0"), FilePath(), *prefs_),
              kInstallFailed);
    win32::fault::ClearAll();
    EXPECT_TRUE(log.Contains("DeleteFile failed while reversing copy to"));
    EXPECT_TRUE(log.Contains("Rollback complete."));
    EXPECT_FALSE(log.Contains("Rollback incomplete"));
    temp_dir.Finish(SetupTempDir::Outcome::kFailed);
    EXPECT_FALSE(log.Contains("Keeping "));
  }
  EXPECT_EQ(before, snapshot());
}

// The rename that finishes an in-use update, swept the same way: every
// platform call of its list fails in turn and, for each first fault that
// fails the rename, each file call of its rollback in turn. An earlier run
// kept a file in the temporary directory; the rename never deletes it, and
// lumora.exe is always in place or kept where the log says. After each
// failed rename that left the machine changed, the browser's next rename,
// without faults, puts a browser in place: the new version's wherever its
// copy is left, else the previous one.
constexpr int kRenameSweepShards = 3;

class RenameDoubleFaultSweepTest : public test::InstallFixture,
                                   public ::testing::WithParamInterface<int> {
 protected:
  // The old version installed and the new one installed beside it while
  // the old executable was in use, as the browser finds it when it exits;
  // an earlier rename left the executable it replaced, and an earlier failed
  // update kept an executable in the temporary directory.
  void UpdateWhileInUse() {
    InitStates({});
    InstallVersion("1.0.0.0");
    MakeSource("2.0.0.0");
    MakeContext("2.0.0.0");
    {
      // Open without write sharing, the executable counts as in use.
      const win32::HANDLE held = win32::CreateFileW(
          target_.Append(u"lumora.exe").value().c_str(), win32::GENERIC_READ,
          win32::FILE_SHARE_READ, nullptr, win32::OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, win32::INVALID_HANDLE_VALUE);
      std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
      AddInstallWorkItems(*context_, list.get());
      const bool done = list->Do();
      list.reset();
      win32::CloseHandle(held);
      ASSERT_TRUE(done);
    }
    ASSERT_TRUE(base::DeletePathRecursively(temp_));
    ASSERT_TRUE(base::PathExists(target_.Append(u"new_lumora.exe")));
    // Each executable carries its version, as the browser's build gives it.
    for (const auto& [name, version] :
         {std::pair{u"lumora.exe", "1.0.0.0"},
          std::pair{u"lumora_proxy.exe", "1.0.0.0"},
          std::pair{u"new_lumora.exe", "2.0.0.0"},
          std::pair{u"new_lumora_proxy.exe", "2.0.0.0"}}) {
      ASSERT_TRUE(test::StampVersion(target_.Append(name), version));
    }
    // An earlier rename could not delete the executable it replaced.
    ASSERT_TRUE(base::WriteFile(target_.Append(u"old_lumora.exe"),
                                "an older lumora.exe"));
    ASSERT_TRUE(base::CreateDirectory(EarlierKept().DirName()));
    ASSERT_TRUE(base::WriteFile(EarlierKept(), "an earlier new_lumora.exe"));
    InitStates(options_);
  }

  FilePath EarlierKept() const {
    return temp_.Append(u"4242_4242").Append(u"new_lumora.exe");
  }

  void Rebuild() {
    ASSERT_TRUE(base::DeletePathRecursively(target_.DirName()));
    for (const test::SnapshotScope::Key& key : ProductScope().keys) {
      base::win::RegistryKey(key.root, u"",
                             win32::KEY_ALL_ACCESS | key.wow64_access)
          .DeleteKey(key.path.c_str(), /*recursive=*/true);
    }
    UpdateWhileInUse();
  }
};

// Whether one of |files| holds |contents|.
bool AnyHolds(const std::map<FilePath, std::string>& files,
              const std::string& contents) {
  for (const auto& [path, data] : files) {
    if (data == contents) return true;
  }
  return false;
}

TEST_P(RenameDoubleFaultSweepTest, RollbackNeverLosesTheBrowser) {
  UpdateWhileInUse();
  // Everything the rename touches, and what the earlier run kept.
  const std::map<FilePath, std::string> old_files = Files(target_.DirName());
  const std::string new_browser =
      old_files.at(target_.Append(u"new_lumora.exe"));
  const std::string new_proxy =
      old_files.at(target_.Append(u"new_lumora_proxy.exe"));
  const std::string old_browser = old_files.at(target_.Append(u"lumora.exe"));
  ASSERT_TRUE(old_files.count(EarlierKept()));

  const test::SnapshotScope scope = ProductScope();
  const std::vector<std::string> before = test::TakeSnapshot(scope);
  std::unique_ptr<SetupTempDir> temp_dir;
  std::unique_ptr<WorkItemList> list;
  std::unique_ptr<test::LogCapture> log;
  bool done = false;
  bool rolled_back = false;
  bool rollback_complete = true;
  int incomplete_rollbacks = 0;
  int next_renames = 0;
  // The browser's next rename, without faults, after a failed one that left
  // the machine changed (after one that put everything back it would be the
  // sweep's clean run again): a new set-up process reads the product's state
  // afresh.
  const auto expect_next_rename_places_a_browser = [&] {
    if (test::TakeSnapshot(scope) == before) return;
    ++next_renames;
    const std::map<FilePath, std::string> left = Files(target_.DirName());
    const bool new_left = AnyHolds(left, new_browser);
    const bool new_proxy_left = AnyHolds(left, new_proxy);
    InstallationState state;
    state.Initialize();
    test::LogCapture next_log;
    const InstallStatus status =
        RenameExecutables(setup_path_, state, *installer_state_);
    SCOPED_TRACE("the next rename, without faults");
    std::string browser;
    ASSERT_TRUE(base::ReadFileToString(target_.Append(u"lumora.exe"), &browser))
        << "no lumora.exe in place";
    const win32::HKEY root = installer_state_->root_key();
    if (new_left) {
      EXPECT_EQ(status, kRenameSucceeded);
      EXPECT_TRUE(browser == new_browser)
          << "the new lumora.exe is not in place";
      EXPECT_EQ(test::ProductStateValue(root, u"pv"), "2.0.0.0");
      EXPECT_EQ(test::ProductStateValue(root, u"opv"), "missing");
    } else {
      // No copy of the new browser is left: the previous one starts, the
      // product names it and the update stays pending.
      EXPECT_EQ(status, kRenameFailed);
      EXPECT_TRUE(browser == old_browser)
          << "the old lumora.exe is not in place";
      EXPECT_EQ(test::ProductStateValue(root, u"pv"), "1.0.0.0");
      EXPECT_EQ(test::ProductStateValue(root, u"opv"), "1.0.0.0");
      EXPECT_TRUE(next_log.Contains("The update to 2.0.0.0 is not finished"));
    }
    std::string proxy;
    EXPECT_TRUE(
        base::ReadFileToString(target_.Append(u"lumora_proxy.exe"), &proxy))
        << "no lumora_proxy.exe in place";
    if (new_left && new_proxy_left) {
      EXPECT_TRUE(proxy == new_proxy)
          << "the new lumora_proxy.exe is not in place";
    }
    std::string kept;
    EXPECT_TRUE(base::ReadFileToString(EarlierKept(), &kept) &&
                kept == old_files.at(EarlierKept()))
        << "the next rename took the earlier run's kept executable";
  };
  test::DoubleFaultSweep sweep;
  // As the rename road has it when its list starts.
  sweep.prepare = [&] {
    log = std::make_unique<test::LogCapture>();
    rolled_back = false;
    temp_dir = std::make_unique<SetupTempDir>();
    ASSERT_TRUE(temp_dir->Initialize(target_.DirName()));
  };
  sweep.act = [&] {
    list = WorkItem::CreateWorkItemList();
    AddRenameWorkItems(setup_path_, *found_state_, *installer_state_,
                       temp_dir->path(), temp_dir->found(), list.get());
    done = list->Do();
    return done;
  };
  sweep.undo = [&] {
    list->Rollback();
    rolled_back = true;
  };
  // As the rename road ends.
  sweep.settle = [&] {
    rollback_complete = !rolled_back || list->rollback_complete();
    list.reset();
    temp_dir->Finish(done ? SetupTempDir::Outcome::kChangesMade
                          : SetupTempDir::Outcome::kFailed);
    temp_dir.reset();
  };
  sweep.check = [&] {
    const std::vector<std::string> lines = log->lines();
    log.reset();
    std::string kept;
    EXPECT_TRUE(base::ReadFileToString(EarlierKept(), &kept) &&
                kept == old_files.at(EarlierKept()))
        << "the earlier run's kept executable is gone";
    if (done) {
      std::string browser;
      EXPECT_TRUE(
          base::ReadFileToString(target_.Append(u"lumora.exe"), &browser) &&
          browser == new_browser)
          << "the swap went through without the new executable in place";
      return;
    }
    if (!rollback_complete) ++incomplete_rollbacks;
    ExpectRollbackReportedTruly(before, scope, rollback_complete, old_files,
                                lines);
    expect_next_rename_places_a_browser();
  };
  sweep.reset = [&] { Rebuild(); };
  FailRollbackFileCalls(R"(\\Temp\\[^\\\n]+)", sweep);
  sweep.scope = scope;
  sweep.shard = {.index = GetParam(), .count = kRenameSweepShards};
  ExpectBothFaults(test::SweepDoubleFaults(sweep));
  RecordProperty("incomplete_rollbacks", incomplete_rollbacks);
  RecordProperty("next_renames", next_renames);
}

INSTANTIATE_TEST_SUITE_P(Shards, RenameDoubleFaultSweepTest,
                         ::testing::Range(0, kRenameSweepShards));

// setup.exe itself: double faults found by hand, run as a user would meet
// them, and what the log's closing report says of each.
constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

class UpdateDoubleFaultSetupTest : public win32::test::MachineTest {
 protected:
  // Runs |program| (setup.exe by default) with |arguments| and, when
  // |faults| is not empty, the platform faults it names, on a fresh log; its
  // exit code, or -1 when it did not end in time.
  static int Run(std::u16string_view arguments, const char* faults = "",
                 const char* program = SETUP_EXE_PATH) {
    base::DeleteFile(LogPath());
    return test::RunWithFaults(u"\"" + win32::ToWindowsPath(program) +
                                   u"\" --verbose-logging " +
                                   std::u16string(arguments),
                               faults);
  }
  static int InstallOld() {
    return Run(test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH));
  }
  static int Update(const char* faults = "",
                    const char* program = SETUP_EXE_PATH) {
    return Run(test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH), faults,
               program);
  }

  static std::string StateValue(const char16_t* name) {
    return test::ProductStateValue(win32::HKEY_CURRENT_USER, name);
  }

  static FilePath LogPath() {
    FilePath temp;
    EXPECT_TRUE(base::GetTempDir(&temp));
    return temp.Append(kInstallerLogFileName);
  }

  // The last run's log lines.
  static std::vector<std::string> LogLines() {
    std::string text;
    if (!base::ReadFileToString(LogPath(), &text)) return {};
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Those that hold |text|.
  static std::vector<std::string> LogLinesWith(std::string_view text) {
    std::vector<std::string> lines = LogLines();
    std::erase_if(lines, [text](const std::string& line) {
      return line.find(text) == std::string::npos;
    });
    return lines;
  }

  // Installs the old version and waits for the browser that the install
  // starts to have come and gone (an update looks whether it runs).
  void InstallOldVersion() {
    ASSERT_EQ(InstallOld(), 0);
    ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
    ASSERT_EQ(StateValue(u"pv"), kOldVersion);
    old_files_ = Files(target_);
    ASSERT_TRUE(old_files_.count(target_.Append(u"lumora.exe")));
  }

  // A run without faults completes the update.
  void ExpectUpdateCompletes() {
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(StateValue(u"pv"), kNewVersion);
    EXPECT_EQ(StateValue(u"InstallerResult"), "0");
    EXPECT_FALSE(base::PathExists(temp_));
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kNewVersion);
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  const FilePath target_ = GetDefaultInstallDirectory(false);
  const FilePath temp_ = target_.DirName().Append(u"Temp");
  std::map<FilePath, std::string> old_files_;
};

// The old executable is renamed into the backup, and the delete that follows
// (the source of a move that may have copied) fails with a sharing
// violation: the source is gone, so the backup is the only copy and may not
// be removed as a copy. The update goes through or leaves the old version
// working.
TEST_F(UpdateDoubleFaultSetupTest, SourceDeleteFailsAfterTheRename) {
  InstallOldVersion();
  const int exit_code =
      Update("DeleteFileW:32::QUISK Browser\\Application\\lumora.exe");
  const std::string recorded = StateValue(u"pv");
  if (exit_code == 0) {
    EXPECT_EQ(recorded, kNewVersion);
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kNewVersion);
  } else {
    EXPECT_EQ(exit_code, 7);
    EXPECT_EQ(recorded, kOldVersion);
    // (The executables are too large for a readable difference.)
    EXPECT_TRUE(Files(target_) == old_files_) << "the old files changed";
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kOldVersion);
  }
  ExpectUpdateCompletes();
}

// Every move back into the run's unpacked archive fails, after a registry
// write late in the update has failed. What the update moved out of the
// archive can be unpacked again, so the rollback deletes it where it is
// and puts the old executable and version back: a complete rollback each
// time, and nothing of the new version piles up in Temp run after run.
TEST_F(UpdateDoubleFaultSetupTest, UndoIntoTheUnpackFolderFails) {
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
    EXPECT_TRUE(Files(target_) == old_files_) << "the old files changed";
    EXPECT_FALSE(base::PathExists(temp_));
    EXPECT_EQ(test::ProbeSampleBrowser(target_), kOldVersion);
    if (HasFailure()) return;
  }
  ExpectUpdateCompletes();
}

// The late write fails, and so does the undo of the version's write: no file
// is kept, the road deletes Temp, and the report of the incomplete rollback
// sends nobody looking there.
TEST_F(UpdateDoubleFaultSetupTest, RegistryUndoFailsAndNoFileIsKept) {
  InstallOldVersion();
  EXPECT_EQ(Update("RegSetValueExW:5:1:Software\\QUISK "
                   "Browser\\DowngradeCleanupCommand;"
                   "RegSetValueExW:5:2:Software\\QUISK Browser\\pv"),
            7);
  const std::vector<std::string> reports = LogLinesWith("Rollback incomplete");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("\\Temp"), std::string::npos) << reports[0];
  EXPECT_FALSE(base::PathExists(temp_));
  EXPECT_TRUE(LogLinesWith("Keeping ").empty());
  EXPECT_TRUE(Files(target_) == old_files_) << "the old files changed";
  // A run without faults repairs what the failed one left.
  ExpectUpdateCompletes();
}

// A registry write late in the update fails, and the rollback's moves of the
// executable fail three times in a row: the old executable cannot come back
// (or, with the earlier occurrences and its deletion failing as well, the
// new one can neither leave nor go and so the old one cannot come back). The
// rollback reports itself incomplete, keeps the old executable where the log
// says, its report names the entries of Temp that keep it, and neither the
// failed run nor a further failed one deletes it; a run without faults then
// completes the update.
struct UndoFault {
  const char* name;
  const char* faults;
};

class UndoOfTheExecutableFailsTest
    : public UpdateDoubleFaultSetupTest,
      public ::testing::WithParamInterface<UndoFault> {};

TEST_P(UndoOfTheExecutableFailsTest, KeepsTheOldExecutable) {
  InstallOldVersion();
  EXPECT_EQ(Update(GetParam().faults), 7);
  EXPECT_EQ(StateValue(u"InstallerError"), "7");
  const std::vector<std::string> lines = LogLines();
  EXPECT_TRUE(LogLinesWith("Rollback complete.").empty());
  const std::vector<std::string> reports = LogLinesWith("Rollback incomplete");
  ASSERT_EQ(reports.size(), 1u);
  std::vector<FilePath> kept;
  base::FileEnumerator entries(temp_, /*recursive=*/false,
                               base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next())
    kept.push_back(entry);
  ASSERT_FALSE(kept.empty());
  for (const FilePath& entry : kept) {
    EXPECT_NE(reports[0].find(entry.AsUTF8Unsafe()), std::string::npos)
        << reports[0];
  }
  std::vector<std::string> lost = LostFiles(old_files_, lines);
  EXPECT_TRUE(lost.empty()) << "lost: " << lost.front();

  // A further run that fails (at its first work item, through the test
  // copy of the program's work-item hook) keeps them.
  const std::unique_ptr<base::Environment> environment =
      base::Environment::Create();
  environment->SetVar("QUISK_TEST_FAIL_WORK_ITEM", "1");
  EXPECT_EQ(Update("", SETUP_TEST_HOOKS_EXE_PATH), 7);
  environment->UnSetVar("QUISK_TEST_FAIL_WORK_ITEM");
  lost = LostFiles(old_files_, lines);
  EXPECT_TRUE(lost.empty())
      << "lost after a second failed run: " << lost.front();

  ExpectUpdateCompletes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndoOfTheExecutableFailsTest,
    ::testing::Values(
        UndoFault{"OldExecutableCannotComeBack",
                  "RegSetValueExW:5:1:Software\\QUISK "
                  "Browser\\DowngradeCleanupCommand;"
                  "MoveFileExW:5:4:QUISK Browser\\Application\\lumora.exe;"
                  "MoveFileExW:5:5:QUISK Browser\\Application\\lumora.exe;"
                  "MoveFileExW:5:6:QUISK Browser\\Application\\lumora.exe"},
        UndoFault{"NewExecutableCannotLeave",
                  "RegSetValueExW:5:1:Software\\QUISK "
                  "Browser\\DowngradeCleanupCommand;"
                  "MoveFileExW:5:3:QUISK Browser\\Application\\lumora.exe;"
                  "MoveFileExW:5:4:QUISK Browser\\Application\\lumora.exe;"
                  "MoveFileExW:5:5:QUISK Browser\\Application\\lumora.exe;"
                  "DeleteFileW:5::QUISK Browser\\Application\\lumora.exe"}),
    [](const ::testing::TestParamInfo<UndoFault>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace installer
