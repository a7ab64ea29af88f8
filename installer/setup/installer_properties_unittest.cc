/*
 * Tests the code that rewrites Windows Installer's copy of a product's display version, estimated
 * size and install date, under a machine test fixture with an elevated administrator token.
 * Helpers build the InstallProperties and Uninstall key paths for one fixed product, write a
 * Values triple into a key, delete a key tree and read the triple back. Each case rebuilds its
 * keys, calls the function under test and compares what is left with the expected triple. The last
 * tests add Windows Installer's named execution mutex and a startup event to check the order of
 * signal, wait and write, and the process priority around the wait.
 */
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/metrics/test/histogram_tester.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "installer/setup/installer_properties.h"
#include "installer/util/install_util.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// Product GUID without braces, the form OverwriteInstallerProperties takes; UninstallKey adds the
// braces itself.
constexpr char16_t kProduct[] = u"12345678-ABCD-4EF0-9123-456789ABCDEF";
constexpr char16_t kVersion[] = u"1.0.101.0";

// The InstallProperties key under the S-1-5-18 user data, named by the packed form of kProduct
// that InstallUtil produces; the tests expect OverwriteInstallerProperties to write to this same
// path.
std::u16string PropertiesKey() {
  return u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData"
         u"\\S-1-5-18\\Products\\" +
         InstallUtil::GetMsiProductPackedGuid(kProduct) +
         u"\\InstallProperties";
}

std::u16string UninstallKey() {
  return u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" +
         std::u16string(kProduct) + u"}";
}

// The three values of one key as Windows Installer left them; nullopt
// stands for a value that is absent.
struct Values {
  std::optional<std::u16string> display_version;
  // Held as a DWORD because ReadValues reads it with ReadValueDW.
  std::optional<win32::DWORD> estimated_size;
  std::optional<std::u16string> install_date;
  // The defaulted comparison checks all three optionals, so an absent value and a present one
  // never compare equal, and a whole ReadValues result can be compared at once.
  friend bool operator==(const Values&, const Values&) = default;
};

// Differs from kVersion and from every size the tests pass, so a value that was rewritten can be
// told from one that was left alone.
const Values kOld = {u"1.0.100.1", 2048u, u"20200101"};

// Writes only the present fields and deletes nothing, so a test that needs a value to be absent
// calls RemoveKey before this.
void WriteValues(const std::u16string& path, win32::REGSAM view,
                 const Values& values) {
  base::win::RegistryKey key;
  // An ASSERT inside a void helper returns only from the helper; the calling test goes on.
  ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE, path.c_str(),
                       view | win32::KEY_SET_VALUE),
            win32::ERROR_SUCCESS);
  if (values.display_version)
    key.WriteValue(u"DisplayVersion", values.display_version->c_str());
  if (values.estimated_size)
    key.WriteValue(u"EstimatedSize", *values.estimated_size);
  if (values.install_date)
    key.WriteValue(u"InstallDate", values.install_date->c_str());
}

// Deletes HKEY_LOCAL_MACHINE\`path` (which starts with "SOFTWARE\") and
// everything under it.
void RemoveKey(const std::u16string& path, win32::REGSAM view) {
  base::win::RegistryKey software(win32::HKEY_LOCAL_MACHINE, u"SOFTWARE",
                                  view | win32::KEY_ALL_ACCESS);
  // substr(9) drops the nine characters of "SOFTWARE\", so the rest of the path is deleted
  // relative to the SOFTWARE key opened in the same view.
  software.DeleteKey(path.substr(9).c_str(), /*recursive=*/true);
}

// nullopt when the key is absent.
std::optional<Values> ReadValues(const std::u16string& path,
                                 win32::REGSAM view) {
  base::win::RegistryKey key;
  // A key that cannot be opened gives nullopt, which differs from an existing key whose three
  // values are all absent.
  if (key.Open(win32::HKEY_LOCAL_MACHINE, path.c_str(),
               view | win32::KEY_QUERY_VALUE) != win32::ERROR_SUCCESS) {
    return std::nullopt;
  }
  Values values;
  std::u16string text;
  if (key.ReadValue(u"DisplayVersion", &text) == win32::ERROR_SUCCESS)
    values.display_version = text;
  win32::DWORD size = 0;
  if (key.ReadValueDW(u"EstimatedSize", &size) == win32::ERROR_SUCCESS)
    values.estimated_size = size;
  if (key.ReadValue(u"InstallDate", &text) == win32::ERROR_SUCCESS)
    values.install_date = text;
  return values;
}

