/*
 * Implements the module loader calls over one process-wide table of built-in modules, each with
 * exports by name or ordinal, and over a separate list of the executable's own exports, all behind
 * a single mutex. ResolveLocked turns a name into the executable or a module record. A path must
 * canonicalize into the system directory, a bare name gets ".dll" when it has no extension, and
 * the executable is matched by its full path or its base name. A module's handle is its record's
 * address. Loads and counted handle queries raise a reference count and FreeLibrary lowers it. A
 * module counts as loaded while it was imported at start, is pinned, or holds references.
 */
#include "win32/kernel32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "win32/machine/builtin_modules.h"
#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"

namespace win32 {

namespace {

// GetModuleFileNameW prefixes module names with this directory, and ResolveLocked accepts a path
// only when its directory equals this one, compared without regard to case.
constexpr char16_t kSystemDirectory[] = u"C:\\Windows\\System32";

// Load refuses any bit outside this set with ERROR_INVALID_PARAMETER; for example, 0x80000000 is
// refused. The known bits are accepted but do not change how the name is resolved.
constexpr DWORD kKnownLoadFlags =
    DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
    LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
    LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
    LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// GetModuleHandleExW refuses any flag bit outside this set.
constexpr DWORD kKnownHandleFlags =
    GET_MODULE_HANDLE_EX_FLAG_PIN |
    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
    GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;

// GetProcAddress skips an export whose hidden flag is set; the flag changes nothing else.
struct Export {
  std::string name;  // empty: by ordinal only
  WORD ordinal = 0;  // 0: by name only
  FARPROC function = nullptr;
  bool hidden = false;
};

// One built-in module. Records are never freed: a handle is the record's
// address, so it stays valid (if unloaded) for the life of the process.
struct Module {
  std::u16string name;  // file name as registered, e.g. "shell32.dll"
  std::vector<Export> exports;
  bool loaded_at_start = false;
  bool pinned = false;
  bool hidden = false;
  // Raised by Load and by counted GetModuleHandleExW calls, and lowered by FreeLibrary, which
  // never takes it below zero.
  DWORD references = 0;

