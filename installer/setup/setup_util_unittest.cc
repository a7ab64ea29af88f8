#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/system_directories.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

class SetupUtilTest : public win32::test::MachineTest {
 protected:
  base::FilePath TempDir() {
    base::FilePath temp;
    EXPECT_TRUE(base::GetTempDir(&temp));
    return temp;
  }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  ScopedInstallDetails details_;
};

TEST_F(SetupUtilTest, FindNewestVersionDir) {
  struct Case {
    std::vector<std::u16string> dirs;
    const char* expected;  // null: none
  } cases[] = {
      {{u"1.2.3.4", u"10.0.0.1", u"abc", u"2.0"}, "10.0.0.1"},
      {{u"abc", u"0.0.0.0"}, nullptr},
      {{}, nullptr},
      // U+0139's low byte is '9': narrowing would invent version 9.0.0.0.
      {{u"1.0.0.0", u"\u0139.0.0.0"}, "1.0.0.0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const base::FilePath root =
        TempDir().AppendASCII("tree" + std::to_string(n++));
    ASSERT_TRUE(base::CreateDirectory(root));
    for (const std::u16string& dir : c.dirs)
      ASSERT_TRUE(base::CreateDirectory(root.Append(dir)));
    // A file with a version name is no version directory.
    ASSERT_TRUE(base::WriteFile(root.Append(u"99.0.0.0"), "x"));
    const std::optional<base::Version> result = FindNewestVersionDir(root);
    if (c.expected) {
      ASSERT_TRUE(result) << c.expected;
      EXPECT_EQ(c.expected, result->GetString());
    } else {
      EXPECT_FALSE(result) << result->GetString();
    }
  }
}

TEST_F(SetupUtilTest, DeleteRegistryKeyPartialKeepsListedSubkeysOnly) {
  const std::u16string path = u"Software\\Partial";
  {
    base::win::RegistryKey key(win32::HKEY_CURRENT_USER, path.c_str(),
                               win32::KEY_ALL_ACCESS);
    for (const char16_t* sub :
         {u"EXTENSIONS\\Deep", u"Other\\Deep\\Deeper", u"N\u00e4me", u"Zeta"}) {
      base::win::RegistryKey(key.Handle(), sub, win32::KEY_ALL_ACCESS)
          .WriteValue(u"v", u"x");
    }
    key.WriteValue(u"one", u"1");
    key.WriteValue(u"two", win32::DWORD{2});
    key.WriteValue(u"", u"default");
  }
  DeleteRegistryKeyPartial(win32::HKEY_CURRENT_USER, path, {u"Extensions"});

  base::win::RegistryKey key(win32::HKEY_CURRENT_USER, path.c_str(),
                             win32::KEY_READ);
  ASSERT_TRUE(key.Valid());
  std::vector<std::u16string> left;
  for (base::win::RegistryKeyIterator it(win32::HKEY_CURRENT_USER, path.c_str(),
                                         0);
       it.Valid(); ++it) {
    left.push_back(it.Name());
  }
  EXPECT_EQ(std::vector<std::u16string>{u"EXTENSIONS"}, left);
  EXPECT_EQ(0u, key.GetValueCount().count);
  base::win::RegistryKey kept(win32::HKEY_CURRENT_USER,
                              (path + u"\\Extensions\\Deep").c_str(),
                              win32::KEY_READ);
  EXPECT_TRUE(kept.HasValue(u"v"));
  key.Close();

  // Nothing kept, nothing left: the key itself goes.
  DeleteRegistryKeyPartial(win32::HKEY_CURRENT_USER, path, {});
  EXPECT_NE(win32::ERROR_SUCCESS,
            base::win::RegistryKey().Open(win32::HKEY_CURRENT_USER,
                                          path.c_str(), win32::KEY_READ));

  // A missing key is not an error.
  test::LogCapture log;
  DeleteRegistryKeyPartial(win32::HKEY_CURRENT_USER, path, {u"Extensions"});
  EXPECT_FALSE(log.Contains("Failed"));
}

TEST_F(SetupUtilTest, BackgroundModeOnlyFromLowPriority) {
  EXPECT_FALSE(EnterBackgroundProcessMode());
  ASSERT_TRUE(win32::SetPriorityClass(win32::GetCurrentProcess(),
                                      win32::IDLE_PRIORITY_CLASS));
  EXPECT_TRUE(EnterBackgroundProcessMode());
  win32::SetPriorityClass(win32::GetCurrentProcess(),
                          win32::NORMAL_PRIORITY_CLASS);
}

TEST_F(SetupUtilTest, SwitchesAndPreferences) {
  for (const char* legacy : {"ready-mode", "quick-enable-cf", "app-launcher",
                             "migrate-lumora-frame"}) {
    base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
    command_line.AppendSwitch("system-level");
    command_line.AppendSwitch(legacy);
    EXPECT_TRUE(ContainsUnsupportedSwitch(command_line)) << legacy;
  }
  base::CommandLine plain(base::FilePath(u"C:\\setup.exe"));
  plain.AppendSwitch("uninstall");
  EXPECT_FALSE(ContainsUnsupportedSwitch(plain));

  EXPECT_TRUE(IsDowngradeAllowed(
      InitialPreferences(R"({"distribution":{"allow_downgrade":true}})")));
  EXPECT_FALSE(IsDowngradeAllowed(
      InitialPreferences(R"({"distribution":{"allow_downgrade":false}})")));
  EXPECT_FALSE(IsDowngradeAllowed(InitialPreferences("{}")));
}

TEST_F(SetupUtilTest, RecordUnpackStatusNamesTheArchive) {
  base::HistogramTester histograms;
  RecordUnpackStatus(0, UNCOMPRESSED_ARCHIVE);
  RecordUnpackStatus(4, COMPRESSED_ARCHIVE);
  EXPECT_EQ(1,
            histograms.GetBucketCount(
                "Setup.Install.LzmaUnPackStatus_UncompressedLumoraArchive", 0));
  EXPECT_EQ(1,
            histograms.GetBucketCount(
                "Setup.Install.LzmaUnPackStatus_CompressedLumoraArchive", 4));
}

TEST_F(SetupUtilTest, EventLogProviderRegistration) {
  const std::u16string key_path =
      u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
      u"QUISK Browser";
  EXPECT_EQ(u"QUISK Browser", GetEventLogProviderName());
  const base::FilePath dir(
      u"C:\\Program Files\\Quisk\\QUISK Browser\\Application");
  RegisterEventLogProvider(dir, base::Version("1.2.3.4"));
  {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, key_path.c_str(),
                               win32::KEY_READ);
    win32::DWORD value = 0;
    EXPECT_EQ(win32::ERROR_SUCCESS, key.ReadValueDW(u"TypesSupported", &value));
    EXPECT_EQ(7u, value);
    std::u16string file;
    EXPECT_EQ(win32::ERROR_SUCCESS,
              key.ReadValue(u"ParameterMessageFile", &file));
    EXPECT_EQ(dir.value() + u"\\1.2.3.4\\eventlog_provider.dll", file);
  }
  DeregisterEventLogProvider();
  EXPECT_NE(win32::ERROR_SUCCESS,
            base::win::RegistryKey().Open(win32::HKEY_LOCAL_MACHINE,
                                          key_path.c_str(), win32::KEY_READ));

  // Without rights nothing is left half-written.
  win32::test::ScopedTokenSettings user{
      win32::test::AdministratorSettings(/*elevated=*/false)};
  RegisterEventLogProvider(dir, base::Version("1.2.3.4"));
  EXPECT_NE(win32::ERROR_SUCCESS,
            base::win::RegistryKey().Open(win32::HKEY_LOCAL_MACHINE,
                                          key_path.c_str(), win32::KEY_READ));
}

