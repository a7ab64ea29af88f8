// Free functions over the Windows platform: auto-run entries, whether the
// machine is managed, GUID text and kernel object type names.
#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

#include <string>
#include <variant>

#include "win32/types.h"

namespace base::win {

class WindowsVersionInfo;

// Deletes the value |name| of the auto-run key
// root\Software\Microsoft\Windows\CurrentVersion\Run (the key is created
// when it is missing). True when the value was deleted.
bool RemoveCommandFromAutoRun(win32::HKEY root_key, const std::u16string& name);

// Whether the machine is a member of a domain; asked once per process.
bool IsEnrolledToDomain();

// Whether the machine is enrolled in device management; false on a home
// edition, otherwise asked once per process.
bool IsDeviceRegisteredWithMdm();

// A domain member or enrolled in device management.
bool IsManagedDevice();

// Whether window-system calls are allowed in this process.
bool IsUser32AndGdi32Available();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::u16string WStringFromGuid(const win32::GUID& guid);

// The type name of the kernel object behind |handle| ("Event", "Section",
// ...), or the NTSTATUS of the failed query.
std::variant<std::u16string, win32::NTSTATUS> GetObjectTypeName(
    win32::HANDLE handle);

// The calling thread's last NT status.
win32::NTSTATUS GetLastNtStatus();

namespace internal {

// The device-management answer for a machine described by |version_info|,
// asked afresh.
bool QueryDeviceRegisteredWithMdm(const WindowsVersionInfo& version_info);

// Forgets the cached answers of IsEnrolledToDomain and
// IsDeviceRegisteredWithMdm.
void ResetManagedDeviceStateForTesting();

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_WIN_UTIL_H_
