/*
 * Answers questions about the Windows machine: physical memory from GlobalMemoryStatusEx, and the
 * OS version and allocation granularity from the WindowsVersionInfo singleton. IsLowEndDevice
 * stores the result of DetectLowEndDevice in the process-wide g_low_end atomic and reuses it on
 * later calls. The enable switch is checked on every call, ahead of that stored result. Tests
 * clear the stored result with ResetLowEndDeviceForTesting.
 */
#include "base/system/sys_info.h"

#include <atomic>
#include <cstdio>

#include "base/check.h"
#include "base/command_line.h"
#include "base/feature_list.h"
#include "base/metrics/field_trial_params.h"
#include "base/win/windows_version.h"
#include "win32/kernel32/system_info.h"

namespace base {

namespace {

constinit Feature kLowEndMemoryExperiment("LowEndMemoryExperiment",
                                          FEATURE_DISABLED_BY_DEFAULT);
const FeatureParam<int> kLowMemoryDeviceThresholdMB{
    &kLowEndMemoryExperiment, "LowMemoryDeviceThresholdMB", 2048};

constexpr char kEnableLowEndDeviceMode[] = "enable-low-end-device-mode";
constexpr char kDisableLowEndDeviceMode[] = "disable-low-end-device-mode";

// 0 undecided, 1 not low-end, 2 low-end.
std::atomic<int> g_low_end{0};

// Returns false before CommandLine is initialized for the process, so early callers fall through
// to the memory test.
bool HasSwitch(const char* name) {
  return CommandLine::InitializedForCurrentProcess() &&
         CommandLine::ForCurrentProcess()->HasSwitch(name);
}

}  // namespace

int64_t SysInfo::GetAmountOfPhysicalMemory() {
  win32::MEMORYSTATUSEX status = {};
  // GlobalMemoryStatusEx needs dwLength set to the structure size before the call; a failed call
  // stops the process through CHECK.
  status.dwLength = sizeof(status);
  CHECK(win32::GlobalMemoryStatusEx(&status));
  return static_cast<int64_t>(status.ullTotalPhys);
}

bool SysInfo::DetectLowEndDevice() {
  if (HasSwitch(kEnableLowEndDeviceMode)) return true;
  if (HasSwitch(kDisableLowEndDeviceMode)) return false;
  const int64_t memory = GetAmountOfPhysicalMemory();
  // A memory reading below one byte counts as not low-end.
  if (memory < 1) return false;
  const int threshold_mb = kLowMemoryDeviceThresholdMB.GetInt();
  CHECK_GE(threshold_mb, 0);
  // Widened to 64 bits before multiplying: 2048 MiB gives 2147483648 bytes, so exactly 2 GiB is
  // low-end and 2049 MiB is not.
  return static_cast<int64_t>(threshold_mb) * 1024 * 1024 >= memory;
}

bool SysInfo::IsLowEndDevice() {
  // Checked before the stored result, so enabling wins even after a stored "not low-end"; the
  // disable switch only takes effect through the stored result.
  if (HasSwitch(kEnableLowEndDeviceMode)) return true;
  int decided = g_low_end.load(std::memory_order_acquire);
  if (decided == 0) {
    decided = DetectLowEndDevice() ? 2 : 1;
    g_low_end.store(decided, std::memory_order_release);
  }
  return decided == 2;
}

std::string SysInfo::GetOperatingSystemName() { return "Windows NT"; }

std::string SysInfo::GetOperatingSystemVersion() {
  const win::WindowsVersionInfo::VersionNumber number =
      win::WindowsVersionInfo::GetInstance()->version_number();
  // Room for three ints of up to 11 characters each, such as "-2147483648", plus two dots and the
  // terminator.
  char text[3 * 11 + 3];
  std::snprintf(text, sizeof(text), "%d.%d.%d",
                static_cast<int>(number.major), static_cast<int>(number.minor),
                static_cast<int>(number.build));
  return text;
}

uint64_t SysInfo::GetAllocationGranularity() {
  return win::WindowsVersionInfo::GetInstance()->allocation_granularity();
}

void SysInfo::ResetLowEndDeviceForTesting() { g_low_end.store(0); }

}  // namespace base
