// I/O completion ports: queues of completion packets that threads wait on.
// A file opened with FILE_FLAG_OVERLAPPED and associated with a port sends
// one packet per completed read, write or directory-change request; any
// thread may post its own packets.
#ifndef WIN32_KERNEL32_IO_COMPLETION_H_
#define WIN32_KERNEL32_IO_COMPLETION_H_

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

class KernelObject;

inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;

// With INVALID_HANDLE_VALUE as |file| and no |existing_port|: a new port.
// With a file handle: associates the file with |existing_port| under
// |completion_key| and returns the port. Null with the last error set on
// failure (ERROR_INVALID_PARAMETER for a file associated already).
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port,
                              ULONG_PTR completion_key,
                              DWORD number_of_concurrent_threads);

// Dequeues one packet, waiting up to |milliseconds|. TRUE for a packet of a
// successful operation; FALSE with the operation's error as the last error
// and |*overlapped| set for a failed one; FALSE with |*overlapped| null for
// a timeout (WAIT_TIMEOUT) or a bad port.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes_transferred,
                               ULONG_PTR* completion_key,
                               OVERLAPPED** overlapped, DWORD milliseconds);

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes_transferred,
                                ULONG_PTR completion_key,
                                OVERLAPPED* overlapped);

namespace io {

// For the file calls of this layer: when |file| is associated with a port,
// queues the completion of |overlapped| there (|error| 0 for success) and
// returns true.
bool PostFileCompletion(const KernelObject* file, OVERLAPPED* overlapped,
                        DWORD bytes, DWORD error);
}  // namespace io

}  // namespace win32

#endif  // WIN32_KERNEL32_IO_COMPLETION_H_
