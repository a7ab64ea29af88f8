// The platform's process-wide source of cryptographically strong random
// bytes (exported by "bcryptprimitives.dll").
#ifndef WIN32_BCRYPTPRIMITIVES_RANDOM_H_
#define WIN32_BCRYPTPRIMITIVES_RANDOM_H_

#include "win32/types.h"

namespace win32 {

// Fills `data` with `length` random bytes. Returns TRUE on success; FALSE
// only when the host's random source is unusable.
BOOL ProcessPrng(BYTE* data, SIZE_T length);

}  // namespace win32

#endif  // WIN32_BCRYPTPRIMITIVES_RANDOM_H_
