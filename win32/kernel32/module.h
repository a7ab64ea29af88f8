// Modules: the executable's own image and the system libraries that the
// program loads at run time.
//
// System libraries are built in: each is a name with a table of exported
// functions implemented by the stand-in (see builtin_modules.cc), found in
// the system directory. Loading keeps a reference count per module as the
// platform does; a module that the program imports at start (kernel32.dll,
// ntdll.dll, shell32.dll) is loaded from the outset and never unloads.
#ifndef WIN32_KERNEL32_MODULE_H_
#define WIN32_KERNEL32_MODULE_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// An exported function; callers cast it to its real type. It has no
// parameters and no result so that the compiler accepts casts to and from
// any function type.
using FARPROC = void (*)();

// LoadLibraryExW flags.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

// GetModuleHandleExW flags.
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT =
    0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// A GetProcAddress name that is really an ordinal (a value below 0x10000).
inline const char* MAKEINTRESOURCEA(WORD ordinal) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal));
}
inline bool IS_INTRESOURCE(const void* name) {
  return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}

// The Windows-form path of the running executable.
std::u16string GetModuleFileNameForProcess();

// Writes the path of |module| (null: the executable) into |buffer| of |size|
// units. Returns the length without the terminator; when the buffer is too
// small, writes a truncated, terminated path, returns |size| and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Loads |name|: a bare file name (".dll" is added when it has no extension;
// a trailing "." means none) or a path. Raises the module's reference count.
// Null with ERROR_MOD_NOT_FOUND when there is no such module,
// ERROR_INVALID_PARAMETER for a file handle or an unknown flag. Fault
// injection names the calls "LoadLibraryExW" and "LoadLibraryW" (argument:
// the name as given).
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR name);

// The handle of a module that is loaded already (null name: the executable),
// without raising its reference count; null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR name);

// As GetModuleHandleW, but raises the reference count unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given; with
// GET_MODULE_HANDLE_EX_FLAG_PIN the module stays loaded for the life of the
// process; with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |name| is an address
// inside the module.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// The export |name| of |module|, or the export with the ordinal when |name|
// is MAKEINTRESOURCEA(ordinal). Null with ERROR_PROC_NOT_FOUND when the
// module has no such export, ERROR_MOD_NOT_FOUND when |module| is not
// loaded.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Drops one reference; the module unloads when none is left (never for a
// module imported at start or pinned). FALSE with ERROR_MOD_NOT_FOUND for a
// handle that is not a loaded module.
BOOL FreeLibrary(HMODULE module);

// One export of a built-in module: by name, by ordinal (0: none) or both.
struct ModuleExport {
  const char* name;
  WORD ordinal;
  FARPROC function;
};

// Casts a function of any type to an export's type.
template <typename Function>
FARPROC ExportedFunction(Function* function) {
  return reinterpret_cast<FARPROC>(function);
}

// Adds the built-in module |name| (a file name in the system directory) with
// |exports|, or adds the exports to it when it exists (an export of the same
// name or ordinal is replaced; a hidden module shows again).
// |loaded_at_start| marks a library that the program imports, so it is
// loaded from the outset.
void AddBuiltinModule(std::u16string_view name,
                      std::initializer_list<ModuleExport> exports,
                      bool loaded_at_start = false);

// Adds exports of the executable itself (what the program marks for export
// so that other modules of the process can find it); an export of the same
// name replaces the earlier one.
void AddExecutableExports(std::initializer_list<ModuleExport> exports);

// Test controls: a hidden module cannot be loaded or found (it stays usable
// through handles taken before), a hidden export cannot be looked up.
void SetModuleHiddenForTesting(std::u16string_view name, bool hidden);
void SetExportHiddenForTesting(std::u16string_view module,
                               std::string_view export_name, bool hidden);
// Hidden marks are cleared and every module's reference count is back to
// its start value.
void ResetModulesForTesting();

}  // namespace win32

#endif  // WIN32_KERNEL32_MODULE_H_
