// What a process can learn about its own memory: the extent of a loaded
// module's image and which pages of a range are resident.
#ifndef WIN32_KERNEL32_PROCESS_MEMORY_H_
#define WIN32_KERNEL32_PROCESS_MEMORY_H_

#include "win32/types.h"

namespace win32 {

struct MODULEINFO {
  LPVOID lpBaseOfDll;
  DWORD SizeOfImage;
  LPVOID EntryPoint;
};

// The image of |module| (a handle from GetModuleHandleExW or LoadLibraryExW)
// in |process| (only the current process): its base, the span of its
// loaded segments and its entry point. A module without an image of its
// own (a built-in system library) fails with ERROR_INVALID_HANDLE, as does
// a handle that is no module; |cb| smaller than the record fails with
// ERROR_INSUFFICIENT_BUFFER. Fault injection names the call
// "K32GetModuleInformation".
BOOL K32GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info,
                             DWORD cb);

// One page's record: the caller fills the address, the call the attributes,
// whose bit 0 says the page is resident.
struct PSAPI_WORKING_SET_EX_INFORMATION {
  LPVOID VirtualAddress;
  ULONG_PTR VirtualAttributes;
};
inline constexpr ULONG_PTR kWorkingSetExValid = 1;

// Fills the attributes of |cb| bytes of records for the current process; a
// page that is not mapped reads as not resident. Fault injection names the
// call "QueryWorkingSetEx".
BOOL QueryWorkingSetEx(HANDLE process, LPVOID records, DWORD cb);

}  // namespace win32

#endif  // WIN32_KERNEL32_PROCESS_MEMORY_H_
