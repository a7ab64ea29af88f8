/*
 * Tests the platform helpers on a simulated machine: GUID text, auto-run removal, the cached
 * domain and device-management answers, kernel object type names, and the crash dump sent on a
 * type-name length mismatch. Device-management and NtQueryObject answers come from fake exports
 * installed by ScopedExportOverride. Globals set the fakes' results and count their calls.
 * Fixtures reset the cached answers so each test starts from kUnknown.
 */
#include "base/win/win_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"
#include "win32/errors.h"
#include "win32/ntdll/native_object.h"
#include "win32/shlwapi/os_query.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/system_info.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_module_override.h"

namespace base::win {
namespace {

constexpr char16_t kRunKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Zero, a mixed GUID and all ones check zero padding, upper-case hex and the widest values.
TEST(WinUtilTest, WStringFromGuid) {
  struct Case {
    win32::GUID guid;
    const char16_t* expected;
  };
  const Case cases[] = {
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
       u"{00000000-0000-0000-0000-000000000000}"},
      {{0x93bce0bf,
        0x3faf,
        0x43b1,
        {0x9e, 0x28, 0xbe, 0xb6, 0xfa, 0xb5, 0xec, 0xe7}},
       u"{93BCE0BF-3FAF-43B1-9E28-BEB6FAB5ECE7}"},
      {{0xFFFFFFFF,
        0xFFFF,
        0xFFFF,
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
       u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const Case& c : cases) EXPECT_EQ(WStringFromGuid(c.guid), c.expected);
}

using AutoRunTest = win32::test::MachineTest;

// Deleting the same value twice fails the second time, and the key's other values are left in
// place.
TEST_F(AutoRunTest, RemovesOnlyTheNamedValue) {
  {
    RegistryKey run(win32::HKEY_CURRENT_USER, kRunKey, win32::KEY_SET_VALUE);
    ASSERT_EQ(run.WriteValue(u"QUISK", u"\"C:\\setup.exe\" --run"), 0);
    ASSERT_EQ(run.WriteValue(u"Other", u"other.exe"), 0);
  }
  EXPECT_TRUE(RemoveCommandFromAutoRun(win32::HKEY_CURRENT_USER, u"QUISK"));
  EXPECT_FALSE(RemoveCommandFromAutoRun(win32::HKEY_CURRENT_USER, u"QUISK"));
  RegistryKey run(win32::HKEY_CURRENT_USER, kRunKey, win32::KEY_QUERY_VALUE);
  EXPECT_FALSE(run.HasValue(u"QUISK"));
  EXPECT_TRUE(run.HasValue(u"Other"));
}

// Even when there was nothing to delete, the Run key exists afterwards with no values.
TEST_F(AutoRunTest, MissingValueLeavesAnEmptyRunKey) {
  EXPECT_FALSE(RemoveCommandFromAutoRun(win32::HKEY_CURRENT_USER, u"QUISK"));
  RegistryKey run(win32::HKEY_CURRENT_USER, kRunKey, win32::KEY_QUERY_VALUE);
  ASSERT_TRUE(run.Valid());
  EXPECT_EQ(run.GetValueCount().count, 0u);
}

// Answers of the device-management library.
win32::BOOL g_mdm_registered = 0;
win32::HRESULT g_mdm_result = 0;
int g_mdm_calls = 0;
// Stands in for the library export: counts each call and reports the globals' flag and HRESULT.
win32::HRESULT FakeIsDeviceRegisteredWithManagement(win32::BOOL* registered,
                                                    win32::DWORD, char16_t*) {
  ++g_mdm_calls;
  *registered = g_mdm_registered;
  return g_mdm_result;
}

class ManagedDeviceTest : public win32::test::MachineTest {
 protected:
  // Forgets cached answers and resets the fake before each test, so no answer carries over from
  // another test.
  ManagedDeviceTest() {
    internal::ResetManagedDeviceStateForTesting();
    g_mdm_registered = 0;
    g_mdm_result = 0;
    g_mdm_calls = 0;
  }
  // Undoes the domain variable and the forced product type so later tests see the machine's own.
  ~ManagedDeviceTest() override {
    unsetenv(win32::kDomainMemberVariable);
    win32::SetProductTypeForTesting(std::nullopt);
    internal::ResetManagedDeviceStateForTesting();
  }

  // Forces the product type, then builds a fresh WindowsVersionInfo that reads it, instead of
  // using the shared instance.
  static std::unique_ptr<WindowsVersionInfo> Edition(win32::DWORD product) {
    win32::SetProductTypeForTesting(product);
    return std::unique_ptr<WindowsVersionInfo>(WindowsVersionInfo::Create());
  }
};

TEST_F(ManagedDeviceTest, DomainMembershipIsAskedOncePerProcess) {
  // Setting the variable makes the simulated machine a domain member.
  setenv(win32::kDomainMemberVariable, "1", 1);
  EXPECT_TRUE(IsEnrolledToDomain());
  EXPECT_TRUE(IsManagedDevice());
  // Clearing the variable changes nothing until the cache is reset, since the first answer is
  // kept.
  unsetenv(win32::kDomainMemberVariable);
  EXPECT_TRUE(IsEnrolledToDomain());

  internal::ResetManagedDeviceStateForTesting();
  EXPECT_FALSE(IsEnrolledToDomain());
}

TEST_F(ManagedDeviceTest, DeviceManagementEnrolment) {
  constexpr win32::DWORD kProfessional = 0x30;
  constexpr win32::DWORD kHome = 0x65;
  // Without the library the answer is no.
  EXPECT_FALSE(internal::QueryDeviceRegisteredWithMdm(*Edition(kProfessional)));

  // From here on, the fake answers for the library's export.
  win32::test::ScopedExportOverride mdm(
      u"MDMRegistration.dll", "IsDeviceRegisteredWithManagement",
      win32::ExportedFunction(&FakeIsDeviceRegisteredWithManagement));
  struct Case {
    win32::DWORD product;
    win32::BOOL registered;
    win32::HRESULT result;
    bool expected;
    int calls;
  };
  // The failing case returns a failure HRESULT with the flag set, which must still give false. The
  // home case expects no call at all.
  const Case cases[] = {
      {kProfessional, 1, 0, true, 1},
      {kProfessional, 0, 0, false, 1},
      {kProfessional, 1, static_cast<win32::HRESULT>(0x80004005), false, 1},
      // A home edition does not even load the library.
      {kHome, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    g_mdm_registered = c.registered;
    g_mdm_result = c.result;
    // Reset per case so the count covers only this case's query.
    g_mdm_calls = 0;
    EXPECT_EQ(internal::QueryDeviceRegisteredWithMdm(*Edition(c.product)),
              c.expected);
    EXPECT_EQ(g_mdm_calls, c.calls);
  }
}

TEST_F(ManagedDeviceTest, ManagedThroughDeviceManagement) {
  win32::test::ScopedExportOverride mdm(
      u"MDMRegistration.dll", "IsDeviceRegisteredWithManagement",
      win32::ExportedFunction(&FakeIsDeviceRegisteredWithManagement));
  // On a home edition IsDeviceRegisteredWithMdm returns false before asking, so the test cannot
  // run there.
  if (WindowsVersionInfo::GetInstance()->version_type() ==
      WindowsVersionInfo::kSuiteHome) {
    GTEST_SKIP() << "the process's edition is a home edition";
  }
  g_mdm_registered = 1;
  // The machine is not a domain member, so IsManagedDevice goes on to ask device management, which
  // says yes.
  EXPECT_FALSE(IsEnrolledToDomain());
  EXPECT_TRUE(IsManagedDevice());
  g_mdm_registered = 0;
  // The fake now says no, yet the cached yes stays and the export was called only once.
  EXPECT_TRUE(IsDeviceRegisteredWithMdm());  // cached
  EXPECT_EQ(g_mdm_calls, 1);
}

int g_query_calls = 0;
win32::ULONG g_needed_length = 0;
// A fake NtQueryObject that always reports the buffer too small and claims g_needed_length bytes.
win32::NTSTATUS LengthMismatch(win32::HANDLE, win32::OBJECT_INFORMATION_CLASS,
                               void*, win32::ULONG, win32::ULONG* needed) {
  ++g_query_calls;
  *needed = g_needed_length;
  return win32::STATUS_INFO_LENGTH_MISMATCH;
}

std::optional<std::string> g_key_during_dump;
// Runs in place of the dump and records the crash key as it was at that moment.
void RecordKeyDuringDump() {
  g_key_during_dump =
      debug::ReadCrashKeyValue("NtQueryObject-type_info_length");
}

TEST(ObjectTypeNameTest, NamesKernelObjects) {
  ScopedHandle event(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  const auto name = GetObjectTypeName(event.Get());
  ASSERT_TRUE(std::holds_alternative<std::u16string>(name));
  EXPECT_EQ(std::get<std::u16string>(name), u"Event");
}

TEST(ObjectTypeNameTest, InvalidHandlesAreRefusedWithoutAQuery) {
  win32::test::ScopedExportOverride query(
      u"ntdll.dll", "NtQueryObject", win32::ExportedFunction(&LengthMismatch));
  g_query_calls = 0;
  // Both kinds of invalid handle are refused before the fake query is reached, so its count stays
  // zero.
  for (win32::HANDLE handle :
       {static_cast<win32::HANDLE>(nullptr), win32::INVALID_HANDLE_VALUE}) {
    const auto result = GetObjectTypeName(handle);
    ASSERT_TRUE(std::holds_alternative<win32::NTSTATUS>(result));
    EXPECT_EQ(std::get<win32::NTSTATUS>(result), win32::STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(g_query_calls, 0);
}

TEST(ObjectTypeNameTest, LengthMismatchIsReportedWithTheNeededLength) {
  // Sets up a crash key backend and replaces the dump with the recorder; the end of the test
  // restores both.
  debug::CreateCrashKeyBackend();
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
  debug::SetDumpWithoutCrashingFunction(&RecordKeyDuringDump);
  win32::test::ScopedExportOverride query(
      u"ntdll.dll", "NtQueryObject", win32::ExportedFunction(&LengthMismatch));
  ScopedHandle event(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
  g_needed_length = 4242;
  g_key_during_dump.reset();

  const auto result = GetObjectTypeName(event.Get());
  ASSERT_TRUE(std::holds_alternative<win32::NTSTATUS>(result));
  EXPECT_EQ(std::get<win32::NTSTATUS>(result),
            win32::STATUS_INFO_LENGTH_MISMATCH);
  // The key held the needed length during the dump and is empty again once the call returned.
  EXPECT_EQ(g_key_during_dump, "4242");
  EXPECT_EQ(debug::ReadCrashKeyValue("NtQueryObject-type_info_length"), "");

  // One dump a day for this place.
  g_key_during_dump.reset();
  // Within the same day, a second mismatch sends no dump.
  GetObjectTypeName(event.Get());
  EXPECT_FALSE(g_key_during_dump.has_value());

  debug::SetDumpWithoutCrashingFunction(nullptr);
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
  debug::InstallCrashKeyBackend(nullptr);
}

TEST(WinUtilTest, LastNtStatus) {
  ScopedHandle event(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
  win32::ULONG needed = 0;
  // A zero-length buffer makes the query fail with a length mismatch, which then reads back as the
  // thread's last NT status.
  win32::NtQueryObject(event.Get(), win32::ObjectTypeInformation, nullptr, 0,
                       &needed);
  EXPECT_EQ(GetLastNtStatus(), win32::STATUS_INFO_LENGTH_MISMATCH);
}

}  // namespace
}  // namespace base::win
