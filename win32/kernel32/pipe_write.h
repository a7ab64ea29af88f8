// Writing into a pipe whose reader may have gone without the signal that
// would end this process: a child held at its start is given its start
// record through such a pipe. Only win32/ includes this.
#ifndef WIN32_KERNEL32_PIPE_WRITE_H_
#define WIN32_KERNEL32_PIPE_WRITE_H_

#include <string>

namespace win32 {

// Writes all of |bytes| to the pipe |fd| (non-blocking); 0, or the error
// number (EAGAIN for a pipe that took only part). A pipe whose reader has
// gone fails with EPIPE instead of raising SIGPIPE, which would end this
// process: the signal is held back on this thread for the write and taken
// off again if the write raised it. A SIGPIPE that was pending before the
// call is someone else's and stays pending, and the calling thread's signal
// mask is as it was.
int WriteWithoutPipeSignal(int fd, const std::string& bytes);

}  // namespace win32

#endif  // WIN32_KERNEL32_PIPE_WRITE_H_
