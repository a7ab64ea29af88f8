#include "win32/bcryptprimitives/random.h"

#include <sys/random.h>

#include <cerrno>

namespace win32 {

BOOL ProcessPrng(BYTE* data, SIZE_T length) {
  while (length > 0) {
    // getrandom hands out at most 32 MiB per call and may be interrupted
    // before the entropy pool is ready; both cases just go round again.
    ssize_t got = getrandom(data, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FALSE;
    }
    data += got;
    length -= static_cast<SIZE_T>(got);
  }
  return TRUE;
}

}  // namespace win32
