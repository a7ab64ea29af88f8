// The temporary folder and the Windows and system folders of the machine
// (answered with the shell's folders, win32/shell32/known_folders.cc).
#ifndef WIN32_KERNEL32_SYSTEM_DIRECTORIES_H_
#define WIN32_KERNEL32_SYSTEM_DIRECTORIES_H_

#include "win32/types.h"

namespace win32 {

// TMP, else TEMP, else USERPROFILE, else the Windows folder, as a full path
// ending with '\'. Returns the length, or the size needed with the
// terminator.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// "C:\Windows" and "C:\Windows\system32"; the length, or the size needed
// with the terminator.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

}  // namespace win32

#endif  // WIN32_KERNEL32_SYSTEM_DIRECTORIES_H_
