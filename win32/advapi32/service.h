// The service manager: installed services kept in the machine registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> (values "Type",
// "Start", "ErrorControl", "ImagePath", "DependOnService", "DisplayName",
// "Description"; a service marked for deletion also has "DeleteFlag").
//
// Service names and display names are compared without case; no display
// name may equal another service's name or display name
// (ERROR_DUPLICATE_SERVICE_NAME). Creating a service whose name is taken
// fails with ERROR_SERVICE_EXISTS, or ERROR_SERVICE_MARKED_FOR_DELETE when
// that service is marked for deletion; opening a missing one fails with
// ERROR_SERVICE_DOES_NOT_EXIST. DeleteService only marks the service: it
// goes when this process closes the last handle it has open to it (handles
// are counted per process), and until then changing or deleting it again
// fails with ERROR_SERVICE_MARKED_FOR_DELETE.
//
// Only an administrator's full token may change services: asking the
// manager for SC_MANAGER_CREATE_SERVICE, or a service for DELETE,
// SERVICE_CHANGE_CONFIG or other write access, fails with
// ERROR_ACCESS_DENIED otherwise (IsUserAnAdmin decides). Connecting and
// querying are open to everyone.
//
// Every call consults win32/machine/fault_injection.h once under its own name
// with the service's name ("ServicesActive" for OpenSCManagerW) as the
// argument; a call that fails that way changes nothing.
#ifndef WIN32_ADVAPI32_SERVICE_H_
#define WIN32_ADVAPI32_SERVICE_H_

#include "win32/advapi32/access_rights.h"
#include "win32/types.h"

namespace win32 {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr ACCESS_MASK SC_MANAGER_CONNECT = 0x0001;
inline constexpr ACCESS_MASK SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr ACCESS_MASK SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr ACCESS_MASK SC_MANAGER_ALL_ACCESS = 0x000F003F;

inline constexpr ACCESS_MASK SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr ACCESS_MASK SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr ACCESS_MASK SERVICE_QUERY_STATUS = 0x0004;
inline constexpr ACCESS_MASK SERVICE_START = 0x0010;
inline constexpr ACCESS_MASK SERVICE_STOP = 0x0020;
inline constexpr ACCESS_MASK SERVICE_ALL_ACCESS = 0x000F01FF;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

// |machine| must be null or empty (the local machine) and |database| null or
// "ServicesActive".
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// |dependencies| is a list of names each ending in a NUL, closed by another
// NUL, or null. Load-order groups and accounts are not kept; a tag is not
// supported (ERROR_INVALID_PARAMETER).
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name,
                         DWORD access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path,
                         LPCWSTR load_order_group, DWORD* tag_id,
                         LPCWSTR dependencies, LPCWSTR account,
                         LPCWSTR password);
// SERVICE_NO_CHANGE numbers and null strings leave the field as it is.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type,
                          DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path, LPCWSTR load_order_group,
                          DWORD* tag_id, LPCWSTR dependencies, LPCWSTR account,
                          LPCWSTR password, LPCWSTR display_name);
// Only SERVICE_CONFIG_DESCRIPTION (else ERROR_INVALID_LEVEL); a null or
// empty description removes it.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info);
// Fills |config| and the strings after it within |buffer_size| bytes;
// ERROR_INSUFFICIENT_BUFFER with the size needed in |bytes_needed|
// otherwise. A service without dependencies has an empty list (one NUL).
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config,
                         DWORD buffer_size, DWORD* bytes_needed);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace win32

#endif  // WIN32_ADVAPI32_SERVICE_H_
