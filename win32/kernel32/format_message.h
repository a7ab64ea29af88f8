// Message texts of the system's error codes (FormatMessageW), for the
// program's log and error dialogs.
#ifndef WIN32_KERNEL32_FORMAT_MESSAGE_H_
#define WIN32_KERNEL32_FORMAT_MESSAGE_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Only system messages are known (FORMAT_MESSAGE_FROM_SYSTEM), in one
// language: any |language_id| gives the same text. Each text ends with
// "\r\n", as the system's do.
//
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, |buffer| is really a char16_t** that
// receives a block from LocalAlloc holding at least |size| units, which the
// caller frees with LocalFree. Otherwise the text goes into |buffer| of
// |size| units (ERROR_INSUFFICIENT_BUFFER when it does not fit).
//
// Returns the length of the text without its terminator, or 0 with the last
// error set: ERROR_MR_MID_NOT_FOUND for a code without a message,
// ERROR_INVALID_PARAMETER for another source, or for a message with inserts
// when FORMAT_MESSAGE_IGNORE_INSERTS is absent (inserts are not filled in).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id,
                     DWORD language_id, LPWSTR buffer, DWORD size,
                     void* arguments);

}  // namespace win32

#endif  // WIN32_KERNEL32_FORMAT_MESSAGE_H_
