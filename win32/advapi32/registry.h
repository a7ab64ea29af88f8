// The registry: a tree of keys holding named, typed values, shared by every
// process of the machine.
//
// Each hive is a database file: the machine hive (HKEY_LOCAL_MACHINE) at
// <machine root>/registry/machine.db, the list of loaded user hives
// (HKEY_USERS) at <machine root>/registry/users.db, and each user's own hive
// in the user's profile folder, C:\Users\<user>\NTUSER.DAT. HKEY_USERS\<SID>
// of the interactive user is that hive, loaded from the start;
// HKEY_CURRENT_USER is HKEY_USERS\<the token's user SID> (HKEY_USERS\.DEFAULT
// when that user has no loaded hive). Every call is one transaction in each
// hive it touches, so several processes may read and write at once.
//
// HKEY_CLASSES_ROOT merges HKEY_CURRENT_USER\Software\Classes over
// HKEY_LOCAL_MACHINE\Software\Classes: a key opened below it is the user's
// when the user has it, else the machine's; a key created below it that
// exists in neither goes to the machine's classes when the process is
// elevated and to the user's otherwise. Calls made on the HKEY_CLASSES_ROOT
// handle itself (values, enumeration) act on the machine's classes key when
// the process is elevated and on the user's otherwise; sub-keys are not
// merged there. Handles opened below it are ordinary handles of the hive they
// landed in.
//
// Names of keys and values are case-insensitive and case-preserving. Sub-keys
// are enumerated in the order of their upper-cased names, values in the
// order they were first written; an index stays valid while entries at
// higher indexes are deleted.
//
// The 32-bit view (KEY_WOW64_32KEY) redirects HKEY_LOCAL_MACHINE\Software\X
// to Software\Wow6432Node\X, except for the keys shared by both views
// (Classes, Clients, Policies, RegisteredApplications); below
// Software\Classes of any hive it redirects the COM keys (CLSID, Interface,
// TypeLib, AppID, ...) to Software\Classes\Wow6432Node.
//
// Writes to the machine hive, to HKEY_USERS itself and to other users' hives
// need an elevated token (win32/machine/token.h): without one they fail with
// ERROR_ACCESS_DENIED, when the key is opened for writing or when it is
// written through a predefined handle. Loading and unloading hives needs the
// backup and restore privileges enabled (ERROR_PRIVILEGE_NOT_HELD).
//
// Every call consults win32/machine/fault_injection.h under its own name, with the
// key's path (root name, then the path as the caller named it, then, for
// value calls, "\" and the value name) as the argument.
#ifndef WIN32_ADVAPI32_REGISTRY_H_
#define WIN32_ADVAPI32_REGISTRY_H_

#include <cstdint>

#include "win32/advapi32/access_rights.h"
#include "win32/types.h"

namespace win32 {

struct SECURITY_ATTRIBUTES;

using REGSAM = ACCESS_MASK;

inline HKEY PredefinedKey(uint32_t value) {
  // Predefined keys are sign-extended 32-bit values: negative handles.
  return reinterpret_cast<HKEY>(
      static_cast<intptr_t>(static_cast<int32_t>(value)));
}
inline const HKEY HKEY_CLASSES_ROOT = PredefinedKey(0x80000000);
inline const HKEY HKEY_CURRENT_USER = PredefinedKey(0x80000001);
inline const HKEY HKEY_LOCAL_MACHINE = PredefinedKey(0x80000002);
inline const HKEY HKEY_USERS = PredefinedKey(0x80000003);

// Key access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options of RegCreateKeyExW and RegOpenKeyExW.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;

// Dispositions of RegCreateKeyExW.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types. The data of any type is kept exactly as written, except that
// string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) whose size leaves out
// its terminator gains it when it follows the data in memory (see
// RegSetValueExW).
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// A link key (REG_OPTION_CREATE_LINK) points at the key named by this
// REG_LINK value: a full path such as
// "\REGISTRY\MACHINE\SOFTWARE\Target" or "\REGISTRY\USER\<SID>\Software\X",
// in UTF-16 without a terminator. Opens follow links unless
// REG_OPTION_OPEN_LINK asks for the link key itself.
inline constexpr char16_t kSymbolicLinkValueName[] = u"SymbolicLinkValue";

// Both set |*result| to null when they fail. A key that RegCreateKeyExW
// makes keeps |class_name| as its class (RegQueryInfoKeyW, RegEnumKeyExW);
// an existing key is opened as it is.
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved,
                     LPWSTR class_name, DWORD options, REGSAM desired,
                     const SECURITY_ATTRIBUTES* security, HKEY* result,
                     DWORD* disposition);
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired,
                   HKEY* result);
