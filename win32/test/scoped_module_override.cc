/*
 * Scoped edits to the built-in module table: hiding a module or one export, or pointing one export
 * at a given function. Each destructor undoes its constructor's edit.
 */
#include "win32/test/scoped_module_override.h"

#include "win32/kernel32/last_error.h"

namespace win32::test {

ScopedHiddenModule::ScopedHiddenModule(std::u16string_view module)
    : module_(module) {
  SetModuleHiddenForTesting(module_, true);
}

ScopedHiddenModule::ScopedHiddenModule(std::u16string_view module,
                                       std::string_view export_name)
    : module_(module), export_name_(export_name) {
  SetExportHiddenForTesting(module_, export_name_, true);
}

ScopedHiddenModule::~ScopedHiddenModule() {
  // An empty export name marks the whole-module form, so the destructor unhides exactly what the
  // constructor hid.
  if (export_name_.empty()) {
    SetModuleHiddenForTesting(module_, false);
  } else {
    SetExportHiddenForTesting(module_, export_name_, false);
  }
}

ScopedExportOverride::ScopedExportOverride(std::u16string_view module,
                                           std::string_view export_name,
                                           FARPROC function)
    : module_(module), export_name_(export_name) {
  // The probe below may change the last error, so it is saved and restored; the test then sees the
  // value it had before.
  const DWORD last_error = GetLastError();
  if (HMODULE handle = LoadLibraryExW(module_.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    module_existed_ = true;
    previous_ = GetProcAddress(handle, export_name_.c_str());
    FreeLibrary(handle);
  }
  SetLastError(last_error);
  AddBuiltinModule(module_, {{export_name_.c_str(), 0, function}});
}

ScopedExportOverride::~ScopedExportOverride() {
  // With a previous function, that function is registered again. Without one, the export is
  // hidden, and a module that did not exist before is hidden too, so lookups fail as they did.
  if (previous_) {
    AddBuiltinModule(module_, {{export_name_.c_str(), 0, previous_}});
  } else {
    SetExportHiddenForTesting(module_, export_name_, true);
  }
  if (!module_existed_) SetModuleHiddenForTesting(module_, true);
}

}  // namespace win32::test
