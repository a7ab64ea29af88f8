/*
 * Describes the running Windows in a WindowsVersionInfo that is built once per process. Create
 * queries the version numbers and product type, and the constructor maps them through
 * MajorMinorBuildToVersion and GetVersionTypeFromProductType. It then adds the update revision and
 * release name from the CurrentVersion registry key and ends with SetWowStatus. The native system
 * information is read once into a static that the constructor and GetArchitecture share. The
 * IsWow64Process2 lookup is cached in a separate static that tests can reset, and a major version
 * outside the known table is logged on every call and reported through crash keys and a throttled
 * dump.
 */
#include "base/win/windows_version.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/system_info.h"

namespace base::win {

namespace {

using win32::DWORD;

// Key from which the constructor reads "UBR", "DisplayVersion" and "ReleaseId".
constexpr char16_t kCurrentVersionKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Fixed source lines of the unsupported-version report, so that reports
// stay comparable across edits of this file.
constexpr int kUnsupportedLogLine = 456;
constexpr int kUnsupportedDumpLine = 462;

// The ERROR record of an unsupported version, at its own line number.
void LogUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  // Checking the level first means the stream is never built or formatted when ERROR records are
  // not being kept.
  if (!logging::ShouldCreateLogMessage(logging::LOGGING_ERROR)) return;
  // The fixed line constant is passed instead of __LINE__, so the record carries that number
  // wherever this code sits.
  logging::LogMessage(__FILE__, kUnsupportedLogLine, logging::LOGGING_ERROR)
          .stream()
      << "Unsupported version: " << major << "." << minor << "." << build;
}

// Logs on every call, then sets three crash keys around a dump; in the test, two calls with
// 12.0.30000 give two log lines but only one dump.
void ReportUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  LogUnsupportedVersion(major, minor, build);
  // Function-local statics, so each key is allocated once per process however often unsupported
  // versions are seen.
  static debug::CrashKey* const major_key = debug::AllocateCrashKey(
      "WindowsVersion-major", debug::CrashKeySize::Size32);
  static debug::CrashKey* const minor_key = debug::AllocateCrashKey(
      "WindowsVersion-minor", debug::CrashKeySize::Size32);
  static debug::CrashKey* const build_key = debug::AllocateCrashKey(
      "WindowsVersion-build", debug::CrashKeySize::Size32);
  // The scoped keys hold these values only until this function returns, so they describe just this
  // dump and read back empty afterwards.
  debug::ScopedCrashKey scoped_major(major_key, std::to_string(major));
  debug::ScopedCrashKey scoped_minor(minor_key, std::to_string(minor));
  debug::ScopedCrashKey scoped_build(build_key, std::to_string(build));
  // Days(1) is the throttle interval for this location; a second report within it produces no
  // further dump.
  debug::DumpWithoutCrashing(Location::Current("MajorMinorBuildToVersion",
                                               __FILE__, kUnsupportedDumpLine),
                             Days(1));
}

