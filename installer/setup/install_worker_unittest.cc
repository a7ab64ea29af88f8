/*
 * Tests the lists that the install worker builds, checking the files and registry values they
 * leave behind. Each test first calls InitStates to pick the level and flags, because every helper
 * here dereferences installer_state_. It then builds a WorkItemList with AddInstallWorkItems or
 * AddUninstallEntryWorkItems, runs Do, checks the target tree and registry values, and often calls
 * Rollback to check that the list undoes itself. The registry helpers return std::nullopt for a
 * missing key or value, so an absent value compares directly against std::nullopt. The fault-sweep
 * tests hand a factory to the sweep, which builds a fresh list for each run and checks rollback
 * after a failure injected at each platform call in turn.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/product/install_details.h"
#include "installer/setup/brand_work_items.h"
#include "installer/setup/generate_visual_elements_manifest_work_item.h"
#include "installer/setup/install_context.h"
#include "installer/setup/install_worker.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/locale_compression.h"
#include "installer/setup/notification_helper_registration.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_util.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/test/registry_test_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/shlwapi/os_query.h"
#include "win32/types.h"
#include "win32/wofutil/wof.h"

namespace installer {
namespace {

using base::FilePath;
using test::InstallFixture;
using test::InstallOptions;
using FileTree = std::map<std::u16string, std::string>;

// ORed into the access mask of every helper below, so they all open the 32-bit registry view under
// the installer state's root key.
constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

// Adds registry read and write helpers to the install fixture, plus a runner that keeps the last
// install list so a test can roll it back after its checks.
class InstallWorkerTest : public InstallFixture {
 protected:
  // Yields std::nullopt both when the key cannot be opened and when the value cannot be read as a
  // string, so a test cannot tell those two cases apart; after a rollback, either one means the
  // value is gone.
  std::optional<std::u16string> ReadString(const std::u16string& key,
                                           const char16_t* name) const {
    base::win::RegistryKey reg;
    if (reg.Open(installer_state_->root_key(), key.c_str(),
                 win32::KEY_READ | kWow64) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::u16string value;
    if (reg.ReadValue(name, &value) != win32::ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }

  // The DWORD counterpart of ReadString. The 0 it starts with is never returned, because a failed
  // read gives std::nullopt instead.
  std::optional<win32::DWORD> ReadDword(const std::u16string& key,
                                        const char16_t* name) const {
    base::win::RegistryKey reg;
    if (reg.Open(installer_state_->root_key(), key.c_str(),
                 win32::KEY_READ | kWow64) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    win32::DWORD value = 0;
    if (reg.ReadValueDW(name, &value) != win32::ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }

  // Seeds a product state value before the list runs. Create opens the key or makes it, so this
  // also works before any install. A failed ASSERT_EQ here returns only from this helper, and the
  // test itself keeps running.
  void WriteStateString(const char16_t* name, const char16_t* value) {
    base::win::RegistryKey reg;
    ASSERT_EQ(reg.Create(installer_state_->root_key(),
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | kWow64),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteValue(name, value), win32::ERROR_SUCCESS);
  }

  // Reads the product state key under the current root key, so the result follows the level last
  // given to InitStates.
  std::optional<std::u16string> StateValue(const char16_t* name) const {
    return ReadString(GetProductStateKeyPath(), name);
  }

  // Runs the whole install list of |version| and keeps it for a rollback.
  bool RunInstallList(const std::string& version) {
    // The source tree has to exist before the list is built, because the context MakeContext
    // returns points at it.
    MakeSource(version);
    // Each call replaces list_, so a later Rollback undoes only the most recent run.
    list_ = WorkItem::CreateWorkItemList();
    AddInstallWorkItems(MakeContext(version), list_.get());
    return list_->Do();
  }

  // Holds the list from the last RunInstallList, so the test can call Rollback on it after
  // checking the results.
  std::unique_ptr<WorkItemList> list_;
};

// Each case calls InitStates again, so the flags of one case never carry into the next. The
// results show the switch order: --msi comes before --system-level, and --system-level comes
// before --verbose-logging.
TEST_F(InstallWorkerTest, UninstallArgumentsFollowLevelAndFlags) {
  struct Case {
    InstallOptions options;
    const char16_t* expected;
  } cases[] = {
      {{}, u" --uninstall"},
      {{.verbose_logging = true}, u" --uninstall --verbose-logging"},
      {{.system_level = true, .verbose_logging = true},
       u" --uninstall --system-level --verbose-logging"},
      {{.system_level = true, .msi = true},
       u" --uninstall --msi --system-level"},
  };
  for (const Case& c : cases) {
    InitStates(c.options);
    // An empty program path, because only the arguments string is compared.
    base::CommandLine command_line{FilePath()};
    AppendUninstallArguments(*installer_state_, &command_line);
    // GetArgumentsString has no leading space, so one is prepended to match the expected strings,
    // which start with a space.
    EXPECT_EQ(u" " + command_line.GetArgumentsString(), c.expected);
  }
}

TEST_F(InstallWorkerTest, UninstallEntryValuesAndTheirRollback) {
  InitStates({.verbose_logging = true});
  // 98765 is the size that comes back as EstimatedSize below. The version's third and fourth
  // parts, 8010 and 52, become VersionMajor and VersionMinor.
  MakeContext("153.0.8010.52", 98765);
  auto list = WorkItem::CreateWorkItemList();
  AddUninstallEntryWorkItems(*context_, list.get());
  ASSERT_TRUE(list->Do());

  // The uninstaller is the setup.exe copied into the new version's Installer directory, not the
  // setup that is running.
  const std::u16string new_setup =
      target_.value() + u"\\153.0.8010.52\\Installer\\setup.exe";
  EXPECT_EQ(StateValue(u"UninstallString"), new_setup);
  EXPECT_EQ(StateValue(u"UninstallArguments"),
            u" --uninstall --verbose-logging");

  const std::u16string key = GetUninstallKeyPath();
  EXPECT_EQ(ReadString(key, u"DisplayName"), u"QUISK Browser");
  // The programs-list command quotes the setup path and appends the same switches the state key
  // keeps in UninstallArguments.
  EXPECT_EQ(ReadString(key, u"UninstallString"),
            u"\"" + new_setup + u"\" --uninstall --verbose-logging");
  EXPECT_EQ(ReadString(key, u"InstallLocation"), target_.value());
  EXPECT_EQ(ReadDword(key, u"EstimatedSize"), 98765u);
  // The icon is given as the executable path, a comma, and the install mode's icon index.
  EXPECT_EQ(ReadString(key, u"DisplayIcon"),
            target_.value() + u"\\lumora.exe," +
                base::ASCIIToWide(std::to_string(InstallModeAppIconIndex())));
  EXPECT_EQ(ReadDword(key, u"NoModify"), 1u);
  EXPECT_EQ(ReadDword(key, u"NoRepair"), 1u);
  EXPECT_EQ(ReadString(key, u"Publisher"), u"Quisk");
  EXPECT_EQ(ReadString(key, u"Version"), u"153.0.8010.52");
  EXPECT_EQ(ReadString(key, u"DisplayVersion"), u"153.0.8010.52");
  EXPECT_EQ(ReadString(key, u"InstallDate"), InstallUtil::GetCurrentDate());
  EXPECT_EQ(ReadDword(key, u"VersionMajor"), 8010u);
  EXPECT_EQ(ReadDword(key, u"VersionMinor"), 52u);

  // Rollback deletes the whole programs-list key as well as the state key's uninstall value.
  list->Rollback();
  EXPECT_FALSE(test::KeyExists(installer_state_->root_key(), key));
  EXPECT_EQ(StateValue(u"UninstallString"), std::nullopt);
}

// Each case still writes UninstallString under the state key. For example, "153.0.8010" has only
// three parts, so its entry gets DisplayVersion but neither VersionMajor nor VersionMinor.
TEST_F(InstallWorkerTest, UninstallEntryVariants) {
  // Windows Installer owns the programs-list entry; only a four-part version
  // carries the major and minor numbers.
  struct Case {
    InstallOptions options;
    const char* version;
    bool entry_written;
    bool numbers_written;
  } cases[] = {
      {{.system_level = true, .msi = true}, "153.0.8010.52", false, false},
      {{.system_level = true}, "153.0.8010", true, false},
      {{}, "1.2.3.4", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    InitStates(c.options);
    MakeContext(c.version);
    auto list = WorkItem::CreateWorkItemList();
    AddUninstallEntryWorkItems(*context_, list.get());
    ASSERT_TRUE(list->Do());
    const std::u16string key = GetUninstallKeyPath();
    EXPECT_TRUE(StateValue(u"UninstallString").has_value());
    EXPECT_EQ(ReadString(key, u"DisplayVersion").has_value(), c.entry_written);
    EXPECT_EQ(ReadDword(key, u"VersionMajor").has_value(), c.numbers_written);
    EXPECT_EQ(ReadDword(key, u"VersionMinor").has_value(), c.numbers_written);
    // Rolls back so that the next case does not start with this case's entry.
    list->Rollback();
  }
}

// A user-level first install, checked against the whole target tree and then rolled back to
// nothing.
TEST_F(InstallWorkerTest, FirstUserInstallLaysOutTreeAndValues) {
  InitStates({});
  ASSERT_TRUE(RunInstallList("2.0.0.1"));

  const FileTree expected = {
      {u"lumora.exe", "exe 2.0.0.1"},
      {u"lumora_proxy.exe", "proxy 2.0.0.1"},
      {u"SetupMetrics", "<dir>"},
      {u"2.0.0.1", "<dir>"},
      {u"2.0.0.1\\lumora.dll", "dll 2.0.0.1"},
      {u"2.0.0.1\\Locales", "<dir>"},
      {u"2.0.0.1\\Locales\\en-US.pak", "pak 2.0.0.1"},
      {u"2.0.0.1\\Installer", "<dir>"},
      {u"2.0.0.1\\Installer\\setup.exe", "setup 2.0.0.1"},
  };
  // In the expected map, a directory is listed with "<dir>" and a file with its contents. Each
  // file's contents name the version it came from.
  EXPECT_EQ(Tree(target_), expected);
  // The system-level pieces are absent at user level.
  EXPECT_FALSE(
      base::PathExists(target_.Append(u"2.0.0.1\\Installer\\lmrastp.exe")));

  EXPECT_EQ(StateValue(u"pv"), u"2.0.0.1");
  EXPECT_EQ(StateValue(u"name"), u"QUISK Browser");
  EXPECT_TRUE(StateValue(u"lang").has_value());
  EXPECT_EQ(StateValue(u"DowngradeVersion"), std::nullopt);

  // Rollback removes the target directory entirely, while the source tree it installed from is
  // still present afterwards.
  list_->Rollback();
  EXPECT_FALSE(base::PathExists(target_));
  EXPECT_TRUE(base::PathExists(source_.Append(u"2.0.0.1\\lumora.dll")));
  EXPECT_TRUE(base::PathExists(source_.Append(u"lumora.exe")));
  EXPECT_EQ(StateValue(u"pv"), std::nullopt);
}

// A user-level install keeps a lang value that is already there. After InitStates switches to
// system level, StateValue reads under the system root, where the install writes no lang at all.
TEST_F(InstallWorkerTest, ExistingLanguageSurvivesAndSystemLevelWritesNone) {
  InitStates({});
  WriteStateString(u"lang", u"fr");
  ASSERT_TRUE(RunInstallList("1.0.0.0"));
  EXPECT_EQ(StateValue(u"lang"), u"fr");

  InitStates({.system_level = true});
  ASSERT_TRUE(RunInstallList("1.0.0.0"));
  EXPECT_EQ(StateValue(u"lang"), std::nullopt);
  EXPECT_TRUE(
      base::PathExists(target_.Append(u"1.0.0.0\\Installer\\lmrastp.exe")));
}

// Only an exact match for "en-us", in any letter case, is shortened, and the shortening keeps the
// first two characters as they were typed. So "EN-us" gives "EN", while "en-usa" and "en-gb" stay
// unchanged.
TEST_F(InstallWorkerTest, LanguageTagToRecord) {
  struct Case {
    const char16_t* selected;
    const char16_t* recorded;
  } cases[] = {
      {u"en-us", u"en"}, {u"EN-us", u"EN"},      {u"en-gb", u"en-gb"},
      {u"fr", u"fr"},    {u"en-usa", u"en-usa"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LanguageTagToRecord(c.selected), c.recorded)
        << base::WideToUTF8(c.selected);
}

// Seeds the old version's archive copy and both executable markers, so the test can check that a
// normal update removes all three while keeping the old version's directory.
TEST_F(InstallWorkerTest, UpdateReplacesExecutableAndDropsOldArchiveCopy) {
  InitStates({});
  InstallVersion("1.0.0.0");
  const FilePath old_archive = target_.Append(u"1.0.0.0\\Installer\\lumora.7z");
  ASSERT_TRUE(base::WriteFile(old_archive, "archive"));
  ASSERT_TRUE(base::WriteFile(target_.Append(u"new_lumora.exe"), "stale"));
  ASSERT_TRUE(base::WriteFile(target_.Append(u"old_lumora.exe"), "older"));

  ASSERT_TRUE(RunInstallList("2.0.0.0"));
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(target_.Append(u"lumora.exe"), &contents));
  EXPECT_EQ(contents, "exe 2.0.0.0");
  // A stale in-use marker goes when the executable could be replaced.
  EXPECT_FALSE(base::PathExists(target_.Append(u"new_lumora.exe")));
  EXPECT_FALSE(base::PathExists(target_.Append(u"old_lumora.exe")));
  EXPECT_FALSE(base::PathExists(old_archive));
  EXPECT_TRUE(base::PathExists(target_.Append(u"1.0.0.0\\lumora.dll")));
  EXPECT_EQ(StateValue(u"pv"), u"2.0.0.0");
}

TEST_F(InstallWorkerTest, UpdateWhileRunningPlacesNewExecutableBeside) {
  InitStates({});
  InstallVersion("1.0.0.0");
  // This path gets a read handle below that shares read access only.
  const FilePath exe = target_.Append(u"lumora.exe");
  // The running browser holds its executable without write sharing.
  win32::HANDLE running = win32::CreateFileW(
      exe.value().c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
      win32::OPEN_EXISTING, 0, nullptr);
  // Because the handle denies write and delete sharing, the update cannot replace lumora.exe in
  // place.
  ASSERT_NE(running, win32::INVALID_HANDLE_VALUE);

  // The handle is closed before the ASSERT, so a failed run does not leave the file held open for
  // the later tests.
  const bool done = RunInstallList("2.0.0.0");
  win32::CloseHandle(running);
  ASSERT_TRUE(done);

  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(exe, &contents));
  // The running executable is left as it was, and the list still succeeds by writing the new one
  // to new_lumora.exe.
  EXPECT_EQ(contents, "exe 1.0.0.0");
  ASSERT_TRUE(
      base::ReadFileToString(target_.Append(u"new_lumora.exe"), &contents));
  EXPECT_EQ(contents, "exe 2.0.0.0");
}

// Here setup.exe runs from the installed version's own Installer directory. Current and new are
// the same version, and afterwards that file still holds its original contents.
TEST_F(InstallWorkerTest, RerunFromInstalledCopySkipsSetupCopy) {
  InitStates({});
  InstallVersion("3.0.0.0");
  // The installed copy itself runs the install of the same version.
  const FilePath installed_setup =
      target_.Append(u"3.0.0.0\\Installer\\setup.exe");
  MakeSource("3.0.0.0");
  current_version_ = base::Version("3.0.0.0");
  new_version_ = base::Version("3.0.0.0");
  // The context is built by hand, not with MakeContext, so that the setup path can point inside
  // the target.
  InstallContext context(*installer_state_, *found_state_, installed_setup,
                         current_version_, source_, temp_, new_version_, 1);
  auto list = WorkItem::CreateWorkItemList();
  AddInstallWorkItems(context, list.get());
  ASSERT_TRUE(list->Do());
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(installed_setup, &contents));
  EXPECT_EQ(contents, "setup 3.0.0.0");
}

// A machine-wide install registers Active Setup, the OS-upgrade command and
// the notification helper, and its rollback takes them out again.
TEST_F(InstallWorkerTest, MachineRegistrationsAndTheirRollback) {
  // System level only; the user-level test above shows that lmrastp.exe is not installed there.
  InitStates({.system_level = true});
  ASSERT_TRUE(RunInstallList("2.0.0.1"));
  const win32::HKEY hklm = win32::HKEY_LOCAL_MACHINE;
  base::win::RegistryKey key;
  std::u16string text;
  // Opens HKEY_LOCAL_MACHINE without kWow64, unlike the helpers, because the Active Setup key is
  // read here in the default view.
  ASSERT_EQ(key.Open(hklm, GetActiveSetupKeyPath().c_str(), win32::KEY_READ),
            win32::ERROR_SUCCESS);
  ASSERT_EQ(key.ReadValue(u"StubPath", &text), win32::ERROR_SUCCESS);
  // The StubPath runs the version's lmrastp.exe with --configure-user-settings and the installer's
  // own switches.
  EXPECT_EQ(text, u"\"" + target_.value() +
                      u"\\2.0.0.1\\Installer\\lmrastp.exe\" "
                      u"--configure-user-settings --verbose-logging "
                      u"--system-level");
  key.Close();
  const std::u16string command_key =
      GetProductStateKeyPath() + u"\\Commands\\on-os-upgrade";
  // The on-os-upgrade command carries %1, which fills --os-upgrade-versions.
  EXPECT_EQ(ReadString(command_key, u"CommandLine"),
            u"\"" + target_.value() +
                u"\\2.0.0.1\\Installer\\setup.exe\" --on-os-upgrade "
                u"--system-level --verbose-logging --os-upgrade-versions=%1");
  const std::u16string server_key =
      InstallUtil::GetClsidKeyPath() + u"\\LocalServer32";
  ASSERT_EQ(key.Open(hklm, server_key.c_str(), win32::KEY_READ),
            win32::ERROR_SUCCESS);
  ASSERT_EQ(key.ReadValue(u"ServerExecutable", &text), win32::ERROR_SUCCESS);
  EXPECT_EQ(text, target_.value() + u"\\2.0.0.1\\notification_helper.exe");
  key.Close();

  // A single rollback removes all three registrations: the Active Setup key, the server key and
  // the on-os-upgrade command.
  list_->Rollback();
  EXPECT_NE(key.Open(hklm, GetActiveSetupKeyPath().c_str(), win32::KEY_READ),
            win32::ERROR_SUCCESS);
  EXPECT_NE(key.Open(hklm, server_key.c_str(), win32::KEY_READ),
            win32::ERROR_SUCCESS);
  EXPECT_EQ(ReadString(command_key, u"CommandLine"), std::nullopt);
}

// The manifest follows the new version's elements directory: written when
// it exists, and an older manifest is gone when it does not.
TEST_F(InstallWorkerTest, VisualElementsManifestFollowsTheElementsDirectory) {
  // In the first pass the source has a VisualElements directory, so the manifest is written with
  // logo paths relative to the target, under the version.
  InitStates({});
  const FilePath manifest =
      target_.Append(u"lumora.VisualElementsManifest.xml");
  MakeSource("2.0.0.1");
  ASSERT_TRUE(
      base::CreateDirectory(source_.Append(u"2.0.0.1\\VisualElements")));
  list_ = WorkItem::CreateWorkItemList();
  AddInstallWorkItems(MakeContext("2.0.0.1"), list_.get());
  ASSERT_TRUE(list_->Do());
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(manifest, &contents));
  EXPECT_NE(
      contents.find("Square150x150Logo='2.0.0.1\\VisualElements\\Logo.png'"),
      std::string::npos);
  // Drops the first list and the temporary directory, so the second run starts from a clean temp_
  // while keeping the installed 2.0.0.1.
  list_.reset();
  ASSERT_TRUE(base::DeletePathRecursively(temp_));

  InitStates({});
  ASSERT_TRUE(RunInstallList("2.0.0.2"));
  EXPECT_FALSE(base::PathExists(manifest));
  // A failed update brings the previous manifest back.
  list_->Rollback();
  ASSERT_TRUE(base::ReadFileToString(manifest, &contents));
  EXPECT_NE(contents.find("2.0.0.1\\VisualElements"), std::string::npos);
}

// WofIsExternalFile reports the installed pack as backed by the Windows Overlay Filter's file
// provider.
TEST_F(InstallWorkerTest, LocalePacksAreHandedToTheFileProvider) {
  InitStates({});
  ASSERT_TRUE(RunInstallList("2.0.0.1"));
  win32::BOOL external = win32::FALSE;
  win32::ULONG provider = 0;
  ASSERT_EQ(win32::WofIsExternalFile(
                target_.Append(u"2.0.0.1\\Locales\\en-US.pak").value().c_str(),
                &external, &provider, nullptr, nullptr),
            win32::S_OK);
  EXPECT_TRUE(external);
  EXPECT_EQ(provider, win32::WOF_PROVIDER_FILE);
}

TEST_F(InstallWorkerTest, BrandFollowsTheDevicesManagement) {
  InitStates({});
  WriteStateString(u"brand", u"QXDA");
  // Marks the machine as a domain member and clears the cached managed-device state, so the brand
  // items see the change.
  setenv(win32::kDomainMemberVariable, "1", 1);
  base::win::internal::ResetManagedDeviceStateForTesting();
  const bool done = RunInstallList("2.0.0.1");
  // The environment and the cache are restored before the ASSERT, so that a failure cannot leak
  // the managed state into later tests.
  unsetenv(win32::kDomainMemberVariable);
  base::win::internal::ResetManagedDeviceStateForTesting();
  ASSERT_TRUE(done);
  EXPECT_EQ(StateValue(u"brand"), u"QXDM");
  list_->Rollback();
  // Rollback brings back the brand value that was there before the install.
  EXPECT_EQ(StateValue(u"brand"), u"QXDA");
}

// The manifest, notification helper, brand and language pack items undo
// themselves whatever platform call fails, over an installation that has
// all of them already.
TEST_F(InstallWorkerTest, RegistrationItemsRollBackAfterEachFault) {
  // The first install puts a manifest, a language pack, the notification helper and a brand in
  // place, so every item in the sweep has existing state to restore.
  InitStates({});
  MakeSource("1.0.0.0");
  ASSERT_TRUE(
      base::CreateDirectory(source_.Append(u"1.0.0.0\\VisualElements")));
  list_ = WorkItem::CreateWorkItemList();
  AddInstallWorkItems(MakeContext("1.0.0.0"), list_.get());
  ASSERT_TRUE(list_->Do());
  list_.reset();
  // Deletes temp_ so that the first item of each sweep run can create it again, as the backup
  // location for the manifest delete.
  ASSERT_TRUE(base::DeletePathRecursively(temp_));
  InitStates({});
  // The new version's directory, as the move of the install puts it.
  ASSERT_TRUE(
      base::CreateDirectory(target_.Append(u"2.0.0.0\\VisualElements")));
  ASSERT_TRUE(base::CreateDirectory(target_.Append(u"2.0.0.0\\Locales")));
  ASSERT_TRUE(
      base::WriteFile(target_.Append(u"2.0.0.0\\Locales\\en-US.pak"), "pak"));
  WriteStateString(u"brand", u"QXDA");
  setenv(win32::kDomainMemberVariable, "1", 1);
  base::win::internal::ResetManagedDeviceStateForTesting();

  const FilePath manifest =
      target_.Append(u"lumora.VisualElementsManifest.xml");
  // The factory builds a fresh list for each run, because a list that has been done or rolled back
  // is not reused for the next injected fault.
  const test::FaultSweepResult result =
      test::ExpectRollbackRestoresAfterEachFault(
          [&]() -> std::unique_ptr<WorkItem> {
            const InstallerState& state = *installer_state_;
            auto list = WorkItem::CreateWorkItemList();
            list->AddCreateDirWorkItem(temp_);
            AddWofCompressLocalesWorkItem(target_.Append(u"2.0.0.0"),
                                          list.get());
            list->AddDeleteTreeWorkItem(manifest, temp_);
            list->AddWorkItem(
                std::make_unique<GenerateVisualElementsManifestWorkItem>(
                    target_, base::Version("2.0.0.0")));
            AddNotificationHelperWorkItems(
                state.root_key(),
                target_.Append(u"2.0.0.0\\notification_helper.exe"),
                list.get());
            AddBrandWorkItems(state, list.get());
            return list;
          },
          ProductScope());
  unsetenv(win32::kDomainMemberVariable);
  base::win::internal::ResetManagedDeviceStateForTesting();
  // At least one run has to fail; otherwise no fault was injected and no rollback was tested.
  EXPECT_GT(result.failed_runs, 0);
}

// (installed, recorded DowngradeVersion, new) -> the value after the list.
struct DowngradeCase {
  // nullptr means nothing is installed before the list runs.
  const char* installed;
  // nullptr means no DowngradeVersion value is seeded before the list runs.
  const char16_t* recorded;
  const char* next;
  std::optional<std::u16string> expected;
};

class DowngradeVersionTest
    : public InstallWorkerTest,
      public ::testing::WithParamInterface<DowngradeCase> {};

TEST_P(DowngradeVersionTest, ValueAfterInstall) {
  const DowngradeCase& c = GetParam();
  // allow_downgrade is set in every case, so the version-lowering cases run as downgrades.
  InitStates({.allow_downgrade = true});
  if (c.installed) InstallVersion(c.installed);
  if (c.recorded) WriteStateString(u"DowngradeVersion", c.recorded);
  ASSERT_TRUE(RunInstallList(c.next));
  EXPECT_EQ(StateValue(u"DowngradeVersion"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DowngradeVersionTest,
    ::testing::Values(
        // A first install drops a leftover value.
        DowngradeCase{nullptr, u"5.0", "4.0.0.0", std::nullopt},
        // A downgrade records where it came from, or keeps an earlier record.
        DowngradeCase{"5.0.0.0", nullptr, "4.0.0.0", u"5.0.0.0"},
        DowngradeCase{"5.0.0.0", u"9.0", "4.0.0.0", u"9.0"},
        // An update keeps the record until it reaches the recorded version.
        DowngradeCase{"4.0.0.0", u"9.0", "5.0.0.0", u"9.0"},
        DowngradeCase{"4.0.0.0", u"9.0", "9.0.0.0", std::nullopt},
        DowngradeCase{"4.0.0.0", nullptr, "5.0.0.0", std::nullopt}));

// An update that fails at any platform call leaves the previous version's
// files and the registry exactly as they were, and no temporary directory.
// (User level: the machine-wide run adds the service item, whose own sweep
// lives with it, and takes longer than a test may.)
TEST_F(InstallWorkerTest, FailedUpdateRestoresPreviousInstallation) {
  InitStates({});
  InstallVersion("1.0.0.0");
  MakeSource("2.0.0.0");
  // The context is kept in context_, which the factory reads for each run.
  MakeContext("2.0.0.0");
  const test::FaultSweepResult result =
      test::ExpectRollbackRestoresAfterEachFault(
          [this]() -> std::unique_ptr<WorkItem> {
            auto list = WorkItem::CreateWorkItemList();
            AddInstallWorkItems(*context_, list.get());
            return list;
          },
          ProductScope());
  // At least one run has to fail; otherwise the sweep never reached a platform call that could
  // fail.
  EXPECT_GT(result.failed_runs, 0);
}

}  // namespace
}  // namespace installer
