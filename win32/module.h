// The process's own module: its image path in Windows form.
#ifndef WIN32_MODULE_H_
#define WIN32_MODULE_H_

#include <string>

#include "win32/types.h"

namespace win32 {

// The Windows-form path of the running executable.
std::u16string GetModuleFileNameForProcess();

// Writes the path of |module| (null: the executable) into |buffer| of |size|
// units. Returns the length without the terminator; when the buffer is too
// small, writes a truncated, terminated path, returns |size| and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

}  // namespace win32

#endif  // WIN32_MODULE_H_
