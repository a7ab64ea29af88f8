// Open files: CreateFileW and the calls on a file handle (reading, writing,
// the file pointer, size, times, information and disposition).
//
// Sharing is enforced across the processes of the machine (win32/
// file_share.h): an open that conflicts with another open's share mode fails
// with ERROR_SHARING_VIOLATION. A file with FILE_ATTRIBUTE_READONLY cannot be
// opened for writing, truncated or deleted (ERROR_ACCESS_DENIED); a running
// image cannot be truncated or deleted (ERROR_ACCESS_DENIED); the system
// folders (C:\Windows, C:\Program Files, C:\Program Files (x86)) are changed
// only by an elevated process. A directory opens only with
// FILE_FLAG_BACKUP_SEMANTICS; a name with a trailing separator ("C:\dir\")
// opens nothing else (ERROR_PATH_NOT_FOUND); FILE_FLAG_OPEN_REPARSE_POINT opens
// a symbolic link itself. "\\.\X:" opens the volume of drive X for
// DeviceIoControl (win32/kernel32/volumes.h). I/O on handles opened with
// FILE_FLAG_OVERLAPPED completes at once.
//
// Every call consults win32/machine/fault_injection.h under its own name with the
// file's Windows path as the argument.
#ifndef WIN32_KERNEL32_FILE_API_H_
#define WIN32_KERNEL32_FILE_API_H_

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

// Sets the last error to ERROR_ALREADY_EXISTS when CREATE_ALWAYS or
// OPEN_ALWAYS found the file, else to 0. CREATE_NEW of an existing name fails
// with ERROR_FILE_EXISTS. Attributes given at creation are kept (plus
// FILE_ATTRIBUTE_ARCHIVE); CREATE_ALWAYS replaces those of the file it
// truncates, and fails with ERROR_ACCESS_DENIED on a hidden or system file
// unless the same attributes are asked for.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// With an OVERLAPPED record the transfer happens at its offset (an offset of
// all ones in WriteFile: at the end) and the file pointer moves past it; a
// read at or beyond the end then fails with ERROR_HANDLE_EOF, while a plain
// read there succeeds with 0 bytes. A handle with FILE_APPEND_DATA but
// without FILE_WRITE_DATA always writes at the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read,
              DWORD* bytes_read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write,
               DWORD* bytes_written, OVERLAPPED* overlapped);

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                      LARGE_INTEGER* new_position, DWORD move_method);
// Cuts or extends the file at the file pointer. ERROR_USER_MAPPED_FILE when
// a mapping of the file in this process reaches beyond the new end.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileType(HANDLE file);

// nFileIndexHigh/Low are the host inode; dwVolumeSerialNumber is the serial
// of the drive the file was opened on.
BOOL GetFileInformationByHandle(HANDLE file,
                                BY_HANDLE_FILE_INFORMATION* information);
// Classes FileBasicInfo, FileStandardInfo and FileAttributeTagInfo.
BOOL GetFileInformationByHandleEx(HANDLE file,
                                  FILE_INFO_BY_HANDLE_CLASS information_class,
                                  LPVOID information, DWORD size);
// Classes FileBasicInfo, FileDispositionInfo (and ...Ex), FileEndOfFileInfo
// and FileAllocationInfo. Setting the disposition needs DELETE access and
// fails on a read-only file or a running image (ERROR_ACCESS_DENIED) and on
// a directory that is not empty (ERROR_DIR_NOT_EMPTY); the file goes when
// the last handle of this open closes.
BOOL SetFileInformationByHandle(HANDLE file,
                                FILE_INFO_BY_HANDLE_CLASS information_class,
                                LPVOID information, DWORD size);
inline constexpr DWORD FILE_DISPOSITION_FLAG_DELETE = 0x1;
struct FILE_DISPOSITION_INFO_EX {
  DWORD Flags;
};

// Null or zero times are left as they are when setting.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access,
                 FILETIME* last_write);
BOOL SetFileTime(HANDLE file, const FILETIME* creation,
                 const FILETIME* last_access, const FILETIME* last_write);

// The process's standard input, output and error. The handles stand for the
// host's descriptors 0, 1 and 2 as they are at each use (a redirection made
// later is followed) and are never closed.
inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
HANDLE GetStdHandle(DWORD std_handle);

// ---- For the stand-in
// The host descriptor behind a file handle (valid while the handle is
// open), or -1.
int HostDescriptorOfFile(HANDLE file);

}  // namespace win32

#endif  // WIN32_KERNEL32_FILE_API_H_
