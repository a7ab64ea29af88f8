/*
 * Reports the running executable's path, read from /proc/self/exe and turned into Windows form,
 * through the Windows copy-into-buffer convention.
 */
#include "win32/module.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "win32/errors.h"
#include "win32/last_error.h"
#include "win32/path_mapping.h"

namespace win32 {

std::u16string GetModuleFileNameForProcess() {
  char buffer[PATH_MAX];
  // One byte is held back from readlink, which writes no terminator; a failure or empty link gives
  // an empty path.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::u16string();
  return ToWindowsPath(std::string_view(buffer, static_cast<size_t>(length)));
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string path = GetModuleFileNameForProcess();
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path that exactly fills the buffer is still truncated, since the terminator needs a unit: a
  // 10-unit path with size 10 copies 9 units and returns 10.
  if (path.size() >= size) {
    std::copy_n(path.data(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

}  // namespace win32