// Picks the edition class from the raw major version, not from the WindowsVersion enum. Major 5
// uses the suite mask and processor architecture, majors 6 and 10 use product_type, and every
// other major, 11 included, gives kSuiteHome.
WindowsVersionInfo::VersionType GetVersionTypeFromProductType(
    const win32::OSVERSIONINFOEXW& info, const win32::SYSTEM_INFO& system,
    uint32_t product_type) {
  constexpr win32::WORD kSuitePersonal = 0x0200;
  constexpr win32::WORD kSuiteWhServer = 0x8000;
  switch (info.dwMajorVersion) {
    case 5:
      // Example: 5.1 with the kSuitePersonal bit set gives kSuiteHome; without it,
      // kSuiteProfessional.
      if (info.dwMinorVersion == 1) {
        return (info.wSuiteMask & kSuitePersonal)
                   ? WindowsVersionInfo::kSuiteHome
                   : WindowsVersionInfo::kSuiteProfessional;
      }
      if (info.dwMinorVersion == 2) {
        // A 5.2 workstation on AMD64 is professional before the mask is looked at; the same
        // version on x86 with mask 0 gives kSuiteServer.
        if (info.wProductType == win32::VER_NT_WORKSTATION &&
            system.wProcessorArchitecture ==
                win32::PROCESSOR_ARCHITECTURE_AMD64) {
          return WindowsVersionInfo::kSuiteProfessional;
        }
        return (info.wSuiteMask & kSuiteWhServer)
                   ? WindowsVersionInfo::kSuiteHome
                   : WindowsVersionInfo::kSuiteServer;
      }
      // Any other major-5 minor, such as 5.0, ends here.
      return WindowsVersionInfo::kSuiteHome;
    case 6:
    case 10:
      // Only the listed values choose a class; any other value, such as 0 or 101, falls to
      // kSuiteHome.
      switch (product_type) {
        case 1:
        case 48:
          return WindowsVersionInfo::kSuiteProfessional;
        case 4:
        case 6:
        case 16:
        case 27:
        case 70:
        case 72:
        case 84:
        case 125:
        case 126:
        case 129:
        case 130:
        case 140:
        case 141:
        case 175:
        case 188:
        case 191:
          return WindowsVersionInfo::kSuiteEnterprise;
        case 7:
        case 8:
        case 9:
        case 10:
        case 12:
        case 13:
        case 14:
        case 15:
        case 17:
        case 18:
        case 25:
          return WindowsVersionInfo::kSuiteServer;
        case 121:
        case 122:
          return WindowsVersionInfo::kSuiteEducation;
        case 164:
        case 165:
          return WindowsVersionInfo::kSuiteEducationPro;
        default:
          return WindowsVersionInfo::kSuiteHome;
      }
    default:
      return WindowsVersionInfo::kSuiteHome;
  }
}

// GetNativeSystemInfo runs once under thread-safe static initialization, and every caller then
// reads the same copy.
const win32::SYSTEM_INFO& GetSystemInfoStorage() {
  static const win32::SYSTEM_INFO info = [] {
    win32::SYSTEM_INFO result = {};
    win32::GetNativeSystemInfo(&result);
    return result;
  }();
  return info;
}

using IsWow64Process2Function = win32::BOOL (*)(win32::HANDLE, win32::WORD*,
                                                win32::WORD*);

// The run-time lookup of IsWow64Process2, made once per process: the
// function is null when kernel32 lacks it.
struct Wow64Lookup {
  // done is stored with release order after function, so a thread that loads done as true with
  // acquire also sees the stored pointer.
  std::atomic<bool> done{false};
  std::atomic<IsWow64Process2Function> function{nullptr};
};

Wow64Lookup& GetWow64Lookup() {
  static Wow64Lookup lookup;
  return lookup;
}

// Resolves the export on the first call and again after each ResetWow64LookupForTesting. A null
// result is cached as well, so a missing export is not searched for again.
IsWow64Process2Function GetIsWow64Process2() {
  Wow64Lookup& lookup = GetWow64Lookup();
  if (!lookup.done.load(std::memory_order_acquire)) {
    lookup.function.store(
        reinterpret_cast<IsWow64Process2Function>(win32::GetProcAddress(
            win32::GetModuleHandleW(u"kernel32.dll"), "IsWow64Process2")),
        std::memory_order_relaxed);
    lookup.done.store(true, std::memory_order_release);
  }
  return lookup.function.load(std::memory_order_relaxed);
}

}  // namespace

