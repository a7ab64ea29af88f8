/*
 * Tests the release table, the edition mapping, WOW64 detection and unsupported-version reporting
 * against a simulated machine. The fixture writes CurrentVersion registry values and overrides the
 * product type, kernel32 exports and the dump hook. Read builds a fresh WindowsVersionInfo through
 * Create each time, so the singleton is never reused. TearDown undoes every override, including
 * the cached IsWow64Process2 lookup and the dump throttle, so no test leaks state into the next.
 * The older-release edition test skips Create and calls the constructor with hand-built
 * structures.
 */
#include "base/win/windows_version.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/win/registry.h"
#include "win32/errors.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/system_info.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_module_override.h"
#include "win32/test/machine_access.h"

namespace base::win {
namespace {

using win32::DWORD;

// The same key the production code reads UBR, DisplayVersion and ReleaseId from.
constexpr char16_t kCurrentVersionKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Each pair of cases sits just below and exactly at a threshold, so moving any threshold by one
// changes an expected result. For example, 19040 must give kWin10Build18363 and 11.0.1 must give
// kWin11.
TEST(WindowsVersionTest, ReleaseTableBoundaries) {
  struct Case {
    uint32_t major, minor, build;
    WindowsVersion expected;
  } cases[] = {
      {4, 9, 0, WindowsVersion::kPreXP},
      {5, 0, 2195, WindowsVersion::kPreXP},
      {5, 1, 2600, WindowsVersion::kXP},
      {5, 2, 3790, WindowsVersion::kServer2003},
      {5, 7, 0, WindowsVersion::kServer2003},
      {6, 0, 6000, WindowsVersion::kVista},
      {6, 1, 7601, WindowsVersion::kWin7},
      {6, 2, 9200, WindowsVersion::kWin8},
      {6, 3, 9600, WindowsVersion::kWin8_1},
      {6, 4, 0, WindowsVersion::kWin8_1},
      {10, 0, 10240, WindowsVersion::kWin10},
      {10, 0, 10585, WindowsVersion::kWin10},
      {10, 0, 10586, WindowsVersion::kWin10Build10586},
      {10, 0, 14392, WindowsVersion::kWin10Build10586},
      {10, 0, 14393, WindowsVersion::kWin10Build14393},
      {10, 0, 15063, WindowsVersion::kWin10Build15063},
      {10, 0, 16298, WindowsVersion::kWin10Build15063},
      {10, 0, 16299, WindowsVersion::kWin10Build16299},
      {10, 0, 17134, WindowsVersion::kWin10Build17134},
      {10, 0, 17763, WindowsVersion::kWin10Build17763},
      {10, 0, 18361, WindowsVersion::kWin10Build17763},
      {10, 0, 18362, WindowsVersion::kWin10Build18362},
      {10, 0, 18363, WindowsVersion::kWin10Build18363},
      {10, 0, 19040, WindowsVersion::kWin10Build18363},
      {10, 0, 19041, WindowsVersion::kWin10Build19041},
      {10, 0, 19042, WindowsVersion::kWin10Build19042},
      {10, 0, 19043, WindowsVersion::kWin10Build19043},
      {10, 0, 19044, WindowsVersion::kWin10Build19044},
      {10, 0, 19045, WindowsVersion::kWin10Build19045},
      {10, 0, 20347, WindowsVersion::kWin10Build19045},
      {10, 0, 20348, WindowsVersion::kServer2022},
      {10, 0, 21999, WindowsVersion::kServer2022},
      {10, 0, 22000, WindowsVersion::kWin11},
      {10, 0, 22620, WindowsVersion::kWin11},
      {10, 0, 22621, WindowsVersion::kWin11Build22621},
      {10, 0, 22630, WindowsVersion::kWin11Build22621},
      {10, 0, 22631, WindowsVersion::kWin11Build22631},
      {10, 0, 26099, WindowsVersion::kWin11Build22631},
      {10, 0, 26100, WindowsVersion::kWin11Build26100},
      {10, 0, 99999, WindowsVersion::kWin11Build26100},
      {11, 0, 1, WindowsVersion::kWin11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MajorMinorBuildToVersion(c.major, c.minor, c.build), c.expected)
        << c.major << "." << c.minor << "." << c.build;
  }
  // Thresholds callers rely on.
  EXPECT_GT(WindowsVersion::kWin10Build19041, WindowsVersion::kWin10Build18363);
  // Pins the numeric values, since ordering comparisons between releases go by these numbers.
  EXPECT_EQ(static_cast<int>(WindowsVersion::kWin10Build18363), 15);
  EXPECT_EQ(static_cast<int>(WindowsVersion::kUnsupported), 26);
}

// Values of the current version key, set for one test.
class WindowsVersionInfoTest : public win32::test::MachineTest {
 protected:
  // Elevation is switched on before the key is created with KEY_ALL_ACCESS under
  // HKEY_LOCAL_MACHINE; the assertion stops the test if creation fails.
  void SetUp() override {
    win32::SetCurrentProcessElevatedForTesting(true);
    key_.Create(win32::HKEY_LOCAL_MACHINE, kCurrentVersionKey,
                win32::KEY_ALL_ACCESS);
    ASSERT_TRUE(key_.Valid());
  }
  // Restores every global override a test may set. The WOW64 lookup is reset because a test can
  // leave a pointer to a fake function cached.
  void TearDown() override {
    win32::SetCurrentProcessElevatedForTesting(false);
    win32::SetProductTypeForTesting(std::nullopt);
    WindowsVersionInfo::ResetWow64LookupForTesting();
    debug::SetDumpWithoutCrashingFunction(nullptr);
    debug::ResetDumpWithoutCrashingForTesting(nullptr);
  }

