/*
 * Answers platform questions for the rest of the program. Domain membership and device-management
 * enrolment are kept in atomic caches after their first answer, and the testing reset clears those
 * caches; IsManagedDevice combines the two answers. Kernel object type names and the last NT
 * status come from ntdll functions looked up by name at run time. A type-name buffer that is too
 * small is reported through a throttled crash dump.
 */
#include "base/win/win_util.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/scoped_native_library.h"
#include "base/strings/string_number_conversions.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"
#include "win32/errors.h"
#include "win32/kernel32/module.h"
#include "win32/ntdll/native_object.h"
#include "win32/shlwapi/os_query.h"
#include "win32/advapi32/registry.h"

namespace base::win {

namespace {

constexpr char16_t kAutoRunKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A per-process answer: unknown, false or true.
enum CachedAnswer : int { kUnknown = -1, kNo = 0, kYes = 1 };
// Each cache holds kUnknown until the first answer, then kNo or kYes.
std::atomic<int> g_enrolled_to_domain{kUnknown};
std::atomic<int> g_registered_with_mdm{kUnknown};

// Computes on the first call and stores the answer. Threads that all see kUnknown may each
// compute, and the last store stays.
template <typename Compute>
bool Cached(std::atomic<int>& cache, Compute compute) {
  int answer = cache.load(std::memory_order_acquire);
  if (answer == kUnknown) {
    answer = compute() ? kYes : kNo;
    cache.store(answer, std::memory_order_release);
  }
  return answer == kYes;
}

// An ntdll function, looked up at run time as the platform offers it.
win32::FARPROC NtdllFunction(const char* name) {
  // GetModuleHandleW does not load the library; a null handle or a missing export gives null.
  win32::HMODULE ntdll = win32::GetModuleHandleW(u"ntdll.dll");
  return ntdll ? win32::GetProcAddress(ntdll, name) : nullptr;
}

}  // namespace

bool RemoveCommandFromAutoRun(win32::HKEY root_key,
                              const std::u16string& name) {
  RegistryKey autorun_key(root_key, kAutoRunKey, win32::KEY_SET_VALUE);
  // Only ERROR_SUCCESS counts, so a value that was already absent gives false.
  return autorun_key.DeleteValue(name.c_str()) == win32::ERROR_SUCCESS;
}

bool IsEnrolledToDomain() {
  return Cached(g_enrolled_to_domain,
                [] { return win32::IsOS(win32::OS_DOMAINMEMBER) != 0; });
}

bool IsDeviceRegisteredWithMdm() {
  const WindowsVersionInfo& version_info = *WindowsVersionInfo::GetInstance();
  // This check comes before the cache, so on a home edition nothing is asked or cached.
  if (version_info.version_type() == WindowsVersionInfo::kSuiteHome) {
    return false;
  }
  return Cached(g_registered_with_mdm, [&] {
    return internal::QueryDeviceRegisteredWithMdm(version_info);
  });
}

bool IsManagedDevice() {
  return IsEnrolledToDomain() || IsDeviceRegisteredWithMdm();
}

bool IsUser32AndGdi32Available() { return base::IsUser32AndGdi32Available(); }

std::u16string WStringFromGuid(const win32::GUID& guid) {
  // 38 characters and the terminator.
  char buffer[39];
  const int length = std::snprintf(
      buffer, sizeof(buffer),
      "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
      static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3,
      guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
      guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // Any other length means the format and the buffer disagree, and the process stops.
  CHECK(length == 38);
  return std::u16string(buffer, buffer + length);
}

std::variant<std::u16string, win32::NTSTATUS> GetObjectTypeName(
    win32::HANDLE handle) {
  // Null and INVALID_HANDLE_VALUE are refused here, without calling NtQueryObject.
  if (!ScopedHandle::IsHandleValid(handle)) return win32::STATUS_INVALID_HANDLE;

  using NtQueryObjectFunction =
      win32::NTSTATUS (*)(win32::HANDLE, win32::OBJECT_INFORMATION_CLASS, void*,
                          win32::ULONG, win32::ULONG*);
  auto* query =
      reinterpret_cast<NtQueryObjectFunction>(NtdllFunction("NtQueryObject"));
  CHECK(query);

  // Fixed room for the type information and its name; a larger need comes back as
  // STATUS_INFO_LENGTH_MISMATCH.
  alignas(8) uint8_t buffer[168];
  win32::ULONG needed = 0;
  const win32::NTSTATUS status = query(handle, win32::ObjectTypeInformation,
                                       buffer, sizeof(buffer), &needed);
  if (status == win32::STATUS_SUCCESS) {
    const auto* info =
        reinterpret_cast<const win32::PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const win32::UNICODE_STRING& name = info->TypeName;
    if (!name.Buffer) {
      CHECK(name.Length <= 1);
      return std::u16string();
    }
    // Length counts bytes: "Event" has Length 10 and gives 5 characters.
    return std::u16string(name.Buffer, name.Length / sizeof(char16_t));
  }
  if (status == win32::STATUS_INFO_LENGTH_MISMATCH) {
    static debug::CrashKey* const key = debug::AllocateCrashKey(
        "NtQueryObject-type_info_length", debug::CrashKeySize::Size32);
    // The needed length is attached only while the dump runs, and DumpWithoutCrashing sends at
    // most one dump a day from here. The status is returned either way.
    debug::ScopedCrashKey length_key(key, UintToString(needed));
    debug::DumpWithoutCrashing(FROM_HERE, Days(1));
  }
  return status;
}

win32::NTSTATUS GetLastNtStatus() {
  using RtlGetLastNtStatusFunction = win32::NTSTATUS (*)();
  auto* get_status = reinterpret_cast<RtlGetLastNtStatusFunction>(
      NtdllFunction("RtlGetLastNtStatus"));
  // A missing export stops the process.
  CHECK(get_status);
  return get_status();
}

namespace internal {

bool QueryDeviceRegisteredWithMdm(const WindowsVersionInfo& version_info) {
  if (version_info.version_type() == WindowsVersionInfo::kSuiteHome) {
    return false;
  }
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);
  ScopedNativeLibrary library(FilePath(u"MDMRegistration.dll"));
  using IsDeviceRegisteredWithManagementFunction =
      win32::HRESULT (*)(win32::BOOL*, win32::DWORD, char16_t*);
  auto* is_registered =
      reinterpret_cast<IsDeviceRegisteredWithManagementFunction>(
          library.GetFunctionPointer("IsDeviceRegisteredWithManagement"));
  // Without the library or its export, the machine counts as not enrolled.
  if (!is_registered) return false;
  win32::BOOL registered = 0;
  const win32::HRESULT result = is_registered(&registered, 0, nullptr);
  // The call must succeed and the flag must be set; a failed HRESULT with the flag set still gives
  // false.
  return win32::SUCCEEDED(result) && registered != 0;
}

void ResetManagedDeviceStateForTesting() {
  // The next IsEnrolledToDomain or IsDeviceRegisteredWithMdm call computes its answer afresh.
  g_enrolled_to_domain.store(kUnknown);
  g_registered_with_mdm.store(kUnknown);
}

}  // namespace internal

}  // namespace base::win