  // For example, a module with zero references still counts as loaded while it is pinned or was
  // imported at start.
  bool loaded() const { return loaded_at_start || pinned || references > 0; }
};

// The lock guards both vectors and every field of every Module. Each function whose name ends in
// Locked expects its caller to hold it.
struct ModuleTable {
  std::mutex lock;
  std::vector<Module*> modules;
  std::vector<Export> executable_exports;
};

// A linear search that compares names without regard to case and returns the first match. Because
// AddLocked reuses an existing record, each name has at most one record.
Module* FindByNameLocked(ModuleTable& table, std::u16string_view name) {
  for (Module* module : table.modules) {
    if (EqualsIgnoreCase(module->name, name)) return module;
  }
  return nullptr;
}

// Reuses the record when the name is already registered, so handles taken earlier see the new
// exports.
void AddLocked(ModuleTable& table, std::u16string_view name,
               const ModuleExport* exports, size_t count,
               bool loaded_at_start) {
  Module* module = FindByNameLocked(table, name);
  if (!module) {
    module = new Module;
    module->name = std::u16string(name);
    table.modules.push_back(module);
  }
  // OR-ing keeps a module that was imported at start loaded even when a later registration passes
  // false.
  module->loaded_at_start = module->loaded_at_start || loaded_at_start;
  module->hidden = false;
  // Each entry first removes every existing export that shares its non-empty name or its non-zero
  // ordinal, and only then is appended. For example, adding {"Answer", 437} to a module holding
  // {"Answer", 0} and {"", 437} removes both and leaves one export. A null name is stored as an
  // empty string.
  for (const ModuleExport& entry : std::span(exports, count)) {
    const std::string export_name = entry.name ? entry.name : "";
    auto same = [&](const Export& e) {
      return (!export_name.empty() && e.name == export_name) ||
             (entry.ordinal != 0 && e.ordinal == entry.ordinal);
    };
    std::erase_if(module->exports, same);
    module->exports.push_back({export_name, entry.ordinal, entry.function});
  }
}

// Builds the table from BuiltinModules on the first call, and the table is never destroyed.
// Initialization of the function-local static is thread-safe, so AddLocked may run here without
// the lock, since no other thread can reach the table yet.
ModuleTable& Table() {
  static ModuleTable* table = [] {
    auto* t = new ModuleTable;
    for (const BuiltinModule& builtin : BuiltinModules()) {
      AddLocked(*t, builtin.name, builtin.exports.data(),
                builtin.exports.size(), builtin.loaded_at_start);
    }
    return t;
  }();
  return *table;
}

// The executable's handle: the address at which its image is loaded.
HMODULE ExecutableHandle() {
  // Computed once. dladdr on a function of this file yields the base address of the image that
  // holds it, which is the executable. The handle is null if dladdr fails.
  static HMODULE handle = [] {
    Dl_info info = {};
    if (!dladdr(reinterpret_cast<void*>(&ExecutableHandle), &info)) {
      return static_cast<HMODULE>(nullptr);
    }
    return static_cast<HMODULE>(info.dli_fbase);
  }();
  return handle;
}

// Matches by record address only, ignoring the hidden flag. A null handle, or an address that is
// not a record, gives null.
Module* FromHandleLocked(ModuleTable& table, HMODULE handle) {
  for (Module* module : table.modules) {
    if (static_cast<HMODULE>(module) == handle) return module;
  }
  return nullptr;
}

// What a module name resolves to.
struct Resolved {
  // At most one of the two fields is set; both null means the name was not found.
  HMODULE executable = nullptr;
  Module* module = nullptr;
};

// Splits at the last slash of either kind. For example, "C:\\a/b.dll" gives "b.dll", and a name
// with no separator is returned whole.
std::u16string_view BaseName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The file name the loader looks for: ".dll" is added when the name has no
// extension, and a trailing "." means "no extension".
std::u16string LibraryFileName(std::u16string_view name) {
  // For example, "shell32." becomes "shell32", which has no ".dll" and so matches no registered
  // module.
  if (!name.empty() && name.back() == u'.') {
    name.remove_suffix(1);
    return std::u16string(name);
  }
  // Only the base name is searched for a dot, so a dot in a directory name does not count:
  // "C:\\x.y\\shell32" still gets ".dll".
  if (BaseName(name).find(u'.') == std::u16string_view::npos) {
    return std::u16string(name) + u".dll";
  }
  return std::u16string(name);
}

// Finds the module that |name| means. Built-in modules live in the system
// directory, so a path finds one only when it points there.
//
// Libraries stored as files (a path elsewhere, or a bare name found in the
// application directory before the system directory) are not loaded by the
// stand-in: that search goes here, in front of the built-in lookup, when a
// caller needs it.
Resolved ResolveLocked(ModuleTable& table, std::u16string_view name) {
  Resolved resolved;
  // The executable is matched by its name as it stands: a Linux program
  // has no extension.
  const std::u16string executable = GetModuleFileNameForProcess();
  // Any separator makes the name a path; otherwise it is a bare file name.
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) {
    std::u16string canonical;
    // The path is compared with the executable before ".dll" is added, so an executable path
    // without an extension matches as given.
    if (CanonicalizeWindowsPath(name, &canonical) &&
        EqualsIgnoreCase(canonical, executable)) {
      resolved.executable = ExecutableHandle();
      return resolved;
    }
    // A second canonicalization runs, this time on the name with ".dll" added; if it fails, the
    // result is not found.
    if (!CanonicalizeWindowsPath(LibraryFileName(name), &canonical)) {
      return resolved;
    }
    const std::u16string_view base = BaseName(canonical);
    std::u16string_view directory(canonical);
    // Removes the base name and the separator before it. For example,
    // "C:\\Windows\\System32\\shell32.dll" minus 11 + 1 units leaves "C:\\Windows\\System32".
    directory.remove_suffix(base.size() + 1);
    if (!EqualsIgnoreCase(directory, kSystemDirectory)) return resolved;
    resolved.module = FindByNameLocked(table, base);
  } else {
    // A bare name matches the executable only by its exact base name, compared without regard to
    // case; no ".dll" is added for this check.
    if (EqualsIgnoreCase(name, BaseName(executable))) {
      resolved.executable = ExecutableHandle();
      return resolved;
    }
    resolved.module = FindByNameLocked(table, LibraryFileName(name));
  }
  // A hidden module resolves to nothing, so Load and GetModuleHandleExW fail, yet handles taken
  // earlier still work through FromHandleLocked.
  if (resolved.module && resolved.module->hidden) resolved.module = nullptr;
  return resolved;
}

}  // namespace

