// The machine's open-file share table: every open of a file that asks for
// data rights (read, write, execute, delete) is recorded in the kernel-object
// arena, so that an open or a delete that conflicts with another open's
// sharing fails with ERROR_SHARING_VIOLATION in any process. The image of a
// running process counts as an open for reading and executing that shares
// reading and deletion.
#ifndef WIN32_MACHINE_FILE_SHARE_H_
#define WIN32_MACHINE_FILE_SHARE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "win32/types.h"

namespace win32::files {

// One recorded open; it leaves the table when destroyed (and when its
// process dies).
class ShareRecord {
 public:
  virtual ~ShareRecord() = default;
};

// Whether |access| takes part in sharing at all: opens for attributes only
// neither conflict nor are recorded.
bool AccessTakesPartInSharing(DWORD access);

// Checks an open of (|device|, |inode|) with |access| and |share| against
// every open of the machine and records it in |record| (left null for an
// open that does not take part). 0 or ERROR_SHARING_VIOLATION (or
// ERROR_TOO_MANY_OPEN_FILES when the table is full). A file that the caller
// has |just_created| cannot be a running image, which spares that check.
DWORD AcquireShare(dev_t device, ino_t inode, DWORD access, DWORD share,
                   std::string_view host_path,
                   std::unique_ptr<ShareRecord>* record,
                   bool just_created = false);

// One file an operation touches: it conflicts with an open of the machine
// when an open with |access| (sharing everything) would; the operation then
// fails with |error|.
struct ShareCheck {
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD error;
};

// Runs |action| while no open can start or end, after checking every file
// of |checks|. Returns the error of the first conflict without running it,
// else what |action| returns. |action| must not use the arena itself.
DWORD WithSharesChecked(const std::vector<ShareCheck>& checks,
                        const std::function<DWORD()>& action);

// Whether some process has a file below the host folder |host_dir| open
// with data rights (a folder cannot be renamed then).
bool AnyOpenBelow(std::string_view host_dir);

// Records that the open file (|device|, |inode|) now has the name
// |host_path|.
void RenameOpenFile(dev_t device, ino_t inode, std::string_view host_path);

}  // namespace win32::files

#endif  // WIN32_MACHINE_FILE_SHARE_H_
