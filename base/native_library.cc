/*
 * Loads dynamic-link libraries and reports the Win32 error of the last failed attempt through an
 * optional NativeLibraryLoadError. A general load tries a restricted search first, then a plain
 * load with the current directory moved to the library's folder, and puts the old directory back
 * afterwards. A system library is taken from the loaded modules when it is already there, and is
 * otherwise loaded from System32 only. Pinning builds the library's full path in the system
 * directory and pins either the loaded module or one it has just loaded.
 */
#include "base/native_library.h"

#include <string>

#include "base/base_paths_win.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/scoped_native_library.h"
#include "base/strings/string_number_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"

namespace base {

namespace {

// Every error path goes through here, so each caller may pass a null `error`.
void SetError(NativeLibraryLoadError* error, win32::DWORD code) {
  if (error) error->code = code;
}

NativeLibrary LoadNativeLibraryHelper(const FilePath& library_path,
                                      NativeLibraryLoadError* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);

  const std::u16string& path = library_path.value();
  NativeLibrary module =
      win32::LoadLibraryExW(path.c_str(), nullptr,
                            win32::LOAD_LIBRARY_SEARCH_DEFAULT_DIRS |
                                win32::LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (module) return module;
  // This code stays in `error` even if the second attempt works; the test case "second attempt
  // works, first error kept" expects ERROR_ACCESS_DENIED after a successful load.
  SetError(error, win32::GetLastError());

  // Libraries that the library itself needs may sit beside it: try again
  // from its folder.
  FilePath previous_directory;
  bool restore_directory = false;
  // The folder changes only when the old directory could be read and the change succeeded;
  // otherwise the retry runs from the unchanged directory.
  if (GetCurrentDirectoryW(&previous_directory)) {
    const FilePath directory = library_path.DirName();
    if (!directory.empty()) {
      restore_directory = SetCurrentDirectoryW(directory);
    }
  }
  // A relative path now resolves against the library's folder. From C:\Windows, "System32\x.dll"
  // would become C:\Windows\System32\System32\x.dll.
  module = win32::LoadLibraryW(path.c_str());
  if (!module) SetError(error, win32::GetLastError());
  // The directory is restored whether or not the retry loaded the library.
  if (restore_directory) SetCurrentDirectoryW(previous_directory);
  return module;
}

NativeLibrary LoadSystemLibraryHelper(const std::u16string& name,
                                      NativeLibraryLoadError* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  win32::HMODULE module = nullptr;
  // With flags 0 the handle's reference count goes up, so each success needs its own
  // UnloadNativeLibrary. `error` is left untouched on this path.
  if (win32::GetModuleHandleExW(0, name.c_str(), &module)) return module;
  module = win32::LoadLibraryExW(name.c_str(), nullptr,
                                 win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) SetError(error, win32::GetLastError());
  return module;
}

}  // namespace

std::string NativeLibraryLoadError::ToString() const {
  return UintToString(code);
}

NativeLibrary LoadNativeLibrary(const FilePath& library_path,
                                NativeLibraryLoadError* error) {
  return LoadNativeLibraryHelper(library_path, error);
}

NativeLibrary LoadSystemLibrary(FilePath::StringViewType name,
                                NativeLibraryLoadError* error) {
  // The view is copied because the helper needs a null-terminated c_str().
  return LoadSystemLibraryHelper(std::u16string(name), error);
}

NativeLibrary PinSystemLibrary(FilePath::StringViewType name,
                               NativeLibraryLoadError* error) {
  FilePath system_directory;
  if (!PathService::Get(SYSTEM_DIR, &system_directory)) {
    // The system directory is unknown, so no load is attempted.
    SetError(error, win32::ERROR_NOT_FOUND);
    return nullptr;
  }
  const std::u16string path = system_directory.Append(name).value();

  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  win32::HMODULE module = nullptr;
  if (win32::GetModuleHandleExW(win32::GET_MODULE_HANDLE_EX_FLAG_PIN,
                                path.c_str(), &module)) {
    return module;
  }
  // Load it, pin it, then drop the load's own reference: the pin keeps it.
  NativeLibraryLoadError load_error;
  // The full system path is passed, so the pin below names the same module.
  ScopedNativeLibrary library(LoadSystemLibraryHelper(path, &load_error),
                              load_error);
  if (!library.is_valid()) {
    SetError(error, load_error.code);
    return nullptr;
  }
  // Pins the module that was just loaded. If this fails, the scoped library drops the load's
  // reference on return.
  if (!win32::GetModuleHandleExW(win32::GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 path.c_str(), &module)) {
    SetError(error, win32::GetLastError());
    return nullptr;
  }
  return module;
}

void UnloadNativeLibrary(NativeLibrary library) { win32::FreeLibrary(library); }

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library,
                                          const char* name) {
  // Null when `name` is not exported.
  return reinterpret_cast<void*>(win32::GetProcAddress(library, name));
}

}  // namespace base
