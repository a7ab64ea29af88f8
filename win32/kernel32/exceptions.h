// Raising software exceptions (RaiseException). The stand-in has no
// structured exception handling: every raised exception is unhandled, so its
// record is written to standard error and the process aborts, as an
// unhandled exception ends a Windows process.
#ifndef WIN32_KERNEL32_EXCEPTIONS_H_
#define WIN32_KERNEL32_EXCEPTIONS_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Writes "Unhandled exception 0x<code> (flags 0x<flags>) with <n>
// arguments: 0x<arg> ..." and a line break to standard error, then aborts.
// At most EXCEPTION_MAXIMUM_PARAMETERS arguments are kept. Allocates
// nothing, so it serves when memory has run out.
[[noreturn]] void RaiseException(DWORD code, DWORD flags,
                                 DWORD number_of_arguments,
                                 const ULONG_PTR* arguments);

}  // namespace win32

#endif  // WIN32_KERNEL32_EXCEPTIONS_H_
