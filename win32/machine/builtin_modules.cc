#include "win32/machine/builtin_modules.h"

#include "win32/advapi32/registry.h"
#include "win32/dbghelp/symbols.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/system_info.h"
#include "win32/kernel32/threads.h"
#include "win32/kernelbase/package_dependency.h"
#include "win32/mshtml/html_dialog.h"
#include "win32/ntdll/native_object.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/wofutil/wof.h"

namespace win32 {

// A system function that the program looks up at run time becomes available
// by adding its module or export here (the table refers to the functions
// directly, so the linker keeps them).
const std::vector<BuiltinModule>& BuiltinModules() {
  static const auto* modules = new std::vector<BuiltinModule>{
      {u"kernel32.dll",
       true,
       {{"SetThreadDescription", 0, ExportedFunction(&SetThreadDescription)},
        {"IsWow64Process2", 0, ExportedFunction(&IsWow64Process2)},
        // What a process may queue to the main thread of a child it starts
        // (start_calls.h).
        {"Sleep", 0, ExportedFunction(&Sleep)},
        {"DeleteFileW", 0, ExportedFunction(&DeleteFileW)},
        {"ExitProcess", 0, ExportedFunction(&ExitProcess)}}},
      {u"ntdll.dll",
       true,
       {{"NtQueryObject", 0, ExportedFunction(&NtQueryObject)},
        {"NtDeleteKey", 0, ExportedFunction(&NtDeleteKey)},
        {"RtlNtStatusToDosError", 0, ExportedFunction(&RtlNtStatusToDosError)},
        {"RtlGetLastNtStatus", 0, ExportedFunction(&RtlGetLastNtStatus)}}},
      {u"shell32.dll",
       true,
       {{"CommandLineToArgvW", 0, ExportedFunction(&CommandLineToArgvW)}}},
      {u"dbghelp.dll",
       false,
       {{"SymInitialize", 0, ExportedFunction(&SymInitialize)},
        {"SymFromAddr", 0, ExportedFunction(&SymFromAddr)}}},
      {u"api-ms-win-downlevel-shell32-l1-1-0.dll",
       false,
       {{"CommandLineToArgvW", 0, ExportedFunction(&CommandLineToArgvW)}}},
      {u"kernelbase.dll",
       true,
       {{"TryCreatePackageDependency", 0,
         ExportedFunction(&TryCreatePackageDependency)},
        {"AddPackageDependency", 0, ExportedFunction(&AddPackageDependency)},
        {"DeletePackageDependency", 0,
         ExportedFunction(&DeletePackageDependency)}}},
      {u"mshtml.dll",
       false,
       {{"ShowHTMLDialog", 0, ExportedFunction(&ShowHTMLDialog)}}},
      {u"wofutil.dll",
       false,
       {{"WofIsExternalFile", 0, ExportedFunction(&WofIsExternalFile)},
        {"WofSetFileDataLocation", 0,
         ExportedFunction(&WofSetFileDataLocation)}}},
  };
  return *modules;
}

}  // namespace win32
