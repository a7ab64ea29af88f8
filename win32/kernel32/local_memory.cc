/*
 * Hands out caller-freed blocks from the C heap and sets ERROR_NOT_ENOUGH_MEMORY when allocation
 * fails.
 */
#include "win32/kernel32/local_memory.h"

#include <cstdlib>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request of zero bytes allocates one byte, so success always returns a non-null block.
  // LMEM_ZEROINIT selects calloc, which returns zeroed memory.
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                        : std::malloc(bytes ? bytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  // Always returns null, because free reports no failure.
  return nullptr;
}

}  // namespace win32
