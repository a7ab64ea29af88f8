// The debug-help library's symbol calls: names of code addresses, taken
// from the ELF symbol tables of the loaded images (demangled on request).
// File and line information is not read, so line queries fail.
#ifndef WIN32_DBGHELP_SYMBOLS_H_
#define WIN32_DBGHELP_SYMBOLS_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD SYMOPT_UNDNAME = 0x00000002;
inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;

// A symbol; the caller sets SizeOfStruct and MaxNameLen and provides room
// for MaxNameLen characters after the record.
struct SYMBOL_INFO {
  ULONG SizeOfStruct;
  ULONG MaxNameLen;
  ULONG NameLen;  // characters written, without the terminator
  DWORD64 Address;
  char Name[1];
};

struct IMAGEHLP_LINE64 {
  DWORD SizeOfStruct;
  DWORD LineNumber;
  const char* FileName;
  DWORD64 Address;
};

struct IMAGEHLP_MODULE64 {
  DWORD SizeOfStruct;
  DWORD64 BaseOfImage;
  char ModuleName[32];  // base name without extension
  char ImageName[256];
};

// Returns the options now in force.
DWORD SymSetOptions(DWORD options);
DWORD SymGetOptions();
// Starts symbol handling for the process (the current one only); a second
// start without SymCleanup fails with ERROR_INVALID_PARAMETER.
BOOL SymInitialize(HANDLE process, LPCWSTR search_path, BOOL invade_process);
BOOL SymCleanup(HANDLE process);
BOOL SymGetSearchPathW(HANDLE process, LPWSTR search_path, DWORD length);
BOOL SymSetSearchPathW(HANDLE process, LPCWSTR search_path);
// The symbol whose code holds `address`, and the offset into it.
BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement,
                 SYMBOL_INFO* symbol);
BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement,
                          IMAGEHLP_LINE64* line);
BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address,
                        IMAGEHLP_MODULE64* module);

}  // namespace win32

#endif  // WIN32_DBGHELP_SYMBOLS_H_
