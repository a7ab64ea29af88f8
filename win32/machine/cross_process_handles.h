// DuplicateHandle where the source or target process is another process.
// The handle table hands such calls here; the handle service
// (win32/kernel32/handle_service.h) carries them out with the other
// process's cooperation.
#ifndef WIN32_MACHINE_CROSS_PROCESS_HANDLES_H_
#define WIN32_MACHINE_CROSS_PROCESS_HANDLES_H_

#include "win32/types.h"

namespace win32 {

// As DuplicateHandle; at least one of the two process handles names a
// process other than the caller's.
BOOL DuplicateHandleAcrossProcesses(HANDLE source_process, HANDLE source,
                                    HANDLE target_process, HANDLE* target,
                                    DWORD desired_access, BOOL inherit,
                                    DWORD options);

}  // namespace win32

#endif  // WIN32_MACHINE_CROSS_PROCESS_HANDLES_H_
