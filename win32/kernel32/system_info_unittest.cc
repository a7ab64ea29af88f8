/*
 * Checks the emulated system queries against a test machine. The version comes from the machine
 * registry and follows a registry write. The processor, WOW64 and memory answers are checked, with
 * physical memory overridden through a testing hook. The preferred-UI-language block is checked in
 * default and overridden form. CPUID reads are checked on the real processor and on a fake one.
 */
#include "win32/kernel32/system_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/intrin/cpuid.h"
#include "win32/errors.h"
#include "win32/advapi32/registry.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/token.h"

namespace win32 {
namespace {

class SystemInfoTest : public test::MachineTest {};

TEST_F(SystemInfoTest, VersionComesFromTheMachineRegistry) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 22631u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);

  // The key is opened for writing with the process marked elevated, and the mark is cleared again
  // before the version is read back.
  SetCurrentProcessElevatedForTesting(true);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const char16_t build[] = u"19045";
  // sizeof(build) includes the terminating null: six char16_t, so 12 bytes.
  ASSERT_EQ(RegSetValueExW(key, u"CurrentBuildNumber", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(build), sizeof(build)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  SetCurrentProcessElevatedForTesting(false);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwBuildNumber, 19045u);

  // An arbitrary size of 100 is expected to be refused.
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&info));
}

TEST_F(SystemInfoTest, ProcessorMemoryAndWow64) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);

  // Both outputs start at values other than the expected ones, so the expectations show that the
  // call wrote each of them.
  WORD process_machine = 1, native_machine = 0;
  ASSERT_TRUE(IsWow64Process2(nullptr, &process_machine, &native_machine));
  EXPECT_EQ(process_machine, IMAGE_FILE_MACHINE_UNKNOWN);
  EXPECT_EQ(native_machine, IMAGE_FILE_MACHINE_AMD64);

  // 2048 << 20 is 2 GiB, or 2147483648 bytes.
  SetPhysicalMemoryForTesting(2048ull << 20);
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.ullTotalPhys, 2048ull << 20);
  SetPhysicalMemoryForTesting(std::nullopt);
  status.dwLength = 10;
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
}

TEST_F(SystemInfoTest, PreferredLanguages) {
  auto read = [] {
    ULONG count = 0, size = 0;
    EXPECT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, &count,
                                              nullptr, &size));
    // The first call reports the size in characters. Filling with '?' makes any character the
    // second call leaves unwritten show up in the comparison.
    std::u16string block(size, u'?');
    EXPECT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, &count,
                                              block.data(), &size));
    return std::make_pair(count, block);
  };
  auto [count, block] = read();
  EXPECT_EQ(count, 1u);
  // One name, its null and the closing null make 7 characters.
  EXPECT_EQ(block, std::u16string(u"en-US\0\0", 7));

  SetUILanguagesForTesting(std::vector<std::u16string>{u"fr-FR", u"de"});
  std::tie(count, block) = read();
  EXPECT_EQ(count, 2u);
  // "fr-FR" plus null is 6 characters, "de" plus null is 3, and the closing null makes 10.
  EXPECT_EQ(block, std::u16string(u"fr-FR\0de\0\0", 10));
  SetUILanguagesForTesting(std::nullopt);

  ULONG small = 2;
  char16_t buffer[2];
  EXPECT_FALSE(
      GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer, &small));
  // The call fails on the 2-character buffer and reports the 7 characters the default list needs;
  // the override was cleared above.
  EXPECT_EQ(small, 7u);
}

TEST(CpuidTest, RealAndFake) {
  int regs[4];
  Cpuid(regs, 0);
  EXPECT_GE(regs[0], 1);  // x86-64 processors report leaf 1 at least

  InstallFakeProcessorForTesting(0x6);
  const int leaf1[4] = {0x906ea, 0, 1 << 27, 0};
  SetFakeCpuidLeafForTesting(1, -1, leaf1);
  Cpuid(regs, 1);
  EXPECT_EQ(regs[0], 0x906ea);
  EXPECT_EQ(regs[2], 1 << 27);
  // Leaf 7 was never set on the fake processor, and it reads back with EBX zero.
  CpuidEx(regs, 7, 0);
  EXPECT_EQ(regs[1], 0);
  EXPECT_EQ(Xgetbv(0), 0x6u);
  RemoveFakeProcessorForTesting();
}

}  // namespace
}  // namespace win32
