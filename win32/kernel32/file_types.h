// The file system's constants and records: access rights, sharing,
// dispositions, attributes and flags, and the information records that the
// file calls fill.
#ifndef WIN32_KERNEL32_FILE_TYPES_H_
#define WIN32_KERNEL32_FILE_TYPES_H_

#include "win32/advapi32/access_rights.h"
#include "win32/types.h"

namespace win32 {

// ---- Access rights of files and directories
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
// Bit 0x0001 is shared with FILE_READ_DATA, as each pair of equal values below is: the same right
// reads as a file right or as a directory right depending on the object opened.
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
// The low nine bits 0x1FF hold every specific right above, from 0x0001 through 0x0100.
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
// 0x89 is FILE_READ_DATA 0x01 plus FILE_READ_EA 0x08 plus FILE_READ_ATTRIBUTES 0x80; likewise
// write's 0x116 is 0x002+0x004+0x010+0x100 and execute's 0xA0 is 0x20+0x80, all over the same
// upper bits 0x00120000.
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// ---- Sharing
inline constexpr DWORD FILE_SHARE_READ = 0x1;
// Share bits combine with OR; a CopyFileW onto a file held open by a reader sharing only
// FILE_SHARE_READ fails with ERROR_SHARING_VIOLATION, while adding this bit lets the copy write
// it.
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// ---- Dispositions of CreateFileW
inline constexpr DWORD CREATE_NEW = 1;
// Dispositions are distinct codes, not bits, so exactly one is passed and they must not be ORed
// together.
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// ---- Attributes
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
// Every bit is set, so no real combination of attributes can be mistaken for this failure value.
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// ---- Flags of CreateFileW (beside the attributes)
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
// The folder is opened only when this flag is given; without it a folder path fails.
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

// ---- Reparse tags. Bit 29 marks a name surrogate (a link to another name).
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// The top nibble 0xA of the two tags above sets bits 31 and 29, so they are name surrogates; 0x9
// here sets bits 31 and 28 and leaves bit 29 clear.
inline constexpr DWORD IO_REPARSE_TAG_CLOUD = 0x9000001A;

// ---- Move methods of SetFilePointerEx
inline constexpr DWORD FILE_BEGIN = 0;
// Codes, not bits: the distance moved is counted from the start, the current position or the end.
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// ---- GetFileType
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      // Offset and OffsetHigh form one 64-bit position, low then high; OffsetHigh 1 with Offset 0
      // means byte 4294967296.
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    LPVOID Pointer;
  } u;
  HANDLE hEvent;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  // The size is nFileSizeHigh shifted left 32 then ORed with nFileSizeLow; high 1, low 16 gives
  // 4294967312.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

enum GET_FILEEX_INFO_LEVELS {
  // The standard level fills a WIN32_FILE_ATTRIBUTE_DATA.
  GetFileExInfoStandard = 0,
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag of a reparse point
  DWORD dwReserved1;
  // The found name is null-terminated within MAX_PATH characters.
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

// The information classes of Get/SetFileInformationByHandle.
enum FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
  FileAllocationInfo = 5,
  FileEndOfFileInfo = 6,
  FileStreamInfo = 7,
  FileCompressionInfo = 8,
  FileAttributeTagInfo = 9,
  // The values are fixed numbers, not a running count, so 21 must stay 21 despite the gap after 9.
  FileDispositionInfoEx = 21,
};

// Times are FILETIME values; 0 leaves a time unchanged when setting, and so
// do FileAttributes of 0.
struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_DISPOSITION_INFO {
  // Nonzero marks the file for deletion once its handles close.
  BOOLEAN DeleteFile;
};

struct FILE_END_OF_FILE_INFO {
  // Setting this moves the end of file, cutting or extending the data.
  LARGE_INTEGER EndOfFile;
};

struct FILE_ALLOCATION_INFO {
  LARGE_INTEGER AllocationSize;
};

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  // ReparseTag is meaningful only when FileAttributes has FILE_ATTRIBUTE_REPARSE_POINT.
  DWORD ReparseTag;
};

}  // namespace win32

#endif  // WIN32_KERNEL32_FILE_TYPES_H_
