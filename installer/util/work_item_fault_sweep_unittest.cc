// A list that touches files and the registry is rolled back to exactly the
// machine it started from, whichever platform call fails.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/registry_util.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/test/registry_test_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

const win32::HKEY kRoot = win32::HKEY_CURRENT_USER;
constexpr char16_t kProductKey[] = u"Software\\Quisk";

class WorkItemFaultSweepTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // A second volume.
    std::error_code error;
    std::filesystem::create_directories(win32::machine::DriveHostPath(u'd'),
                                        error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(base::CreateDirectory(temp_));
    // The payload to install, an older version to replace and one to
    // remove.
    Write(FilePath(u"C:\\stage\\bin\\quisk.exe"), "new exe");
    Write(FilePath(u"C:\\stage\\bin\\res\\strings.pak"), "strings");
    Write(FilePath(u"C:\\stage\\setup.exe"), "setup");
    Write(FilePath(u"C:\\app\\bin\\quisk.exe"), "old exe");
    Write(FilePath(u"C:\\app\\bin\\old.dll"), "old dll");
    Write(FilePath(u"C:\\app\\0.9\\stale.txt"), "stale");
    ASSERT_TRUE(win32::SetFileAttributesW(u"C:\\app\\0.9\\stale.txt",
                                          win32::FILE_ATTRIBUTE_READONLY));
    Write(FilePath(u"D:\\cache\\data.bin"), std::string("\0\1\2", 3));

    ASSERT_TRUE(test::WriteRawValue(kRoot, u"Software\\Quisk", u"pv",
                                    win32::REG_BINARY, "1.0"));
    ASSERT_TRUE(test::WriteRawValue(kRoot, u"Software\\Quisk", u"gone",
                                    win32::REG_DWORD, std::string(4, '\x02')));
    ASSERT_TRUE(test::WriteRawValue(kRoot, u"Software\\Quisk\\Old\\Deep", u"",
                                    win32::REG_NONE, ""));
  }

  void Write(const FilePath& path, const std::string& contents) {
    ASSERT_TRUE(base::CreateDirectory(path.DirName()));
    ASSERT_TRUE(base::WriteFile(path, contents));
  }

  std::unique_ptr<WorkItem> MakeInstallList() {
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    list->AddCreateDirWorkItem(FilePath(u"C:\\app\\1.0\\Installer"));
    list->AddCopyTreeWorkItem(FilePath(u"C:\\stage\\setup.exe"),
                              FilePath(u"C:\\app\\1.0\\Installer\\setup.exe"),
                              temp_);
    list->AddMoveTreeWorkItem(FilePath(u"C:\\stage\\bin"),
                              FilePath(u"C:\\app\\bin"), temp_,
                              MoveTreeOptions());
    list->AddDeleteTreeWorkItem(FilePath(u"C:\\app\\0.9"), temp_);
    list->AddMoveTreeWorkItem(FilePath(u"D:\\cache"),
                              FilePath(u"C:\\app\\cache"), temp_,
                              MoveTreeOptions{.lenient_deletion = false});
    list->AddCreateRegKeyWorkItem(kRoot, u"Software\\Quisk\\Clients\\State", 0);
    list->AddSetRegStringValueWorkItem(
        kRoot, u"Software\\Quisk\\Clients\\State", 0, u"name", u"Quisk", true);
    list->AddSetRegStringValueWorkItem(kRoot, kProductKey, 0, u"pv", u"1.0.1",
                                       true);
    list->AddSetRegQwordValueWorkItem(kRoot, kProductKey, 0, u"when", 42, true);
    list->AddDeleteRegValueWorkItem(kRoot, kProductKey, 0, u"gone");
    list->AddDeleteRegKeyWorkItem(kRoot, u"Software\\Quisk\\Old", 0);
    return list;
  }

  test::SnapshotScope Scope() const {
    return {{FilePath(u"C:\\app"), FilePath(u"C:\\stage"), FilePath(u"D:\\"),
             temp_},
            {{kRoot, kProductKey}}};
  }

  const FilePath temp_{u"C:\\temp"};
};

