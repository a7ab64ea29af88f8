// The process's working set: letting resident pages go while their memory
// stays committed and keeps its contents.
//
// The stand-in locks no pages in memory, so every page is "not locked" in
// the sense below.
#ifndef WIN32_KERNEL32_WORKING_SET_H_
#define WIN32_KERNEL32_WORKING_SET_H_

#include "win32/types.h"

namespace win32 {

// Unlocks the pages of [address, address + size) (every page the range
// touches). Pages that are not locked, here all of them, leave the
// process's working set instead, and the call then fails with
// ERROR_NOT_LOCKED: a later access brings them back with the same contents.
// The host lets pages of a shared view of a file go (their contents stay in
// the file); private memory and copy-on-write views have nowhere to go
// without a paging file and stay resident. A range with a page that is not
// committed fails with ERROR_INVALID_ADDRESS and changes nothing; a size
// of 0 or a range past the end of the address space with
// ERROR_INVALID_PARAMETER.
BOOL VirtualUnlock(LPVOID address, SIZE_T size);

}  // namespace win32

#endif  // WIN32_KERNEL32_WORKING_SET_H_