TEST_F(SetupUtilTest, LegacyBinariesKeyGoesOnlyAfterSuccess) {
  InstallationState installation;
  installation.Initialize();
  InstallerState state;
  state.Initialize(base::CommandLine(base::FilePath(u"C:\\setup.exe")),
                   InitialPreferences("{}"), installation);
  auto make_key = [] {
    base::win::RegistryKey(win32::HKEY_CURRENT_USER,
                           u"Software\\Valdrine Binaries",
                           win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY)
        .WriteValue(u"x", u"y");
  };
  auto key_exists = [] {
    return base::win::RegistryKey().Open(
               win32::HKEY_CURRENT_USER, u"Software\\Valdrine Binaries",
               win32::KEY_READ | win32::KEY_WOW64_32KEY) ==
           win32::ERROR_SUCCESS;
  };
  make_key();
  DeleteLegacyBinariesKey(state, kInstallFailed);
  EXPECT_TRUE(key_exists());
  DeleteLegacyBinariesKey(state, kInUseUpdated);
  EXPECT_FALSE(key_exists());
}

TEST_F(SetupUtilTest, CompanionPaths) {
  const base::FilePath target(u"C:\\T");
  const base::Version version("1.2.3.4");
  EXPECT_EQ(u"C:\\T\\1.2.3.4\\notification_helper.exe",
            GetNotificationHelperPath(target, version).value());
  EXPECT_EQ(u"C:\\T\\1.2.3.4\\lumora_wer.dll",
            GetWerHelperPath(target, version).value());
  EXPECT_EQ(u"C:\\T\\1.2.3.4\\elevation_service.exe",
            GetElevationServicePath(target, version).value());
  EXPECT_EQ(u"C:\\T\\1.2.3.4\\elevated_tracing_service.exe",
            GetTracingServicePath(target, version).value());
}

