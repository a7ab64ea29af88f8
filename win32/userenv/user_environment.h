// A user's default environment block, for starting a process as that user.
#ifndef WIN32_USERENV_USER_ENVIRONMENT_H_
#define WIN32_USERENV_USER_ENVIRONMENT_H_

#include "win32/types.h"

namespace win32 {

// A wide block ("name=value\0 ... \0") of the Windows variables of the
// machine's user for |token| (null: the system's default block), for
// CreateProcess with CREATE_UNICODE_ENVIRONMENT. With |inherit|, the current
// process's variables are merged under them. ERROR_INVALID_HANDLE for a
// handle that is not a token. Free it with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

}  // namespace win32

#endif  // WIN32_USERENV_USER_ENVIRONMENT_H_
