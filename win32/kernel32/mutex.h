// Mutexes. Every mutex lives in the machine's kernel-object arena, so named
// ones are shared by all processes of the machine and any one can be
// inherited. A mutex whose owning thread ended without releasing it is
// abandoned: the next wait that takes it returns WAIT_ABANDONED_0 + i.
// Names follow the events' rules (synch.h); waits are synch.h's. The list of
// renames pending a reboot is guarded by one (file_system.h), which the
// installer takes too when it rewrites that list.
#ifndef WIN32_KERNEL32_MUTEX_H_
#define WIN32_KERNEL32_MUTEX_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;

// An existing name opens that mutex (|initial_owner| is then ignored) and
// sets ERROR_ALREADY_EXISTS; a name held by an object of another kind fails
// with ERROR_INVALID_HANDLE.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner,
                    LPCWSTR name);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                      DWORD flags, DWORD desired_access);
// ERROR_FILE_NOT_FOUND when no mutex has the name.
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace win32

#endif  // WIN32_KERNEL32_MUTEX_H_