std::u16string GetModuleFileNameForProcess() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the returned length bounds the view. A failed or empty read
  // gives an empty string.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::u16string();
  return ToWindowsPath(std::string_view(buffer, static_cast<size_t>(length)));
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::u16string path;
  // The executable's path is built without taking the table lock. Any other handle must name a
  // record that is still loaded.
  if (module == nullptr || module == ExecutableHandle()) {
    path = GetModuleFileNameForProcess();
  } else {
    ModuleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Module* record = FromHandleLocked(table, module);
    if (!record || !record->loaded()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = std::u16string(kSystemDirectory) + u"\\" + record->name;
  }
  // With a size of zero nothing is written, since there is no room for even the terminator.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path exactly size units long is truncated too, because the terminator would not fit. For
  // example, a 30-unit path with size 10 writes 9 units and a terminator, then returns 10.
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

namespace {

// Validates the arguments before the lookup. The executable's handle is returned uncounted; a
// module's count is raised on every load, even when the module is already loaded.
HMODULE Load(LPCWSTR name, HANDLE file, DWORD flags) {
  if (file != nullptr || (flags & ~kKnownLoadFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A null or empty name fails with ERROR_MOD_NOT_FOUND rather than ERROR_INVALID_PARAMETER.
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const Resolved resolved = ResolveLocked(table, name);
  if (resolved.executable) return resolved.executable;
  if (!resolved.module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++resolved.module->references;
  return resolved.module;
}

// A load that fault injection makes fail (the module's path or name as
// given is the argument).
bool LoadFails(std::string_view call, LPCWSTR name) {
  // Runs before Load's own argument checks, so an injected error wins over every other outcome. A
  // null name is passed as an empty string.
  const DWORD error = fault::Check(call, name ? name : u"");
  if (error) SetLastError(error);
  return error != 0;
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  if (LoadFails("LoadLibraryExW", name)) return nullptr;
  return Load(name, file, flags);
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (LoadFails("LoadLibraryW", name)) return nullptr;
  return Load(name, nullptr, 0);
}

// Passes UNCHANGED_REFCOUNT so the count never moves. On failure, the last error comes from
// GetModuleHandleExW.
HMODULE GetModuleHandleW(LPCWSTR name) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name,
                          &module)) {
    return nullptr;
  }
  return module;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  // The output is cleared first, so every failure after this point leaves it null.
  if (module) *module = nullptr;
  // PIN combined with UNCHANGED_REFCOUNT is refused as contradictory.
  if (!module || (flags & ~kKnownHandleFlags) != 0 ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
       (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null name returns the executable whatever the flags, without pinning or counting.
  if (name == nullptr) {
    *module = ExecutableHandle();
    return TRUE;
  }
  // Here name is an address, not a string. Only an address inside the executable's image is
  // accepted, so for example a stack address fails.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // Built-in modules are code of the executable itself, so every address
    // of the program's code belongs to the executable's image.
    Dl_info info = {};
    if (dladdr(name, &info) && info.dli_fbase == ExecutableHandle()) {
      *module = ExecutableHandle();
      return TRUE;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const Resolved resolved = ResolveLocked(table, name);
  if (resolved.executable) {
    *module = resolved.executable;
    return TRUE;
  }
  // Unlike Load, this never loads a module: an unloaded module is not found.
  if (!resolved.module || !resolved.module->loaded()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // PIN sets the flag and leaves the count alone. With flags 0, the count rises by one.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
    resolved.module->pinned = true;
  } else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    ++resolved.module->references;
  }
  *module = resolved.module;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE handle, const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The lock is taken before the executable check because executable_exports is guarded as well.
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (handle == nullptr || handle == ExecutableHandle()) {
    // The executable's exports are by name only, so an ordinal lookup on it always fails.
    if (!IS_INTRESOURCE(name)) {
      for (const Export& entry : table.executable_exports) {
        if (entry.name == name) return entry.function;
      }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  Module* module = FromHandleLocked(table, handle);
  if (!module || !module->loaded()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const bool by_ordinal = IS_INTRESOURCE(name);
  // The ordinal is the low 16 bits of the pointer. MAKEINTRESOURCEA(0) gives ordinal 0, which
  // matches no export because ordinal 0 marks name-only entries.
  const WORD ordinal =
      static_cast<WORD>(reinterpret_cast<uintptr_t>(name) & 0xFFFF);
  for (const Export& entry : module->exports) {
    const bool match = by_ordinal
                           ? entry.ordinal != 0 && entry.ordinal == ordinal
                           : !entry.name.empty() && entry.name == name;
    // A hidden match does not end the search; the loop moves on to later entries.
    if (match && !entry.hidden) return entry.function;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE handle) {
  // Freeing the executable always succeeds and never touches the table. A null handle falls
  // through and fails as not found.
  if (handle != nullptr && handle == ExecutableHandle()) return TRUE;
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Module* module = FromHandleLocked(table, handle);
  if (!module || !module->loaded()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Never goes below zero. For example, a module with 3 references frees three times and then
  // stops counting as loaded, so a fourth call fails; pinned and imported modules stay loaded
  // throughout.
  if (module->references > 0) --module->references;
  return TRUE;
}

void AddBuiltinModule(std::u16string_view name,
                      std::initializer_list<ModuleExport> exports,
                      bool loaded_at_start) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  AddLocked(table, name, exports.begin(), exports.size(), loaded_at_start);
}

// Entries with a null or empty name are skipped, and the ordinal is discarded (stored as 0), so
// executable exports are found by name only.
void AddExecutableExports(std::initializer_list<ModuleExport> exports) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const ModuleExport& entry : exports) {
    if (!entry.name || !*entry.name) continue;
    std::erase_if(table.executable_exports,
                  [&](const Export& e) { return e.name == entry.name; });
    table.executable_exports.push_back({entry.name, 0, entry.function});
  }
}

void SetModuleHiddenForTesting(std::u16string_view name, bool hidden) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // An unknown name is ignored without error.
  if (Module* module = FindByNameLocked(table, name)) module->hidden = hidden;
}

void SetExportHiddenForTesting(std::u16string_view module_name,
                               std::string_view export_name, bool hidden) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Module* module = FindByNameLocked(table, module_name);
  if (!module) return;
  for (Export& entry : module->exports) {
    // Matches by name, so an empty export_name would mark every ordinal-only export.
    if (entry.name == export_name) entry.hidden = hidden;
  }
}

// Clears the hidden, pinned and reference state but keeps loaded_at_start. Modules and exports
// added by tests remain registered.
void ResetModulesForTesting() {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Module* module : table.modules) {
    module->hidden = false;
    module->pinned = false;
    module->references = 0;
    for (Export& entry : module->exports) entry.hidden = false;
  }
}

}  // namespace win32
