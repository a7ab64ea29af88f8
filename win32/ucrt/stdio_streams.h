// The C run-time library's shared open of a stream over a Windows path, and
// the way from a stream to its file handle. The stream is an ordinary C
// stream (fread, fwrite, fseek, feof, ferror and fclose work on it) whose
// I/O goes through the file handle, so the machine's sharing rules hold for
// it like for any other open.
#ifndef WIN32_UCRT_STDIO_STREAMS_H_
#define WIN32_UCRT_STDIO_STREAMS_H_

#include <cstdint>
#include <cstdio>

#include "win32/types.h"

namespace win32 {

// Sharing modes of _wfsopen.
inline constexpr int _SH_DENYRW = 0x10;  // share nothing
inline constexpr int _SH_DENYWR = 0x20;  // share reading
inline constexpr int _SH_DENYRD = 0x30;  // share writing
inline constexpr int _SH_DENYNO = 0x40;  // share reading and writing

// |mode| is "r", "w" or "a", optionally followed by '+', 'b', 't', 'N' (no
// inheritance; handles here are never inherited anyway) and a ",ccs=..."
// suffix that is ignored. Null with the last error (and errno) set on
// failure.
FILE* _wfsopen(LPCWSTR file_name, LPCWSTR mode, int share_flag);

// The descriptor of a stream opened by _wfsopen, or -1.
int _fileno(FILE* stream);
// The file handle behind a descriptor of _fileno, or INVALID_HANDLE_VALUE
// (as an integer).
intptr_t _get_osfhandle(int descriptor);

}  // namespace win32

#endif  // WIN32_UCRT_STDIO_STREAMS_H_