TEST_F(WorkItemFaultSweepTest, RollbackRestoresEverythingWhateverCallFails) {
  for (const win32::DWORD error :
       {win32::ERROR_ACCESS_DENIED, win32::ERROR_DISK_FULL}) {
    SCOPED_TRACE("error " + std::to_string(error));
    const test::FaultSweepResult result =
        test::ExpectRollbackRestoresAfterEachFault(
            [this] { return MakeInstallList(); }, Scope(), error);
    // Files and registry both took part, and some faults were fatal to the
    // list while retries or fallbacks absorbed others.
    EXPECT_GT(result.calls.size(), 20u);
    EXPECT_GT(result.failed_runs, 0);
  }
}

// A rollback that reports itself complete has put everything back, whatever
// call of it fails after whatever call of the list did: the registry items
// and the directory item among them say when they could not. The first
// faults are shared out among shards that run side by side.
constexpr int kRollbackReportShards = 4;

class RollbackReportSweepTest : public WorkItemFaultSweepTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(RollbackReportSweepTest, RollbackReportedCompleteRestoresEverything) {
  const std::vector<std::string> before = test::TakeSnapshot(Scope());
  std::unique_ptr<WorkItem> list;
  bool rolled_back = false;
  bool complete = true;
  int incomplete = 0;
  test::DoubleFaultSweep sweep;
  sweep.prepare = [&] {
    list = MakeInstallList();
    rolled_back = false;
  };
  sweep.act = [&] { return list->Do(); };
  sweep.undo = [&] {
    list->Rollback();
    rolled_back = true;
  };
  sweep.settle = [&] {
    complete = list->rollback_complete();
    list.reset();
  };
  sweep.check = [&] {
    if (!rolled_back) return;
    if (!complete) {
      ++incomplete;
      return;
    }
    EXPECT_EQ(test::TakeSnapshot(Scope()), before)
        << "the rollback reported itself complete";
  };
  sweep.reset = [&] {
    for (const FilePath& path : {FilePath(u"C:\\app"), FilePath(u"C:\\stage"),
                                 FilePath(u"D:\\cache"), temp_}) {
      ASSERT_TRUE(base::DeletePathRecursively(path));
    }
    ASSERT_TRUE(DeleteRegistryKey(kRoot, kProductKey, 0));
    SetUp();
  };
  // The file calls of rollbacks have a sweep of their own with the update
  // that loses nothing; here the calls that only report.
  sweep.second_fault_filter = [](const win32::fault::CheckedCall& call) {
    return call.call.rfind("Reg", 0) == 0 || call.call == "RemoveDirectoryW";
  };
  // Backup folders get new names on each run.
  sweep.undo_call_key = [](const win32::fault::CheckedCall& call) {
    static const std::regex kBackup(R"(\\temp\\[^\\\n]+)");
    return std::regex_replace(call.call + " " +
                                  base::UTF16ToUTF8(call.argument),
                              kBackup, "\\temp\\*");
  };
  sweep.scope = Scope();
  sweep.repeats = 3;
  sweep.shard = {.index = GetParam(), .count = kRollbackReportShards};
  const test::DoubleFaultSweepResult result = test::SweepDoubleFaults(sweep);
  EXPECT_GT(result.second_fault_runs, 0);
  // Some second faults were reported as an incomplete rollback.
  EXPECT_GT(incomplete, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, RollbackReportSweepTest,
                         ::testing::Range(0, kRollbackReportShards));

// The sweep notices an operation that does not undo itself.
TEST_F(WorkItemFaultSweepTest, ReportsAChangeThatStays) {
  EXPECT_NONFATAL_FAILURE(test::ExpectRollbackRestoresAfterEachFault(
                              [] {
                                std::unique_ptr<WorkItem> item =
                                    WorkItem::CreateCreateDirWorkItem(
                                        FilePath(u"C:\\app\\kept"));
                                item->set_rollback_enabled(false);
                                return item;
                              },
                              Scope()),
                          "after the run without faults");
}

}  // namespace
}  // namespace installer
