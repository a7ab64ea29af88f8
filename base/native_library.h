// Loading, pinning and unloading dynamic-link libraries under explicit
// search rules.
#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

#include <string>

#include "base/files/file_path.h"
#include "win32/types.h"

namespace base {

using NativeLibrary = win32::HMODULE;

// The Win32 error of a failed load (0 when none).
struct NativeLibraryLoadError {
  std::string ToString() const;

  win32::DWORD code = 0;
};

// Loads the library at |library_path| from the default directories and the
// library's own folder; failing that, once more with the current directory
// moved to the library's folder (so that libraries it needs from there are
// found), which is restored afterwards. Null on failure, with the error of
// the last attempt in |error| (may be null).
NativeLibrary LoadNativeLibrary(const FilePath& library_path,
                                NativeLibraryLoadError* error);

// The system library |name|, from the system directory only; a module that
// is already loaded is taken with its reference count raised.
NativeLibrary LoadSystemLibrary(FilePath::StringViewType name,
                                NativeLibraryLoadError* error = nullptr);

// The system library |name| loaded from the system directory and kept
// loaded for the life of the process (callers do not unload it).
NativeLibrary PinSystemLibrary(FilePath::StringViewType name,
                               NativeLibraryLoadError* error = nullptr);

void UnloadNativeLibrary(NativeLibrary library);

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library,
                                          const char* name);

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
