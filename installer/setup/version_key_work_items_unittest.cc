#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/install_worker.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/version_key_work_items.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;
using test::InstallFixture;
using test::InstallOptions;

class VersionKeyWorkItemsTest : public InstallFixture {
 protected:
  // A machine of the test's own, also when several tests share a process.
  win32::test::ScopedMachine machine_;

  std::string Value(const char16_t* name) const {
    return test::ProductStateValue(installer_state_->root_key(), name);
  }

  // The command line of the app command |name|, or "missing".
  std::string AppCommandLine(const char16_t* name) const {
    base::win::RegistryKey key;
    if (key.Open(installer_state_->root_key(),
                 (GetProductStateKeyPath() + u"\\Commands\\" + name).c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
        win32::ERROR_SUCCESS) {
      return "missing";
    }
    std::u16string text;
    if (key.ReadValue(u"CommandLine", &text) != win32::ERROR_SUCCESS)
      return "missing";
    return base::UTF16ToUTF8(text);
  }

  std::string File(const char16_t* name) const {
    std::string contents;
    if (!base::ReadFileToString(target_.Append(name), &contents))
      return "missing";
    return contents;
  }

  // Installs |version| with the browser running (holding its executable)
  // or not; true when the list ran.
  bool Install(const std::string& version, bool running) {
    win32::HANDLE held = win32::INVALID_HANDLE_VALUE;
    if (running) {
      held = win32::CreateFileW(target_.Append(u"lumora.exe").value().c_str(),
                                win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                nullptr, win32::OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(held, win32::INVALID_HANDLE_VALUE);
    }
    MakeSource(version);
    list_ = WorkItem::CreateWorkItemList();
    AddInstallWorkItems(MakeContext(version), list_.get());
    const bool done = list_->Do();
    if (running) win32::CloseHandle(held);
    return done;
  }

  // The rename command the installs below record.
  std::string RenameCommand(const char* version, const char* switches) const {
    return "\"" + target_.AsUTF8Unsafe() + "\\" + version +
           "\\Installer\\setup.exe\" --rename-lumora-exe" + switches;
  }

  std::unique_ptr<WorkItemList> list_;
};

struct InUseCase {
  InstallOptions options;
  const char* switches;
};

class InUseRecordsTest : public VersionKeyWorkItemsTest,
                         public ::testing::WithParamInterface<InUseCase> {};

// In use, the records of the pending rename are written (the "cmd" value
// only at user level) and the new proxy waits beside the old one; a later
// update with the browser closed clears them all and replaces the proxy in
// place.
TEST_P(InUseRecordsTest, WrittenInUseAndClearedByARegularUpdate) {
  const InUseCase& c = GetParam();
  InitStates(c.options);
  InstallVersion("1.0.0.0");
  ASSERT_TRUE(Install("2.0.0.0", /*running=*/true));
  const std::string command = RenameCommand("2.0.0.0", c.switches);
  EXPECT_EQ(Value(u"opv"), "1.0.0.0");
  EXPECT_EQ(Value(u"cpv"), "missing");
  EXPECT_EQ(AppCommandLine(u"cmd"), command);
  EXPECT_EQ(AppCommandLine(u"rename-lumora-exe"), command);
  EXPECT_EQ(Value(u"cmd"), c.options.system_level ? "missing" : command);
  EXPECT_EQ(File(u"lumora_proxy.exe"), "proxy 1.0.0.0");
  EXPECT_EQ(File(u"new_lumora_proxy.exe"), "proxy 2.0.0.0");
  // The regular work waits for the rename: the clean-up command is still
  // the previous version's.
  EXPECT_NE(Value(u"DowngradeCleanupCommand").find("1.0.0.0\\Installer"),
            std::string::npos);
  list_.reset();
  ASSERT_TRUE(base::DeletePathRecursively(temp_));

  ASSERT_TRUE(Install("3.0.0.0", /*running=*/false));
  for (const char16_t* name : {u"opv", u"cpv", u"cmd", u"channel"})
    EXPECT_EQ(Value(name), "missing") << base::UTF16ToUTF8(name);
  EXPECT_EQ(AppCommandLine(u"cmd"), "missing");
  EXPECT_EQ(AppCommandLine(u"rename-lumora-exe"), "missing");
  EXPECT_EQ(File(u"lumora_proxy.exe"), "proxy 3.0.0.0");
  EXPECT_EQ(File(u"new_lumora.exe"), "missing");
  EXPECT_EQ(File(u"new_lumora_proxy.exe"), "missing");
  EXPECT_EQ(Value(u"CleanInstallRequiredForVersionBelow"), "85.0.4169.0");
  EXPECT_NE(Value(u"DowngradeCleanupCommand")
                .find("3.0.0.0\\Installer\\setup.exe\" "
                      "--cleanup-for-downgrade-version=$1 "
                      "--cleanup-for-downgrade-operation=$2"),
            std::string::npos)
      << Value(u"DowngradeCleanupCommand");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, InUseRecordsTest,
    ::testing::Values(InUseCase{{}, ""},
                      InUseCase{{.system_level = true, .verbose_logging = true},
                                " --system-level --verbose-logging"}));

struct CriticalCase {
  const char* installed;
  const char* expected;
};

class CriticalVersionTest : public VersionKeyWorkItemsTest,
                            public ::testing::WithParamInterface<CriticalCase> {
};

// An in-use update to 3.0 under a critical version of 2.0.
TEST_P(CriticalVersionTest, RecordedOnlyWhenTheUpdateCrossesIt) {
  const CriticalCase& c = GetParam();
  InitStates({});
  InstallVersion(c.installed);
  base::CommandLine command_line(setup_path_);
  command_line.AppendSwitchASCII("critical-update-version", "2.0");
  installer_state_->Initialize(command_line, *prefs_, *found_state_);
  // A stale record of an earlier pending rename goes too.
  base::win::RegistryKey(installer_state_->root_key(),
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
      .WriteValue(u"cpv", u"0.5");
  ASSERT_TRUE(Install("3.0.0.0", /*running=*/true));
  EXPECT_EQ(Value(u"cpv"), c.expected);
  EXPECT_EQ(Value(u"opv"), c.installed);
}

INSTANTIATE_TEST_SUITE_P(Cases, CriticalVersionTest,
                         ::testing::Values(CriticalCase{"1.0.0.0", "2.0"},
                                           CriticalCase{"2.0.0.0", "missing"}));

class MsiMarkerTest : public VersionKeyWorkItemsTest,
                      public ::testing::WithParamInterface<bool> {};

// Whichever list runs, an install owned by Windows Installer gets its marker
// and loses the entry of the list of installed programs.
TEST_P(MsiMarkerTest, WrittenWhicheverListRuns) {
  InitStates({.system_level = true, .msi = true});
  InstallVersion("1.0.0.0");
  base::win::RegistryKey entry;
  ASSERT_EQ(entry.Create(installer_state_->root_key(),
                         GetUninstallKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
            win32::ERROR_SUCCESS);
  ASSERT_EQ(entry.WriteValue(u"DisplayName", u"left by the package"),
            win32::ERROR_SUCCESS);
  entry.Close();
  ASSERT_TRUE(Install("2.0.0.0", /*running=*/GetParam()));
  EXPECT_EQ(File(u"new_lumora.exe") != "missing", GetParam());
  EXPECT_EQ(Value(u"msi"), "1");
  EXPECT_NE(entry.Open(installer_state_->root_key(),
                       GetUninstallKeyPath().c_str(),
                       win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY),
            win32::ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(InUse, MsiMarkerTest, ::testing::Bool());

// The in-use records are undone with the rest of a failed install.
TEST_F(VersionKeyWorkItemsTest, RollbackRemovesTheInUseRecords) {
  InitStates({});
  InstallVersion("1.0.0.0");
  ASSERT_TRUE(Install("2.0.0.0", /*running=*/true));
  ASSERT_EQ(Value(u"opv"), "1.0.0.0");
  list_->Rollback();
  for (const char16_t* name : {u"opv", u"cmd"})
    EXPECT_EQ(Value(name), "missing") << base::UTF16ToUTF8(name);
  EXPECT_EQ(AppCommandLine(u"rename-lumora-exe"), "missing");
  EXPECT_EQ(File(u"new_lumora_proxy.exe"), "missing");
  EXPECT_EQ(File(u"lumora_proxy.exe"), "proxy 1.0.0.0");
}

// A regular update that fails puts back what an earlier in-use update left
// waiting, so that the pending rename can still finish it.
TEST_F(VersionKeyWorkItemsTest, FailedRegularUpdateKeepsTheWaitingProxy) {
  InitStates({});
  InstallVersion("1.0.0.0");
  ASSERT_TRUE(Install("2.0.0.0", /*running=*/true));
  list_.reset();
  ASSERT_TRUE(base::DeletePathRecursively(temp_));
  ASSERT_TRUE(Install("3.0.0.0", /*running=*/false));
  ASSERT_EQ(File(u"new_lumora_proxy.exe"), "missing");
  list_->Rollback();
  EXPECT_EQ(File(u"new_lumora_proxy.exe"), "proxy 2.0.0.0");
  EXPECT_EQ(File(u"new_lumora.exe"), "exe 2.0.0.0");
  EXPECT_EQ(File(u"lumora_proxy.exe"), "proxy 1.0.0.0");
  EXPECT_EQ(Value(u"opv"), "1.0.0.0");
}

}  // namespace
}  // namespace installer