TEST_F(SetupUtilTest, DowngradeVersionItem) {
  struct Case {
    const char* recorded;  // null: none
    const char* current;
    const char* next;
    const char* expected;  // the value afterwards; null: absent
  } cases[] = {
      {nullptr, "", "110.0.0.0", nullptr},               // first install
      {"120.0.0.0", "", "110.0.0.0", nullptr},           // first install
      {nullptr, "120.0.0.0", "110.0.0.0", "120.0.0.0"},  // first downgrade
      {"125.0.0.0", "120.0.0.0", "110.0.0.0", "125.0.0.0"},
      {"120.0.0.0", "110.0.0.0", "115.0.0.0", "120.0.0.0"},  // still below
      {"120.0.0.0", "115.0.0.0", "120.0.0.0", nullptr},      // back up
      {nullptr, "110.0.0.0", "115.0.0.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.recorded ? c.recorded : "-") << " "
                                    << c.current << " -> " << c.next);
    base::win::RegistryKey key(win32::HKEY_CURRENT_USER,
                               GetProductStateKeyPath().c_str(),
                               win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY);
    key.DeleteValue(u"DowngradeVersion");
    if (c.recorded)
      key.WriteValue(u"DowngradeVersion",
                     base::ASCIIToWide(c.recorded).c_str());
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    AddUpdateDowngradeVersionItem(win32::HKEY_CURRENT_USER,
                                  base::Version(c.current),
                                  base::Version(c.next), list.get());
    ASSERT_TRUE(list->Do());
    std::u16string value;
    if (c.expected) {
      EXPECT_EQ(win32::ERROR_SUCCESS,
                key.ReadValue(u"DowngradeVersion", &value));
      EXPECT_EQ(base::ASCIIToWide(c.expected), value);
    } else {
      EXPECT_FALSE(key.HasValue(u"DowngradeVersion"));
    }
  }
}

class DeleteFileFromTempProcessTest : public SetupUtilTest {
 protected:
  static bool WaitGone(const base::FilePath& path, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (!base::PathExists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !base::PathExists(path);
  }
};

// The machine's own rundll32.exe, which its seeding placed, runs the queued
// sleep, deletion and exit.
TEST_F(DeleteFileFromTempProcessTest, DeletesTheFileAfterTheDelay) {
  const base::FilePath file = TempDir().Append(u"leftover setup.exe");
  ASSERT_TRUE(base::WriteFile(file, "x"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DeleteFileFromTempProcess(file, 500));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(400));
  EXPECT_TRUE(base::PathExists(file));
  EXPECT_TRUE(WaitGone(file, 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500));
}

TEST_F(DeleteFileFromTempProcessTest, NothingStartsWithoutTheSystemProgram) {
  char16_t system[win32::MAX_PATH];
  ASSERT_NE(0u, win32::GetSystemDirectoryW(system, win32::MAX_PATH));
  ASSERT_TRUE(base::DeleteFile(base::FilePath(system).Append(u"rundll32.exe")));
  const base::FilePath file = TempDir().Append(u"kept.exe");
  ASSERT_TRUE(base::WriteFile(file, "x"));
  EXPECT_FALSE(DeleteFileFromTempProcess(file, 0));
  EXPECT_TRUE(base::PathExists(file));
}

// A path larger than the memory a suspended child can be given: the child
// never runs, and the call says it did not start it.
TEST_F(DeleteFileFromTempProcessTest, APathTheChildCannotTakeIsReported) {
  test::LogCapture log;
  const base::FilePath path = TempDir().Append(std::u16string(20000, u'x'));
  EXPECT_FALSE(DeleteFileFromTempProcess(path, 0));
  EXPECT_TRUE(log.Contains("VirtualAllocEx"));
}

TEST_F(DeleteFileFromTempProcessTest, LockedFileStays) {
  const base::FilePath file = TempDir().Append(u"locked.exe");
  ASSERT_TRUE(base::WriteFile(file, "x"));
  win32::HANDLE handle = win32::CreateFileW(
      file.value().c_str(), win32::FILE_GENERIC_READ, win32::FILE_SHARE_READ,
      nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(win32::INVALID_HANDLE_VALUE, handle);
  ASSERT_TRUE(DeleteFileFromTempProcess(file, 0));
  EXPECT_FALSE(WaitGone(file, 1500));
  win32::CloseHandle(handle);
}

}  // namespace
}  // namespace installer