  // Writes the version values that the tests then expect Create to report.
  void SetVersion(DWORD major, DWORD minor, const char16_t* build) {
    ASSERT_EQ(key_.WriteValue(u"CurrentMajorVersionNumber", major), 0);
    ASSERT_EQ(key_.WriteValue(u"CurrentMinorVersionNumber", minor), 0);
    ASSERT_EQ(key_.WriteValue(u"CurrentBuildNumber", build), 0);
  }

  // Create returns a new object on every call and GetInstance keeps only the first, so this
  // wrapper frees each fresh copy.
  static std::unique_ptr<WindowsVersionInfo> Read() {
    return std::unique_ptr<WindowsVersionInfo>(WindowsVersionInfo::Create());
  }

  RegistryKey key_;
};

TEST_F(WindowsVersionInfoTest, ReadsTheMachine) {
  SetVersion(10, 0, u"19045");
  // UBR becomes version_number().patch.
  ASSERT_EQ(key_.WriteValue(u"UBR", 4529u), 0);
  ASSERT_EQ(key_.WriteValue(u"DisplayVersion", u"22H2"), 0);
  auto info = Read();
  EXPECT_EQ(info->version(), WindowsVersion::kWin10Build19045);
  EXPECT_EQ(info->version_number().major, 10u);
  EXPECT_EQ(info->version_number().minor, 0u);
  EXPECT_EQ(info->version_number().build, 19045u);
  EXPECT_EQ(info->version_number().patch, 4529u);
  EXPECT_EQ(info->release_id(), "22H2");
  // No product type is overridden here, so this class comes from the simulated machine's default
  // type.
  EXPECT_EQ(info->version_type(), WindowsVersionInfo::kSuiteProfessional);
  // The granularity and the native 64-bit WOW state also come from the simulated machine.
  EXPECT_EQ(info->allocation_granularity(), 65536u);
  EXPECT_GE(info->processors(), 1);
  // A native 64-bit process.
  EXPECT_EQ(info->wow_process_machine(),
            WindowsVersionInfo::kWowProcessMachineDisabled);
  EXPECT_EQ(info->wow_native_machine(),
            WindowsVersionInfo::kWowNativeMachineAmd64);
  EXPECT_EQ(WindowsVersionInfo::GetArchitecture(),
            WindowsVersionInfo::kX64Architecture);

  // Without "DisplayVersion" (or with an empty one) the older "ReleaseId"
  // names the release; without "UBR" the patch is 0.
  ASSERT_EQ(key_.WriteValue(u"DisplayVersion", u""), 0);
  ASSERT_EQ(key_.DeleteValue(u"UBR"), 0);
  // The key already holds a ReleaseId of "2009", which the fallback returns.
  EXPECT_EQ(Read()->release_id(), "2009");
  EXPECT_EQ(Read()->version_number().patch, 0u);
  ASSERT_EQ(key_.DeleteValue(u"DisplayVersion"), 0);
  EXPECT_EQ(Read()->release_id(), "2009");
  ASSERT_EQ(key_.DeleteValue(u"ReleaseId"), 0);
  // With both names gone the release id is an empty string, not an error.
  EXPECT_EQ(Read()->release_id(), "");

  // The singleton is one object.
  EXPECT_EQ(WindowsVersionInfo::GetInstance(),
            WindowsVersionInfo::GetInstance());
}

// The version is fixed at 10.0 so that the product-type switch decides; 101 and 11 appear in none
// of its lists and fall to kSuiteHome.
TEST_F(WindowsVersionInfoTest, EditionClassComesFromTheProductType) {
  SetVersion(10, 0, u"22631");
  struct Case {
    DWORD product_type;
    WindowsVersionInfo::VersionType expected;
  } cases[] = {
      {0x30, WindowsVersionInfo::kSuiteProfessional},
      {1, WindowsVersionInfo::kSuiteProfessional},
      {4, WindowsVersionInfo::kSuiteEnterprise},
      {191, WindowsVersionInfo::kSuiteEnterprise},
      {7, WindowsVersionInfo::kSuiteServer},
      {25, WindowsVersionInfo::kSuiteServer},
      {121, WindowsVersionInfo::kSuiteEducation},
      {165, WindowsVersionInfo::kSuiteEducationPro},
      {101, WindowsVersionInfo::kSuiteHome},
      {11, WindowsVersionInfo::kSuiteHome},
  };
  for (const Case& c : cases) {
    // The override stays in place until TearDown clears it, and each Read picks up the current
    // value.
    win32::SetProductTypeForTesting(c.product_type);
    auto info = Read();
    EXPECT_EQ(info->version_type(), c.expected) << c.product_type;
    // product_type() returns the raw value, whatever class it maps to.
    EXPECT_EQ(info->product_type(), c.product_type);
  }
}

// Builds the structures by hand and calls the constructor directly, so no machine state is
// involved.
TEST(WindowsVersionEditionTest, OlderReleasesUseTheSuiteMask) {
  win32::SYSTEM_INFO amd64 = {};
  amd64.wProcessorArchitecture = win32::PROCESSOR_ARCHITECTURE_AMD64;
  // Zero-initialized, so its architecture is not AMD64 and the 5.2 workstation case falls through
  // to the suite mask.
  win32::SYSTEM_INFO x86 = {};
  struct Case {
    DWORD major, minor;
    win32::WORD suite_mask;
    win32::BYTE product_type;
    const win32::SYSTEM_INFO& system;
    WindowsVersionInfo::VersionType expected;
  } cases[] = {
      {5, 1, 0x200, 1, x86, WindowsVersionInfo::kSuiteHome},
      {5, 1, 0, 1, x86, WindowsVersionInfo::kSuiteProfessional},
      {5, 2, 0, 1, amd64, WindowsVersionInfo::kSuiteProfessional},
      {5, 2, 0, 1, x86, WindowsVersionInfo::kSuiteServer},
      {5, 2, 0x8000, 3, x86, WindowsVersionInfo::kSuiteHome},
      {5, 0, 0, 1, x86, WindowsVersionInfo::kSuiteHome},
  };
  for (const Case& c : cases) {
    win32::OSVERSIONINFOEXW info = {};
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.wSuiteMask = c.suite_mask;
    info.wProductType = c.product_type;
    // The product type matters only from major 6 on.
    WindowsVersionInfo version(info, c.system, 48);
    // Passing 48, which maps to kSuiteProfessional on majors 6 and 10, shows that the major-5 path
    // ignores product_type; otherwise the kSuiteHome and kSuiteServer expectations would fail.
    EXPECT_EQ(version.version_type(), c.expected)
        << c.major << "." << c.minor << " mask " << c.suite_mask;
  }
}

// Fake IsWow64Process2 that reports an x86 process on an AMD64 machine.
win32::BOOL X86OnAmd64(win32::HANDLE, win32::WORD* process,
                       win32::WORD* native) {
  *process = win32::IMAGE_FILE_MACHINE_I386;
  *native = win32::IMAGE_FILE_MACHINE_AMD64;
  return 1;
}

// 0x1C4 is one of the three codes SetWowStatus maps to kWowProcessMachineArm32.
win32::BOOL Arm32OnArm64(win32::HANDLE, win32::WORD* process,
                         win32::WORD* native) {
  *process = 0x1C4;
  *native = win32::IMAGE_FILE_MACHINE_ARM64;
  return 1;
}

// Returns failure, so SetWowStatus returns before writing either field and both stay Unknown.
win32::BOOL Failing(win32::HANDLE, win32::WORD*, win32::WORD*) { return 0; }

TEST_F(WindowsVersionInfoTest, Wow64Status) {
  struct Case {
    win32::BOOL (*function)(win32::HANDLE, win32::WORD*, win32::WORD*);
    WindowsVersionInfo::WowProcessMachine process;
    WindowsVersionInfo::WowNativeMachine native;
  } cases[] = {
      {&X86OnAmd64, WindowsVersionInfo::kWowProcessMachineX86,
       WindowsVersionInfo::kWowNativeMachineAmd64},
      {&Arm32OnArm64, WindowsVersionInfo::kWowProcessMachineArm32,
       WindowsVersionInfo::kWowNativeMachineArm64},
      {&Failing, WindowsVersionInfo::kWowProcessMachineUnknown,
       WindowsVersionInfo::kWowNativeMachineUnknown},
  };
  for (const Case& c : cases) {
    // Replaces the export for this iteration only. The reset after it drops the pointer cached by
    // the previous Read, so the new fake is the one found.
    win32::test::ScopedExportOverride override_export(
        u"kernel32.dll", "IsWow64Process2",
        win32::ExportedFunction(c.function));
    WindowsVersionInfo::ResetWow64LookupForTesting();
    auto info = Read();
    EXPECT_EQ(info->wow_process_machine(), c.process);
    EXPECT_EQ(info->wow_native_machine(), c.native);
  }

  // Without IsWow64Process2, a native process knows only that it is not
  // under WOW64.
  win32::test::ScopedHiddenModule hidden(u"kernel32.dll", "IsWow64Process2");
  // The hidden export makes the lookup return null, so SetWowStatus falls back to IsWow64Process.
  WindowsVersionInfo::ResetWow64LookupForTesting();
  auto info = Read();
  EXPECT_EQ(info->wow_process_machine(),
            WindowsVersionInfo::kWowProcessMachineDisabled);
  EXPECT_EQ(info->wow_native_machine(),
            WindowsVersionInfo::kWowNativeMachineUnknown);
}

// Holds crash-key values as they were at dump time, since the keys are cleared once the report
// returns.
struct SeenKeys {
  int dumps = 0;
  std::optional<std::string> major, minor, build;
};
// A global, because the dump hook is a plain function pointer with no context.
SeenKeys g_seen;

// Installed as the dump function; counts dumps and records the three keys.
void RecordKeys() {
  ++g_seen.dumps;
  g_seen.major = debug::ReadCrashKeyValue("WindowsVersion-major");
  g_seen.minor = debug::ReadCrashKeyValue("WindowsVersion-minor");
  g_seen.build = debug::ReadCrashKeyValue("WindowsVersion-build");
}

TEST_F(WindowsVersionInfoTest, UnsupportedMajorVersionIsReported) {
  // A crash-key backend must exist for the keys to hold values.
  debug::CreateCrashKeyBackend();
  debug::SetDumpWithoutCrashingFunction(&RecordKeys);
  // Clears dump throttling so that an earlier dump cannot suppress this test's dump.
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
  g_seen = {};
  // Major 12 lies outside the release table.
  SetVersion(12, 0, u"30000");

  // Two reads: each one logs, but the one-day throttle lets only the first dump through.
  for (int call = 0; call < 2; ++call) {
    ::testing::internal::CaptureStderr();
    auto info = Read();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(info->version(), WindowsVersion::kUnsupported);
    EXPECT_NE(logged.find("Unsupported version: 12.0.30000"), std::string::npos)
        << logged;
  }
  // One dump a day, with the version in its crash keys, cleared afterwards.
  EXPECT_EQ(g_seen.dumps, 1);
  EXPECT_EQ(g_seen.major, "12");
  EXPECT_EQ(g_seen.minor, "0");
  EXPECT_EQ(g_seen.build, "30000");
  // ScopedCrashKey has already cleared the value by this point.
  EXPECT_EQ(debug::ReadCrashKeyValue("WindowsVersion-major").value_or(""), "");

  // Majors between 6 and 10, and above 11, are unsupported too; stderr is captured only to keep
  // their log lines out of the test output.
  for (uint32_t major : {7u, 8u, 9u, 13u}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MajorMinorBuildToVersion(major, 0, 1),
              WindowsVersion::kUnsupported);
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace base::win
