#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/update_helper_work_items.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/advapi32/service.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr win32::DWORD kEntryData = 5;

class UpdateHelperWorkItemsTest : public test::InstallFixture {
 protected:
  // A machine of the test's own, also when several tests share a process.
  win32::test::ScopedMachine machine_;

  static std::optional<win32::DWORD> Entry(win32::HKEY root,
                                           const std::u16string& name) {
    base::win::RegistryKey key;
    if (key.Open(root, GetWerHelperRegistryPath().c_str(),
                 win32::KEY_QUERY_VALUE) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    win32::DWORD data = 0;
    if (key.ReadValueDW(name.c_str(), &data) != win32::ERROR_SUCCESS)
      return std::nullopt;
    return data;
  }

  // Installs the tracing service running |program|, as an earlier run did.
  static void InstallTracingService(const FilePath& program) {
    const win32::GUID clsids[] = {*InstallModeTracingClsid()};
    const win32::GUID iids[] = {*InstallModeTracingIid()};
    InstallServiceWorkItem service(
        GetTracingServiceName(), GetTracingServiceDisplayName(), u"tracing", 3,
        base::CommandLine(program), base::CommandLine{FilePath()},
        GetProductStateKeyPath(), clsids, iids, {});
    ASSERT_TRUE(service.Do());
  }

  // Makes the machine-wide product state key, as the install list has by
  // the time the helper items run; with a |version|, a product of that
  // version on |channel| is installed.
  static void WriteProductState(const char16_t* version,
                                const char16_t* channel) {
    base::win::RegistryKey state;
    ASSERT_EQ(state.Create(win32::HKEY_LOCAL_MACHINE,
                           GetProductStateKeyPath().c_str(),
                           win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
              win32::ERROR_SUCCESS);
    if (!version) return;
    ASSERT_EQ(state.WriteValue(u"pv", version), win32::ERROR_SUCCESS);
    ASSERT_EQ(state.WriteValue(u"channel", channel), win32::ERROR_SUCCESS);
  }

  // The program the tracing service runs, or "<none>" without a service.
  static std::u16string TracingServiceProgram() {
    std::u16string program = u"<none>";
    win32::SC_HANDLE scm =
        win32::OpenSCManagerW(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
    win32::SC_HANDLE service = win32::OpenServiceW(
        scm, GetTracingServiceName().c_str(), win32::SERVICE_QUERY_CONFIG);
    if (service) {
      alignas(win32::QUERY_SERVICE_CONFIGW) unsigned char buffer[8192];
      auto* config = reinterpret_cast<win32::QUERY_SERVICE_CONFIGW*>(buffer);
      win32::DWORD needed = 0;
      if (win32::QueryServiceConfigW(service, config, sizeof(buffer), &needed))
        program = config->lpBinaryPathName;
      win32::CloseServiceHandle(service);
    }
    win32::CloseServiceHandle(scm);
    return program;
  }

  static void WriteEntry(win32::HKEY root, const std::u16string& name) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(root, GetWerHelperRegistryPath().c_str(),
                         win32::KEY_SET_VALUE),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(name.c_str(), kEntryData), win32::ERROR_SUCCESS);
  }
};

TEST_F(UpdateHelperWorkItemsTest, HelperEntriesOfOtherVersionsGo) {
  struct WerCase {
    const char16_t* name;
    bool removed;
  } const kEntries[] = {
      {u"C:\\app\\150.0.1.2\\lumora_wer.dll", true},
      // Letter case of the directory and the file name does not matter.
      {u"c:\\APP\\151.0.0.1\\LUMORA_WER.DLL", true},
      {u"C:\\app\\beta\\lumora_wer.dll", false},
      {u"C:\\app\\lumora_wer.dll", false},
      {u"C:\\other\\150.0.1.2\\lumora_wer.dll", false},
      {u"C:\\application\\150.0.1.2\\lumora_wer.dll", false},
      {u"C:\\app\\150.0.1.2\\other.dll", false},
      // Not a version, though narrowed to 8 bits it would read "150.0.0.0".
      {u"C:\\app\\15\u0130.0.0.0\\lumora_wer.dll", false},
  };
  for (const WerCase& entry : kEntries)
    WriteEntry(win32::HKEY_CURRENT_USER, entry.name);
  auto list = WorkItem::CreateWorkItemList();
  AddWerHelperWorkItems(win32::HKEY_CURRENT_USER, FilePath(u"C:\\app"),
                        list.get());
  ASSERT_TRUE(list->Do());
  for (const WerCase& entry : kEntries) {
    EXPECT_EQ(Entry(win32::HKEY_CURRENT_USER, entry.name).has_value(),
              !entry.removed)
        << base::UTF16ToUTF8(entry.name);
  }
  // A target written with its separator selects the same entries.
  WriteEntry(win32::HKEY_CURRENT_USER, u"C:\\app\\150.0.1.2\\lumora_wer.dll");
  list = WorkItem::CreateWorkItemList();
  AddWerHelperWorkItems(win32::HKEY_CURRENT_USER, FilePath(u"C:\\app\\"),
                        list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_FALSE(
      Entry(win32::HKEY_CURRENT_USER, u"C:\\app\\150.0.1.2\\lumora_wer.dll"));
}

// A user-level install: the helper of the new version registered with data
// 0 under the user's hive (also over an existing entry), the previous
// version's entry gone, the clean-up values written and the experiment
// labels dropped.
TEST_F(UpdateHelperWorkItemsTest, UserLevelValues) {
  InitStates({.verbose_logging = true});
  const std::u16string target = target_.value();
  WriteEntry(win32::HKEY_CURRENT_USER, target + u"\\1.0.0.0\\lumora_wer.dll");
  WriteEntry(win32::HKEY_CURRENT_USER, target + u"\\2.0.0.0\\lumora_wer.dll");
  base::win::RegistryKey state;
  ASSERT_EQ(state.Create(win32::HKEY_CURRENT_USER,
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
            win32::ERROR_SUCCESS);
  ASSERT_EQ(state.WriteValue(u"experiment_labels", u"x"), win32::ERROR_SUCCESS);
  state.Close();

  const FilePath new_setup = target_.Append(u"2.0.0.0\\Installer\\setup.exe");
  auto list = WorkItem::CreateWorkItemList();
  AddUpdateHelperWorkItems(*found_state_, base::Version("2.0.0.0"),
                           *installer_state_, new_setup, list.get());
  ASSERT_TRUE(list->Do());

  EXPECT_FALSE(
      Entry(win32::HKEY_CURRENT_USER, target + u"\\1.0.0.0\\lumora_wer.dll"));
  EXPECT_EQ(
      Entry(win32::HKEY_CURRENT_USER, target + u"\\2.0.0.0\\lumora_wer.dll"),
      0u);
  EXPECT_FALSE(
      Entry(win32::HKEY_LOCAL_MACHINE, target + u"\\2.0.0.0\\lumora_wer.dll"));
  const win32::HKEY root = win32::HKEY_CURRENT_USER;
  EXPECT_EQ(test::ProductStateValue(root, u"DowngradeCleanupCommand"),
            "\"" + new_setup.AsUTF8Unsafe() +
                "\" --cleanup-for-downgrade-version=$1 "
                "--cleanup-for-downgrade-operation=$2 --verbose-logging");
  EXPECT_EQ(
      test::ProductStateValue(root, u"CleanInstallRequiredForVersionBelow"),
      "85.0.4169.0");
  EXPECT_EQ(test::ProductStateValue(root, u"experiment_labels"), "missing");
}

struct TracingCase {
  bool installed;
  // The channel of the installed product; null for no product.
  const char16_t* channel;
  bool installed_after;
};

class TracingServiceTest : public UpdateHelperWorkItemsTest,
                           public ::testing::WithParamInterface<TracingCase> {};

// A machine-wide update keeps an installed tracing service, removes that of
// a dev-channel product (and puts it back when rolled back), and never adds
// one.
TEST_P(TracingServiceTest, KeptCurrentOrRemoved) {
  const TracingCase& c = GetParam();
  InitStates({.system_level = true});
  if (c.installed)
    InstallTracingService(target_.Append(u"1.0.0.0\\tracing_service.exe"));
  WriteProductState(c.channel ? u"1.0.0.0" : nullptr, c.channel);
  InitStates({.system_level = true});
  auto list = WorkItem::CreateWorkItemList();
  AddUpdateHelperWorkItems(
      *found_state_, base::Version("2.0.0.0"), *installer_state_,
      target_.Append(u"2.0.0.0\\Installer\\setup.exe"), list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(
      InstallServiceWorkItem::IsComServiceInstalled(*InstallModeTracingClsid()),
      c.installed_after);
  list->Rollback();
  EXPECT_EQ(
      InstallServiceWorkItem::IsComServiceInstalled(*InstallModeTracingClsid()),
      c.installed);
}

// The rollback of a failed update of a dev-channel product puts the removed
// service back running the program it ran, which the rollback keeps, and
// never the new version's, which it removes; when that program cannot be
// read, the installed version's; with neither, the service stays removed
// and the rollback says so.
TEST_F(UpdateHelperWorkItemsTest, TracingServicePutBackRunsTheProgramItRan) {
  InitStates({.system_level = true});
  const FilePath version_1 =
      GetTracingServicePath(target_, base::Version("1.0.0.0"));
  const FilePath version_2 =
      GetTracingServicePath(target_, base::Version("2.0.0.0"));
  const FilePath version_3 =
      GetTracingServicePath(target_, base::Version("3.0.0.0"));
  const struct {
    const char* name;
    // The installed product's version; null for no product.
    const char16_t* installed;
    FilePath service_program;
    bool program_unreadable;
    // The program after the rollback; empty for no service.
    FilePath program_after;
  } kCases[] = {
      {"the installed version's", u"1.0.0.0", version_1, false, version_1},
      // As the rename that finishes an update finds it: the product already
      // says the new version, the service still runs the old one's program.
      {"an older version's", u"2.0.0.0", version_1, false, version_1},
      {"no product's", nullptr, version_1, false, version_1},
      {"one that cannot be read", u"2.0.0.0", version_1, true, version_2},
      {"one that cannot be read, of no product", nullptr, version_1, true,
       FilePath()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    win32::test::ScopedMachine machine;
    InitStates({.system_level = true});
    InstallTracingService(c.service_program);
    WriteProductState(c.installed, u"dev");
    InitStates({.system_level = true});
    ASSERT_EQ(TracingServiceProgram(),
              base::CommandLine(c.service_program).GetCommandLineString());

    auto list = WorkItem::CreateWorkItemList();
    AddUpdateHelperWorkItems(
        *found_state_, base::Version("3.0.0.0"), *installer_state_,
        target_.Append(u"3.0.0.0\\Installer\\setup.exe"), list.get());
    if (c.program_unreadable)
      win32::fault::Inject("QueryServiceConfigW", win32::ERROR_ACCESS_DENIED);
    ASSERT_TRUE(list->Do());
    win32::fault::ClearAll();
    ASSERT_EQ(TracingServiceProgram(), u"<none>");
    list->Rollback();
    EXPECT_EQ(list->rollback_complete(), !c.program_after.empty());
    EXPECT_EQ(TracingServiceProgram(),
              c.program_after.empty()
                  ? u"<none>"
                  : base::CommandLine(c.program_after).GetCommandLineString());
    EXPECT_NE(TracingServiceProgram(),
              base::CommandLine(version_3).GetCommandLineString());
  }
}

// The removed service of a dev-channel product that the rollback cannot put
// back makes the rollback incomplete.
TEST_F(UpdateHelperWorkItemsTest, TracingServiceNotPutBackIsReported) {
  InitStates({.system_level = true});
  InstallTracingService(target_.Append(u"1.0.0.0\\tracing_service.exe"));
  WriteProductState(u"1.0.0.0", u"dev");
  InitStates({.system_level = true});
  auto list = WorkItem::CreateWorkItemList();
  AddUpdateHelperWorkItems(
      *found_state_, base::Version("2.0.0.0"), *installer_state_,
      target_.Append(u"2.0.0.0\\Installer\\setup.exe"), list.get());
  ASSERT_TRUE(list->Do());
  ASSERT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(
      *InstallModeTracingClsid()));
  win32::fault::Inject("CreateServiceW", win32::ERROR_ACCESS_DENIED);
  list->Rollback();
  win32::fault::ClearAll();
  EXPECT_FALSE(list->rollback_complete());
}

INSTANTIATE_TEST_SUITE_P(Cases, TracingServiceTest,
                         ::testing::Values(TracingCase{false, u"", false},
                                           TracingCase{true, u"", true},
                                           TracingCase{true, u"dev", false},
                                           TracingCase{true, nullptr, false}));

}  // namespace
}  // namespace installer
