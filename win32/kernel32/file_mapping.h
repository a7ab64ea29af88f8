// File mappings (sections) and their views.
//
// A section is backed by a file or, given INVALID_HANDLE_VALUE, by the
// paging file (anonymous shared memory of the requested size). A writable
// section larger than its file grows the file at once with real disk
// blocks, so that a full disk fails here (ERROR_DISK_FULL) and not later
// while the view is written. Views start at multiples of the 64 KiB
// allocation granularity (ERROR_MAPPED_ALIGNMENT otherwise) and are
// themselves aligned to it; UnmapViewOfFile accepts any address inside a
// view. A view keeps its section alive after the section handle is closed.
// Named sections and image sections (SEC_IMAGE: the machine's programs are
// no PE images) are not supported.
//
// CreateFileMappingW, MapViewOfFile(Ex) and FlushViewOfFile consult win32/
// fault_injection.h with the file's Windows path (empty for the paging
// file).
#ifndef WIN32_KERNEL32_FILE_MAPPING_H_
#define WIN32_KERNEL32_FILE_MAPPING_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD SEC_IMAGE = 0x01000000;
inline constexpr DWORD SEC_RESERVE = 0x04000000;
inline constexpr DWORD SEC_COMMIT = 0x08000000;
inline constexpr DWORD SEC_IMAGE_NO_EXECUTE = 0x11000000;

inline constexpr DWORD SECTION_QUERY = 0x0001;
inline constexpr DWORD SECTION_MAP_WRITE = 0x0002;
inline constexpr DWORD SECTION_MAP_READ = 0x0004;
inline constexpr DWORD SECTION_MAP_EXECUTE = 0x0008;
inline constexpr DWORD SECTION_EXTEND_SIZE = 0x0010;
inline constexpr DWORD SECTION_ALL_ACCESS = 0x000F001F;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// A maximum size of 0 maps the whole file (ERROR_FILE_INVALID for an empty
// one). A read-only section cannot be larger than its file
// (ERROR_ACCESS_DENIED). Sets the last error to 0 on success.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security,
                          DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name);

// |bytes| 0 maps from the offset to the end of the section; a view beyond
// the section fails with ERROR_ACCESS_DENIED, and so does a write view of a
// read-only section or through a handle without SECTION_MAP_WRITE.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                     DWORD offset_low, SIZE_T bytes);
// |base| (null: anywhere) must be free and 64 KiB aligned
// (ERROR_INVALID_ADDRESS otherwise).
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                       DWORD offset_low, SIZE_T bytes, LPVOID base);
BOOL UnmapViewOfFile(LPCVOID address);
// Writes the view's changed pages to the file; |bytes| 0 means to the end of
// the view.
BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes);

}  // namespace win32

#endif  // WIN32_KERNEL32_FILE_MAPPING_H_
