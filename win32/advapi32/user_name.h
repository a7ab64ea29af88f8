// The name of the user the process runs as.
#ifndef WIN32_ADVAPI32_USER_NAME_H_
#define WIN32_ADVAPI32_USER_NAME_H_

#include "win32/types.h"

namespace win32 {

// Copies the machine's user name and its terminator into |buffer|. On
// entry |size| holds the buffer's capacity in characters; on success it
// receives the count written including the terminator. A buffer that is too
// small fails with ERROR_INSUFFICIENT_BUFFER and |size| receives the count
// needed.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

}  // namespace win32

#endif  // WIN32_ADVAPI32_USER_NAME_H_
