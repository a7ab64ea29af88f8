// The security of files and directories: reading and writing their owner,
// group, DACL and SACL by name or through an open handle.
//
// Where it is kept: a file or directory whose security was written carries
// its self-relative descriptor in the host extended attribute
// "user.win32.security", so the descriptor follows the file through renames
// and disappears with it, and a copy (which gets no extended attributes)
// starts afresh as on the platform. Anything without one inherits: its DACL
// is the inheritable entries of its parent's DACL (entries for containers
// on directories, for objects on files, marked INHERITED_ACE), its owner
// BUILTIN\Administrators and its group SYSTEM; a drive's root without one
// has a fixed protected DACL (Administrators and SYSTEM full control,
// Authenticated Users modify, Users read and execute, all inheritable).
// The host file system must keep user extended attributes; where it does
// not, writes fail with ERROR_NOT_SUPPORTED.
//
// Writing a DACL that is not protected keeps the given explicit entries and
// puts the entries inherited from the parent after them; a protected DACL is
// stored as given. SetNamedSecurityInfoW then carries the change down: every
// object below that keeps a descriptor of its own, unless protected, gets
// its inherited entries recomputed. SetSecurityInfo changes the one object
// only: the children of a directory keep what they had inherited before.
//
// Access: reading or writing a SACL needs SeSecurityPrivilege enabled in the
// effective token (ERROR_PRIVILEGE_NOT_HELD); writing by name below
// C:\Program Files, C:\Program Files (x86) or C:\Windows needs an elevated
// token (ERROR_ACCESS_DENIED); a handle needs READ_CONTROL to read and
// WRITE_DAC / WRITE_OWNER to write. The stand-in does not check file ACLs
// when files are opened. Owners are taken as given.
//
// Only files and directories have security here: other object types fail
// with ERROR_NOT_SUPPORTED. Every call consults win32/machine/fault_injection.h
// under its own name with the object's Windows path as the argument.
#ifndef WIN32_ADVAPI32_OBJECT_SECURITY_H_
#define WIN32_ADVAPI32_OBJECT_SECURITY_H_

#include <string>

#include "win32/advapi32/acl.h"
#include "win32/advapi32/security_descriptor.h"
#include "win32/advapi32/sid.h"
#include "win32/types.h"

namespace win32 {

enum SE_OBJECT_TYPE : int {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
  SE_WINDOW_OBJECT = 7,
};

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION LABEL_SECURITY_INFORMATION = 0x00000010;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION =
    0x80000000;
inline constexpr SECURITY_INFORMATION PROTECTED_SACL_SECURITY_INFORMATION =
    0x40000000;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION =
    0x20000000;
inline constexpr SECURITY_INFORMATION UNPROTECTED_SACL_SECURITY_INFORMATION =
    0x10000000;

// Each returns a Win32 error code. The descriptor comes back self-relative
// in |*descriptor| (free it with LocalFree), holding only the parts asked
// for; the part pointers point into it (a null DACL gives a null pointer).
// |descriptor| must be given when any part pointer is.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* descriptor);
DWORD SetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID owner,
                            PSID group, PACL dacl, PACL sacl);
// A file handle of any object type (SE_FILE_OBJECT or SE_KERNEL_OBJECT).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type,
                      SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl,
                      PSECURITY_DESCRIPTOR* descriptor);
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type,
                      SECURITY_INFORMATION information, PSID owner,
                      PSID group, PACL dacl, PACL sacl);

// The Windows path of the file or directory that a file handle has open;
// false for other handles. The file layer answers by default; tests may
// replace the answer (null restores the default).
using FileHandlePathQuery = bool (*)(HANDLE handle,
                                     std::u16string* windows_path);
void SetFileHandlePathQuery(FileHandlePathQuery query);

}  // namespace win32

#endif  // WIN32_ADVAPI32_OBJECT_SECURITY_H_
