// The local heap calls that platform functions use to hand out memory that
// the caller frees (CommandLineToArgvW, FormatMessageW, SID strings).
#ifndef WIN32_KERNEL32_LOCAL_MEMORY_H_
#define WIN32_KERNEL32_LOCAL_MEMORY_H_

#include "win32/types.h"

namespace win32 {

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Returns a block of |bytes| or null with ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block from LocalAlloc; returns null on success.
HLOCAL LocalFree(HLOCAL block);

}  // namespace win32

#endif  // WIN32_KERNEL32_LOCAL_MEMORY_H_
