#include "win32/kernel32/pipe_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace win32 {

namespace {

// Whether |signal| is pending for the calling thread itself, apart from one
// pending for the whole process: the thread's "SigPnd" set in its status
// file. True when that cannot be read, so that a doubt leaves a signal
// pending rather than taking one that is not the caller's.
bool PendingForThisThread(int signal) {
  const int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[4096];
  size_t length = 0;
  while (length < sizeof(text) - 1) {
    const ssize_t n = read(fd, text + length, sizeof(text) - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  text[length] = '\0';
  const char* line = strstr(text, "\nSigPnd:");
  if (!line) return true;
  // A mask in hexadecimal, signal n at bit n - 1.
  const char* digits = line + strlen("\nSigPnd:");
  char* end = nullptr;
  const unsigned long long mask = strtoull(digits, &end, 16);
  if (end == digits) return true;
  return (mask >> (signal - 1)) & 1;
}

}  // namespace

int WriteWithoutPipeSignal(int fd, const std::string& bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // One that was pending before is someone else's and stays. The write's
  // own goes to this thread's set, where one already pending for the thread
  // takes it in; one pending for the whole process is kept apart from it,
  // so the write's must still be taken off (a wait takes the thread's own
  // set first).
  const bool taken_in =
      sigismember(&pending, SIGPIPE) == 1 && PendingForThisThread(SIGPIPE);
  int error = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      error = EAGAIN;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == EPIPE && !taken_in) {
    const timespec none = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace win32
