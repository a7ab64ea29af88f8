// The handle service: how a handle is duplicated into another process. A
// process that accepts handles from others starts the service; it listens
// on a socket named after its process id, and DuplicateHandle toward that
// process sends the object there (as a handle channel does) and gets back
// the value it was given in the target's handle table.
//
// What a peer may do inside this process through the service is kept
// narrow: add handles, and close again a handle it added that nobody here
// has claimed yet (DUPLICATE_CLOSE_SOURCE with no target, the undoing of a
// transfer whose message was never sent). Only processes of the same user
// are served.
#ifndef WIN32_KERNEL32_HANDLE_SERVICE_H_
#define WIN32_KERNEL32_HANDLE_SERVICE_H_

#include "win32/types.h"

namespace win32 {

// Starts the service once per process; later calls find it running.
// Unnamed events created from then on can cross to other processes. False with
// the last error when the socket cannot be set up.
BOOL StartHandleService();

// Takes over |handle|, a value a peer placed in this process and announced
// (in a message): true once per placed value, false for any other value,
// so that a peer cannot make this process adopt a handle it did not give.
BOOL ClaimPlacedHandle(HANDLE handle);

}  // namespace win32

#endif  // WIN32_KERNEL32_HANDLE_SERVICE_H_
