// The running Windows, described once per process: the release (compared
// against thresholds instead of raw version numbers), the update revision,
// the release name, the edition class, the processor count, the allocation
// granularity and the WOW64 situation.
#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <cstdint>
#include <string>

namespace win32 {
struct OSVERSIONINFOEXW;
struct SYSTEM_INFO;
}  // namespace win32

namespace base::win {

// Windows releases in order. Windows 10 and 11 releases are named after the
// first build of each.
enum class WindowsVersion : int32_t {
  kPreXP = 0,
  kXP = 1,
  kServer2003 = 2,
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,
  kWin10 = 7,
  kWin10Build10586 = 8,
  kWin10Build14393 = 9,
  kWin10Build15063 = 10,
  kWin10Build16299 = 11,
  kWin10Build17134 = 12,
  kWin10Build17763 = 13,
  kWin10Build18362 = 14,
  kWin10Build18363 = 15,
  kWin10Build19041 = 16,
  kWin10Build19042 = 17,
  kWin10Build19043 = 18,
  kWin10Build19044 = 19,
  kWin10Build19045 = 20,
  kServer2022 = 21,
  kWin11 = 22,
  kWin11Build22621 = 23,
  kWin11Build22631 = 24,
  kWin11Build26100 = 25,
  kUnsupported = 26,
};

// The release of a version number. An unsupported major version is logged
// and reported in a dump (at most once a day), and gives kUnsupported.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor,
                                        uint32_t build);

class WindowsVersionInfo {
 public:
  // The edition class.
  enum VersionType : int32_t {
    kSuiteHome = 0,
    kSuiteProfessional = 1,
    kSuiteServer = 2,
    kSuiteEnterprise = 3,
    kSuiteEducation = 4,
    kSuiteEducationPro = 5,
  };

  enum WowProcessMachine : int32_t {
    kWowProcessMachineDisabled = 0,  // not running under WOW64
    kWowProcessMachineX86 = 1,
    kWowProcessMachineArm32 = 2,
    kWowProcessMachineOther = 3,
    kWowProcessMachineUnknown = 4,
  };

  enum WowNativeMachine : int32_t {
    kWowNativeMachineArm64 = 0,
    kWowNativeMachineAmd64 = 1,
    kWowNativeMachineOther = 2,
    kWowNativeMachineUnknown = 3,
  };

  enum WindowsArchitecture : int32_t {
    kX86Architecture = 0,
    kX64Architecture = 1,
    kIA64Architecture = 2,
    kArm64Architecture = 3,
    kOtherArchitecture = 4,
  };

  struct VersionNumber {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t patch;
  };

  // The process-wide instance, built on first use and never freed.
  static WindowsVersionInfo* GetInstance();

  // Reads the machine afresh; GetInstance keeps the first one made.
  static WindowsVersionInfo* Create();

  WindowsVersionInfo(const win32::OSVERSIONINFOEXW& version_info,
                     const win32::SYSTEM_INFO& system_info,
                     uint32_t product_type);
  WindowsVersionInfo(const WindowsVersionInfo&) = delete;
  WindowsVersionInfo& operator=(const WindowsVersionInfo&) = delete;
  ~WindowsVersionInfo();

  // From the native processor architecture.
  static WindowsArchitecture GetArchitecture();

  WindowsVersion version() const { return version_; }
  VersionNumber version_number() const { return version_number_; }
  VersionType version_type() const { return version_type_; }
  // "DisplayVersion", or "ReleaseId" where that is missing or empty.
  const std::string& release_id() const { return release_id_; }
  int processors() const { return processors_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }
  WowProcessMachine wow_process_machine() const { return wow_process_machine_; }
  WowNativeMachine wow_native_machine() const { return wow_native_machine_; }
  uint32_t product_type() const { return product_type_; }

  // Forgets the cached IsWow64Process2 lookup (tests only).
  static void ResetWow64LookupForTesting();

 private:
  void SetWowStatus();

  WindowsVersion version_;
  VersionNumber version_number_ = {};
  VersionType version_type_ = kSuiteHome;
  std::string release_id_;
  int processors_ = 0;
  uint64_t allocation_granularity_ = 0;
  WowProcessMachine wow_process_machine_ = kWowProcessMachineUnknown;
  WowNativeMachine wow_native_machine_ = kWowNativeMachineUnknown;
  uint32_t product_type_ = 0;
};

// The running release; most callers need only this.
WindowsVersion GetWindowsVersion();

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
