#include "win32/builtin_modules.h"

#include "win32/command_line.h"
#include "win32/threads.h"

namespace win32 {

// A system function that the program looks up at run time becomes available
// by adding its module or export here (the table refers to the functions
// directly, so the linker keeps them).
const std::vector<BuiltinModule>& BuiltinModules() {
  static const auto* modules = new std::vector<BuiltinModule>{
      {u"kernel32.dll",
       true,
       {{"SetThreadDescription", 0, ExportedFunction(&SetThreadDescription)}}},
      {u"ntdll.dll", true, {}},
      {u"shell32.dll",
       true,
       {{"CommandLineToArgvW", 0, ExportedFunction(&CommandLineToArgvW)}}},
      {u"api-ms-win-downlevel-shell32-l1-1-0.dll",
       false,
       {{"CommandLineToArgvW", 0, ExportedFunction(&CommandLineToArgvW)}}},
  };
  return *modules;
}

}  // namespace win32
