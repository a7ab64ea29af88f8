// Whether a file is the image of a running process. On Windows such a file
// can be renamed but not deleted or overwritten; the file system asks this
// before deleting, truncating or replacing a file. The machine's process
// table answers (the images of its running processes).
#ifndef WIN32_MACHINE_RUNNING_IMAGE_H_
#define WIN32_MACHINE_RUNNING_IMAGE_H_

#include <sys/types.h>

namespace win32 {

// Answers for a host file identified by device and inode.
using RunningImageQuery = bool (*)(dev_t device, ino_t inode);

void SetRunningImageQuery(RunningImageQuery query);

bool IsRunningImage(dev_t device, ino_t inode);

}  // namespace win32

#endif  // WIN32_MACHINE_RUNNING_IMAGE_H_