LONG RegCloseKey(HKEY key);

// A null |data| asks for the type and size only (a size of 0 for a missing
// value). With a buffer smaller than the data the call fails with
// ERROR_MORE_DATA and reports the size needed.
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* data_size);
// String data whose even, non-zero |data_size| leaves out the terminator is
// stored with it when the unit after the data is zero (for REG_MULTI_SZ, up
// to both units of the closing double terminator), as Windows does: the
// caller's buffer is read that far past |data_size|.
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD data_size);
LONG RegDeleteValueW(HKEY key, LPCWSTR value_name);

// Deletes |sub_key| (the key of |key| itself when empty). A key that has
// sub-keys cannot be deleted: ERROR_ACCESS_DENIED. A link named by |sub_key|
// is followed: the key it points at is deleted.
LONG RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM view, DWORD reserved);
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Deletes |sub_key| with everything below it; with a null or empty |sub_key|,
// every sub-key and value of |key|, the key itself staying.
LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

// Enumeration by index; ERROR_NO_MORE_ITEMS past the last entry. Names and
// sizes are in characters, terminator excluded on return; a name that does
// not fit gives ERROR_MORE_DATA with the name size left as offered. For
// values, data that does not fit gives ERROR_MORE_DATA with the size needed.
// Classes (here and in RegQueryInfoKeyW) are reported like names, except
// that one that does not fit gives ERROR_MORE_DATA with its length.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size,
                   DWORD* reserved, LPWSTR class_name, DWORD* class_size,
                   FILETIME* last_write_time);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name,
                   DWORD* value_name_size, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* data_size);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, DWORD* class_size,
                      DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length,
                      DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_size,
                      FILETIME* last_write_time);
// Every call is already durable when it returns; this only checks the key.
LONG RegFlushKey(HKEY key);

// Loads the hive in |file| (a Windows path; an empty hive is made when the
// file does not exist) as |sub_key| of HKEY_LOCAL_MACHINE or HKEY_USERS, for
// every process of the machine, until RegUnLoadKeyW. Unloading fails with
// ERROR_ACCESS_DENIED while this process holds a key of that hive open.
LONG RegLoadKeyW(HKEY key, LPCWSTR sub_key, LPCWSTR file);
LONG RegUnLoadKeyW(HKEY key, LPCWSTR sub_key);

// The native deletion of the key open in |key| (a link key opened with
// REG_OPTION_OPEN_LINK is itself deleted), returning an NT status.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL =
    static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE =
    static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED =
    static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE =
    static_cast<NTSTATUS>(0xC0000121);
inline constexpr NTSTATUS STATUS_KEY_DELETED =
    static_cast<NTSTATUS>(0xC000017C);
NTSTATUS NtDeleteKey(HKEY key);

// The Win32 error for an NT status returned by the native calls above.
ULONG RtlNtStatusToDosError(NTSTATUS status);

// Owns an open key and closes it when it goes.
class ScopedRegKey {
 public:
  ScopedRegKey() = default;
  explicit ScopedRegKey(HKEY key) : key_(key) {}
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  ~ScopedRegKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace win32

#endif  // WIN32_ADVAPI32_REGISTRY_H_
