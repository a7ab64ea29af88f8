// The system libraries that the stand-in provides, with their exports.
#ifndef WIN32_MACHINE_BUILTIN_MODULES_H_
#define WIN32_MACHINE_BUILTIN_MODULES_H_

#include <vector>

#include "win32/kernel32/module.h"

namespace win32 {

struct BuiltinModule {
  const char16_t* name;
  // The program imports it, so it is loaded from the outset.
  bool loaded_at_start;
  std::vector<ModuleExport> exports;
};

// Every built-in module, as the module table starts.
const std::vector<BuiltinModule>& BuiltinModules();

}  // namespace win32

#endif  // WIN32_MACHINE_BUILTIN_MODULES_H_
