// Change notifications of a directory, over the host's inotify. The first
// request on a directory handle starts watching; changes that arrive while
// no request is pending are kept for the next one. Closing the handle
// completes a pending request with no bytes.
#ifndef WIN32_KERNEL32_DIRECTORY_CHANGES_H_
#define WIN32_KERNEL32_DIRECTORY_CHANGES_H_

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;  // bytes
  WCHAR FileName[1];     // not terminated
};

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes,
                                                 OVERLAPPED* overlapped);

// Only the asynchronous form is provided: |directory| must be opened with
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED and associated with a
// completion port, and |overlapped| given; the result arrives as a packet
// on the port. A burst of changes larger than |buffer_length| completes
// with 0 bytes. A watched directory that is deleted completes the request
// with ERROR_ACCESS_DENIED, and later requests fail with it.
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length,
                           BOOL watch_subtree, DWORD notify_filter,
                           DWORD* bytes_returned, OVERLAPPED* overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE routine);

}  // namespace win32

#endif  // WIN32_KERNEL32_DIRECTORY_CHANGES_H_