// Majors below 5 and majors 5, 6, 10 and 11 map to a release; 7, 8, 9 and anything above 11 fall
// through to the report.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor,
                                        uint32_t build) {
  if (major == 11) {
    // Reserved for a future scheme; the Windows 11 releases report 10.
    return WindowsVersion::kWin11;
  }
  // Thresholds run from newest down and the first match wins: build 22630 fails 26100 and 22631
  // but passes 22621, giving kWin11Build22621.
  if (major == 10) {
    if (build >= 26100) return WindowsVersion::kWin11Build26100;
    if (build >= 22631) return WindowsVersion::kWin11Build22631;
    if (build >= 22621) return WindowsVersion::kWin11Build22621;
    if (build >= 22000) return WindowsVersion::kWin11;
    if (build >= 20348) return WindowsVersion::kServer2022;
    if (build >= 19045) return WindowsVersion::kWin10Build19045;
    // Builds 19041 to 19044 need an exact match. Build 19040 misses all four and reaches
    // kWin10Build18363 through the >= 18363 test below.
    if (build == 19044) return WindowsVersion::kWin10Build19044;
    if (build == 19043) return WindowsVersion::kWin10Build19043;
    if (build == 19042) return WindowsVersion::kWin10Build19042;
    if (build == 19041) return WindowsVersion::kWin10Build19041;
    if (build >= 18363) return WindowsVersion::kWin10Build18363;
    // Likewise only 18362 itself is kWin10Build18362; 18361 falls through to kWin10Build17763.
    if (build == 18362) return WindowsVersion::kWin10Build18362;
    if (build >= 17763) return WindowsVersion::kWin10Build17763;
    if (build >= 17134) return WindowsVersion::kWin10Build17134;
    if (build >= 16299) return WindowsVersion::kWin10Build16299;
    if (build >= 15063) return WindowsVersion::kWin10Build15063;
    if (build >= 14393) return WindowsVersion::kWin10Build14393;
    if (build >= 10586) return WindowsVersion::kWin10Build10586;
    return WindowsVersion::kWin10;
  }
  // Any minor above 2 counts as kWin8_1, e.g. 6.4.
  if (major == 6) {
    switch (minor) {
      case 0:
        return WindowsVersion::kVista;
      case 1:
        return WindowsVersion::kWin7;
      case 2:
        return WindowsVersion::kWin8;
      default:
        return WindowsVersion::kWin8_1;
    }
  }
  // Minor 1 gives kXP; any other nonzero minor, e.g. 5.7, gives kServer2003.
  if (major == 5 && minor != 0) {
    return minor == 1 ? WindowsVersion::kXP : WindowsVersion::kServer2003;
  }
  if (major < 5 || (major == 5 && minor == 0)) return WindowsVersion::kPreXP;

  ReportUnsupportedVersion(major, minor, build);
  return WindowsVersion::kUnsupported;
}

// static
WindowsVersionInfo* WindowsVersionInfo::GetInstance() {
  // Thread-safe static initialization runs Create once; the object is never deleted, so the
  // pointer stays valid for the whole process.
  static WindowsVersionInfo* const instance = Create();
  return instance;
}

// static
WindowsVersionInfo* WindowsVersionInfo::Create() {
  win32::OSVERSIONINFOEXW version_info = {};
  // GetVersionExW needs the size field set before the call to know which structure it is filling.
  version_info.dwOSVersionInfoSize = sizeof(version_info);
  win32::GetVersionExW(&version_info);
  // If GetProductInfo writes nothing, this 0 stays and maps to kSuiteHome on majors 6 and 10.
  DWORD product_type = 0;
  // The two zeros are the service pack major and minor numbers.
  win32::GetProductInfo(version_info.dwMajorVersion,
                        version_info.dwMinorVersion, 0, 0, &product_type);
  return new WindowsVersionInfo(version_info, GetSystemInfoStorage(),
                                product_type);
}

WindowsVersionInfo::WindowsVersionInfo(
    const win32::OSVERSIONINFOEXW& version_info,
    const win32::SYSTEM_INFO& system_info, uint32_t product_type)
    : version_(MajorMinorBuildToVersion(version_info.dwMajorVersion,
                                        version_info.dwMinorVersion,
                                        version_info.dwBuildNumber)),
      version_type_(GetVersionTypeFromProductType(version_info, system_info,
                                                  product_type)),
      processors_(static_cast<int>(system_info.dwNumberOfProcessors)),
      allocation_granularity_(system_info.dwAllocationGranularity),
      product_type_(product_type) {
  // patch starts at 0 and is replaced only when the UBR read succeeds.
  version_number_ = {version_info.dwMajorVersion, version_info.dwMinorVersion,
                     version_info.dwBuildNumber, 0};

  RegistryKey key(win32::HKEY_LOCAL_MACHINE, kCurrentVersionKey,
                  win32::KEY_QUERY_VALUE);
  DWORD ubr = 0;
  if (key.ReadValueDW(u"UBR", &ubr) == win32::ERROR_SUCCESS) {
    version_number_.patch = ubr;
  }
  std::u16string release_id;
  // An empty DisplayVersion counts as missing, and clear() drops any partial result before
  // ReleaseId is tried. If that read fails too, release_id_ ends up empty.
  if (key.ReadValue(u"DisplayVersion", &release_id) != win32::ERROR_SUCCESS ||
      release_id.empty()) {
    release_id.clear();
    key.ReadValue(u"ReleaseId", &release_id);
  }
  release_id_ = UTF16ToUTF8(release_id);

  // Runs last; the WOW fields keep their Unknown defaults whenever it returns early.
  SetWowStatus();
}

