// Snapshots of the machine's processes: the running processes of the
// process table, oldest first, each with its image's file name.
#ifndef WIN32_KERNEL32_TOOLHELP_H_
#define WIN32_KERNEL32_TOOLHELP_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x1;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x8;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
static_assert(sizeof(PROCESSENTRY32W) == 568);

// Only process snapshots exist here: other kinds fail with
// ERROR_INVALID_PARAMETER. |pid| is ignored for processes.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
// ERROR_BAD_LENGTH when dwSize is too small; ERROR_NO_MORE_FILES at the
// end.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace win32

#endif  // WIN32_KERNEL32_TOOLHELP_H_
