// The machine's rundll32.exe (C:\Windows\System32, placed by the machine's
// seeding). Its one use here is as the host of calls that another process
// queues to its main thread while it is suspended at its start: it runs
// them before anything of its own, as every image's main thread runs what
// was queued to it before its entry point. Without any, it ends at once.
#include <fcntl.h>
#include <unistd.h>

#include "win32/kernel32/start_calls.h"

int main() {
  // A windowed program has no console: it keeps nothing of its parent's
  // (a pipe that someone reads to its end would stay open while it sleeps).
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
  }
  win32::RunQueuedStartCalls();
  return 0;
}