WindowsVersionInfo::~WindowsVersionInfo() = default;

void WindowsVersionInfo::SetWowStatus() {
  // When IsWow64Process2 exists, its machine codes are mapped directly; if the call fails, both
  // fields stay Unknown.
  if (IsWow64Process2Function is_wow64_process2 = GetIsWow64Process2()) {
    win32::WORD process_machine = 0;
    win32::WORD native_machine = 0;
    if (!is_wow64_process2(win32::GetCurrentProcess(), &process_machine,
                           &native_machine)) {
      return;
    }
    switch (process_machine) {
      // An unknown process machine means the process is not running under WOW64.
      case win32::IMAGE_FILE_MACHINE_UNKNOWN:
        wow_process_machine_ = kWowProcessMachineDisabled;
        break;
      case win32::IMAGE_FILE_MACHINE_I386:
        wow_process_machine_ = kWowProcessMachineX86;
        break;
      case 0x1C0:  // ARM
      case 0x1C2:  // ARM Thumb
      case 0x1C4:  // ARM Thumb-2
        wow_process_machine_ = kWowProcessMachineArm32;
        break;
      default:
        wow_process_machine_ = kWowProcessMachineOther;
        break;
    }
    switch (native_machine) {
      case win32::IMAGE_FILE_MACHINE_ARM64:
        wow_native_machine_ = kWowNativeMachineArm64;
        break;
      case win32::IMAGE_FILE_MACHINE_AMD64:
        wow_native_machine_ = kWowNativeMachineAmd64;
        break;
      default:
        wow_native_machine_ = kWowNativeMachineOther;
        break;
    }
    return;
  }
  // Without IsWow64Process2 only x86-on-AMD64 can be detected. A WOW64 process is recorded as x86
  // on AMD64; a native one gets kWowProcessMachineDisabled and its native machine stays Unknown.
  win32::BOOL is_wow64 = 0;
  if (!win32::IsWow64Process(win32::GetCurrentProcess(), &is_wow64)) return;
  if (is_wow64) {
    wow_process_machine_ = kWowProcessMachineX86;
    wow_native_machine_ = kWowNativeMachineAmd64;
  } else {
    wow_process_machine_ = kWowProcessMachineDisabled;
  }
}

// static
WindowsVersionInfo::WindowsArchitecture WindowsVersionInfo::GetArchitecture() {
  // Uses the shared native system information, so under WOW64 this reports the machine's
  // architecture rather than the process's.
  switch (GetSystemInfoStorage().wProcessorArchitecture) {
    case win32::PROCESSOR_ARCHITECTURE_INTEL:
      return kX86Architecture;
    case win32::PROCESSOR_ARCHITECTURE_AMD64:
      return kX64Architecture;
    case win32::PROCESSOR_ARCHITECTURE_IA64:
      return kIA64Architecture;
    case win32::PROCESSOR_ARCHITECTURE_ARM64:
      return kArm64Architecture;
    default:
      return kOtherArchitecture;
  }
}

// static
void WindowsVersionInfo::ResetWow64LookupForTesting() {
  // Only done is cleared; the next GetIsWow64Process2 call repeats the lookup and overwrites
  // function.
  GetWow64Lookup().done.store(false, std::memory_order_release);
}

WindowsVersion GetWindowsVersion() {
  // The first call here triggers the one-time Create.
  return WindowsVersionInfo::GetInstance()->version();
}

}  // namespace base::win