class InstallerPropertiesTest : public win32::test::MachineTest {
 protected:
  win32::test::ScopedTokenSettings administrator_{
      win32::test::AdministratorSettings(true)};
  const std::u16string today_ = InstallUtil::GetCurrentDate();
};

// Each row starts from a freshly written key. "no version" expects ERROR_FILE_NOT_FOUND and still
// expects the size to become 77, so a missing value is reported without stopping the writes after
// it. "no size to delete" shows that deleting an absent size also reports ERROR_FILE_NOT_FOUND.
TEST_F(InstallerPropertiesTest, ValuesAreUpdatedWhereTheyExist) {
  struct {
    const char* name;
    Values before;
    uint32_t size_kib;
    win32::DWORD result;
    Values after;
  } const kCases[] = {
      {"all three", kOld, 4321, 0, {kVersion, 4321u, std::nullopt}},
      {"size 0 deletes the size",
       kOld,
       0,
       0,
       {kVersion, std::nullopt, std::nullopt}},
      {"no version",
       {std::nullopt, 2048u, u"20200101"},
       77,
       win32::ERROR_FILE_NOT_FOUND,
       {std::nullopt, 77u, std::nullopt}},
      {"no size",
       {u"1.0", std::nullopt, u"20200101"},
       77,
       win32::ERROR_FILE_NOT_FOUND,
       {kVersion, std::nullopt, std::nullopt}},
      {"no size to delete",
       {u"1.0", std::nullopt, u"20200101"},
       0,
       win32::ERROR_FILE_NOT_FOUND,
       {kVersion, std::nullopt, std::nullopt}},
      {"no date",
       {u"1.0", 1u, std::nullopt},
       5,
       win32::ERROR_FILE_NOT_FOUND,
       {kVersion, 5u, std::nullopt}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = UninstallKey();
    // The key is removed first so that values absent from `before` are really absent and none is
    // left over from the previous row.
    RemoveKey(path, win32::KEY_WOW64_64KEY);
    WriteValues(path, win32::KEY_WOW64_64KEY, c.before);
    // A new capture per row keeps one row's log lines out of the next row's check.
    test::LogCapture log;
    EXPECT_EQ(SetInstallerPropertyValues(path, win32::KEY_WOW64_64KEY, kVersion,
                                         c.size_kib),
              c.result);
    Values expected = c.after;
    // A date is written only where one was.
    if (c.before.install_date) expected.install_date = today_;
    EXPECT_EQ(ReadValues(path, win32::KEY_WOW64_64KEY), expected);
    if (!c.before.display_version) {
      EXPECT_TRUE(log.Contains("Failed to set DisplayVersion: DisplayVersion "
                               "not found under " +
                               base::WideToUTF8(path)));
    }
  }
}

// Each row chooses which of the three keys exist. "no uninstall key" expects the error of the last
// view tried, and "no properties key" expects an error even though both Uninstall keys get
// rewritten.
TEST_F(InstallerPropertiesTest, UninstallKeyCountsWhenEitherViewWorked) {
  struct {
    const char* name;
    bool properties;
    bool uninstall_64;
    bool uninstall_32;
    win32::DWORD result;
  } const kCases[] = {
      {"everything", true, true, true, 0},
      {"32-bit uninstall key only", true, false, true, 0},
      {"64-bit uninstall key only", true, true, false, 0},
      {"no uninstall key", true, false, false, win32::ERROR_FILE_NOT_FOUND},
      {"no properties key", false, true, true, win32::ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (win32::REGSAM view :
         {win32::KEY_WOW64_64KEY, win32::KEY_WOW64_32KEY}) {
      // Both views of the Uninstall key and the 64-bit properties key are cleared, so only the
      // keys the row asks for exist during the call.
      RemoveKey(UninstallKey(), view);
    }
    RemoveKey(PropertiesKey(), win32::KEY_WOW64_64KEY);
    if (c.properties)
      WriteValues(PropertiesKey(), win32::KEY_WOW64_64KEY, kOld);
    if (c.uninstall_64)
      WriteValues(UninstallKey(), win32::KEY_WOW64_64KEY, kOld);
    if (c.uninstall_32)
      WriteValues(UninstallKey(), win32::KEY_WOW64_32KEY, kOld);

    EXPECT_EQ(OverwriteInstallerProperties(kProduct, kVersion, 99), c.result);
    // Today's date is expected because every key written from kOld already had an InstallDate.
    const Values updated = {kVersion, 99u, today_};
    // A key that existed must now hold the new triple; a key that did not exist must still be
    // absent, so the call never creates one.
    auto expect = [&](bool present, const std::u16string& path,
                      win32::REGSAM view) {
      EXPECT_EQ(ReadValues(path, view),
                present ? std::optional<Values>(updated) : std::nullopt);
    };
    expect(c.properties, PropertiesKey(), win32::KEY_WOW64_64KEY);
    expect(c.uninstall_64, UninstallKey(), win32::KEY_WOW64_64KEY);
    expect(c.uninstall_32, UninstallKey(), win32::KEY_WOW64_32KEY);
  }
}

// Without Windows Installer running the event is signalled and the values
// are written at once; with its mutex free the run takes it, at real-time
// priority, and goes back to normal afterwards.
TEST_F(InstallerPropertiesTest, SignalsThenWrites) {
  // With no mutex the log must show the immediate write; with an unowned mutex of the same name
  // the wait is satisfied without blocking.
  for (bool mutex_exists : {false, true}) {
    SCOPED_TRACE(mutex_exists);
    WriteValues(UninstallKey(), win32::KEY_WOW64_64KEY, kOld);
    WriteValues(PropertiesKey(), win32::KEY_WOW64_64KEY, kOld);
    base::win::ScopedHandle mutex;
    if (mutex_exists) {
      mutex.Set(win32::CreateMutexW(nullptr, /*initial_owner=*/0,
                                    kMsiExecuteMutexName));
      ASSERT_TRUE(mutex.IsValid());
    }
    // Manual reset keeps the event signalled after the call, so the zero-timeout wait below can
    // still see it.
    base::win::ScopedHandle event(
        win32::CreateEventW(nullptr, /*manual_reset=*/1, 0, nullptr));
    win32::HANDLE copy = nullptr;
    // The function closes the handle it is given, as the IsValid check shows, so it gets a
    // duplicate and the test keeps `event` for checking the signal.
    ASSERT_TRUE(win32::DuplicateHandle(win32::GetCurrentProcess(), event.Get(),
                                       win32::GetCurrentProcess(), &copy, 0, 0,
                                       win32::DUPLICATE_SAME_ACCESS));
    base::win::ScopedHandle holder(copy);
    test::LogCapture log;

    EXPECT_EQ(
        WaitForMsiMutexAndOverwriteProperties(&holder, kProduct, kVersion, 10),
        0u);
    EXPECT_FALSE(holder.IsValid());
    EXPECT_EQ(win32::WaitForSingleObject(event.Get(), 0), win32::WAIT_OBJECT_0);
    const Values updated = {kVersion, 10u, today_};
    EXPECT_EQ(ReadValues(UninstallKey(), win32::KEY_WOW64_64KEY), updated);
    EXPECT_EQ(ReadValues(PropertiesKey(), win32::KEY_WOW64_64KEY), updated);
    EXPECT_EQ(log.Contains("Overwriting installer properties immediately "
                           "after failing to open the MSI mutex"),
              !mutex_exists);
    // The priority class is process-wide, so this shows that the call restored it before
    // returning.
    EXPECT_EQ(win32::GetPriorityClass(win32::GetCurrentProcess()),
              win32::NORMAL_PRIORITY_CLASS);
    // The mutex was released: it can be taken at once.
    if (mutex_exists) {
      EXPECT_EQ(win32::WaitForSingleObject(mutex.Get(), 0),
                win32::WAIT_OBJECT_0);
      win32::ReleaseMutex(mutex.Get());
    }
  }
}

// While Windows Installer runs, the wait happens at real-time priority,
// after the event was signalled, and nothing is written before the mutex is
// free.
TEST_F(InstallerPropertiesTest, WaitsAtRealTimePriorityForTheMutex) {
  WriteValues(UninstallKey(), win32::KEY_WOW64_64KEY, kOld);
  WriteValues(PropertiesKey(), win32::KEY_WOW64_64KEY, kOld);
  base::win::ScopedHandle event(
      win32::CreateEventW(nullptr, /*manual_reset=*/1, 0, nullptr));
  // Set by the parent thread to let the installer thread release its mutex.
  base::win::ScopedHandle release(
      win32::CreateEventW(nullptr, /*manual_reset=*/1, 0, nullptr));
  // Set by the installer thread once it owns the mutex, so the call below cannot start before the
  // mutex is held.
  base::win::ScopedHandle held(
      win32::CreateEventW(nullptr, /*manual_reset=*/1, 0, nullptr));
  // Windows Installer: holds its mutex until told to let go.
  std::thread installer([&] {
    // Created with initial ownership on the installer thread, so this thread owns the mutex and
    // any wait from another thread blocks until ReleaseMutex.
    const win32::HANDLE mutex =
        win32::CreateMutexW(nullptr, /*initial_owner=*/1, kMsiExecuteMutexName);
    win32::SetEvent(held.Get());
    win32::WaitForSingleObject(release.Get(), win32::INFINITE);
    win32::ReleaseMutex(mutex);
    win32::CloseHandle(mutex);
  });
  // Ten seconds is the bound; an installer thread that never gets the mutex fails the test here
  // and does not hang it.
  ASSERT_EQ(win32::WaitForSingleObject(held.Get(), 10000),
            win32::WAIT_OBJECT_0);
  // The parent's side: once signalled, the child is waiting.
  std::thread parent([&] {
    // The startup event is signalled while the call is still blocked on the mutex, so at that
    // point the priority must already be real time and the Uninstall key must still hold kOld.
    if (win32::WaitForSingleObject(event.Get(), 10000) ==
        win32::WAIT_OBJECT_0) {
      EXPECT_EQ(win32::GetPriorityClass(win32::GetCurrentProcess()),
                win32::REALTIME_PRIORITY_CLASS);
      EXPECT_EQ(ReadValues(UninstallKey(), win32::KEY_WOW64_64KEY), kOld);
    } else {
      ADD_FAILURE() << "never signalled";
    }
    // Set on both branches, so the installer thread always releases the mutex and the blocked call
    // and both joins can finish.
    win32::SetEvent(release.Get());
  });
  win32::HANDLE copy = nullptr;
  ASSERT_TRUE(win32::DuplicateHandle(win32::GetCurrentProcess(), event.Get(),
                                     win32::GetCurrentProcess(), &copy, 0, 0,
                                     win32::DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle holder(copy);
  // Blocks on this thread until the installer thread releases the mutex.
  EXPECT_EQ(
      WaitForMsiMutexAndOverwriteProperties(&holder, kProduct, kVersion, 10),
      0u);
  parent.join();
  installer.join();
  EXPECT_EQ(ReadValues(UninstallKey(), win32::KEY_WOW64_64KEY),
            (Values{kVersion, 10u, today_}));
  EXPECT_EQ(win32::GetPriorityClass(win32::GetCurrentProcess()),
            win32::NORMAL_PRIORITY_CLASS);
}

TEST_F(InstallerPropertiesTest, SignalAndCloseEvent) {
  base::HistogramTester tester;
  base::win::ScopedHandle empty;
  // An empty holder is accepted and stays empty.
  SignalAndCloseEvent(&empty);
  EXPECT_FALSE(empty.IsValid());

  // A handle that is no event is given up without being closed: it may be
  // anything this process holds.
  const win32::HANDLE mutex = win32::CreateMutexW(nullptr, 0, nullptr);
  base::win::ScopedHandle not_an_event(mutex);
  // SetEvent on a mutex handle fails, which takes the path that drops the handle.
  SignalAndCloseEvent(&not_an_event);
  EXPECT_FALSE(not_an_event.IsValid());
  // This CloseHandle succeeds only because the handle is still open.
  EXPECT_TRUE(win32::CloseHandle(mutex));
  // Neither call records this histogram.
  EXPECT_EQ(tester.GetTotalCount("Stability.DumpWithoutCrashingStatus"), 0);
}

}  // namespace
}  // namespace installer
