/*
 * Drives SysInfo through win32 testing hooks that fake the physical memory and the process command
 * line. The fixture destructor undoes the memory override, the command line and the stored low-end
 * decision, so no test sees another's state. The tests cover the threshold boundary, switch
 * precedence, reuse of the stored decision, and the version text format.
 */
#include "base/system/sys_info.h"

#include <gtest/gtest.h>

#include <string>

#include "base/command_line.h"
#include "base/win/windows_version.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/system_info.h"

namespace base {
namespace {

class SysInfoTest : public ::testing::Test {
 protected:
  ~SysInfoTest() override {
    win32::SetPhysicalMemoryForTesting(std::nullopt);
    CommandLine::ResetForTesting();
    SysInfo::ResetLowEndDeviceForTesting();
  }
  // Replaces the raw command line text, then resets and re-runs CommandLine::Init so HasSwitch
  // parses the new text.
  void UseSwitches(const char16_t* text) {
    win32::SetCommandLineForTesting(text);
    CommandLine::ResetForTesting();
    CommandLine::Init();
  }
};

TEST_F(SysInfoTest, LowEndThreshold) {
  UseSwitches(u"setup.exe");
  struct Case {
    uint64_t megabytes;
    bool low_end;
  } cases[] = {{1024, true}, {2048, true}, {2049, false}, {16384, false}};
  for (const Case& c : cases) {
    win32::SetPhysicalMemoryForTesting(c.megabytes << 20);
    EXPECT_EQ(SysInfo::GetAmountOfPhysicalMemory(),
              static_cast<int64_t>(c.megabytes << 20));
    EXPECT_EQ(SysInfo::DetectLowEndDevice(), c.low_end) << c.megabytes;
  }
}

TEST_F(SysInfoTest, SwitchesDecideFirst) {
  win32::SetPhysicalMemoryForTesting(uint64_t{16384} << 20);
  UseSwitches(u"setup.exe --enable-low-end-device-mode");
  EXPECT_TRUE(SysInfo::DetectLowEndDevice());
  // Both switches are given, and the enable switch is checked first, so the answer is true.
  UseSwitches(
      u"setup.exe --disable-low-end-device-mode --enable-low-end-device-mode");
  EXPECT_TRUE(SysInfo::DetectLowEndDevice());
  // 1 GiB alone would be low-end; the disable switch forces false.
  win32::SetPhysicalMemoryForTesting(uint64_t{1024} << 20);
  UseSwitches(u"setup.exe --disable-low-end-device-mode");
  EXPECT_FALSE(SysInfo::DetectLowEndDevice());
}

TEST_F(SysInfoTest, DecisionIsCached) {
  UseSwitches(u"setup.exe");
  win32::SetPhysicalMemoryForTesting(uint64_t{1024} << 20);
  EXPECT_TRUE(SysInfo::IsLowEndDevice());
  // Raising memory changes nothing, because the first call already stored "low-end".
  win32::SetPhysicalMemoryForTesting(uint64_t{16384} << 20);
  EXPECT_TRUE(SysInfo::IsLowEndDevice());
  EXPECT_EQ(SysInfo::GetOperatingSystemName(), "Windows NT");
}

TEST_F(SysInfoTest, VersionAndGranularityComeFromTheWindowsVersion) {
  const auto number = win::WindowsVersionInfo::GetInstance()->version_number();
  EXPECT_EQ(SysInfo::GetOperatingSystemVersion(),
            std::to_string(number.major) + "." + std::to_string(number.minor) +
                "." + std::to_string(number.build));
  // The test expects a 64 KiB granularity.
  EXPECT_EQ(SysInfo::GetAllocationGranularity(), 65536u);
}

}  // namespace
}  // namespace base
