// Questions about the machine: physical memory, whether it counts as a
// low-end device, the operating system's name and version, and the
// allocation granularity.
#ifndef BASE_SYSTEM_SYS_INFO_H_
#define BASE_SYSTEM_SYS_INFO_H_

#include <cstdint>
#include <string>

namespace base {

class SysInfo {
 public:
  SysInfo() = delete;

  // Total physical memory in bytes.
  static int64_t GetAmountOfPhysicalMemory();

  // Whether the device is low-end: forced by the "enable-low-end-device-mode"
  // switch, else decided once per process by DetectLowEndDevice.
  static bool IsLowEndDevice();

  // The decision itself: the switches first, then whether physical memory is
  // at most the threshold (feature parameter "LowMemoryDeviceThresholdMB" of
  // "LowEndMemoryExperiment", 2048 MiB by default).
  static bool DetectLowEndDevice();

  // "Windows NT".
  static std::string GetOperatingSystemName();

  // "major.minor.build" of the running Windows.
  static std::string GetOperatingSystemVersion();

  // The granularity of virtual-memory reservations and mapped views.
  static uint64_t GetAllocationGranularity();

  // Forgets the cached low-end decision (tests only).
  static void ResetLowEndDeviceForTesting();
};

}  // namespace base

#endif  // BASE_SYSTEM_SYS_INFO_H_
