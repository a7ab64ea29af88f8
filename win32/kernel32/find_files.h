// Directory searches: FindFirstFileExW / FindFirstFileW, FindNextFileW and
// FindClose.
//
// A search lists the entries of one folder whose names match the last
// component of the search path: '*' matches any run of characters, '?' one
// character, "*.*" everything, without case. A listed folder other than a
// drive root also yields "." and ".." when they match. Entries come in the
// order of their upper-cased names. A last component without wildcards is
// a name like any other (its trailing dots and spaces are dropped). Errors:
// ERROR_PATH_NOT_FOUND when the folder does not exist, ERROR_DIRECTORY when
// it is a file, ERROR_FILE_NOT_FOUND when nothing matches (also for a search
// path that ends with a separator, unless its folder is missing),
// ERROR_NO_MORE_FILES from FindNextFileW at the end. FindFirstFileExW
// consults win32/machine/fault_injection.h with the search path.
#ifndef WIN32_KERNEL32_FIND_FILES_H_
#define WIN32_KERNEL32_FIND_FILES_H_

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

enum FINDEX_INFO_LEVELS {
  FindExInfoStandard = 0,
  FindExInfoBasic = 1,
};
enum FINDEX_SEARCH_OPS {
  FindExSearchNameMatch = 0,
  FindExSearchLimitToDirectories = 1,
};
inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;

HANDLE FindFirstFileExW(LPCWSTR file_name, FINDEX_INFO_LEVELS info_level,
                        LPVOID find_data, FINDEX_SEARCH_OPS search_op,
                        LPVOID search_filter, DWORD additional_flags);
HANDLE FindFirstFileW(LPCWSTR file_name, WIN32_FIND_DATAW* find_data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* find_data);
BOOL FindClose(HANDLE find);


}  // namespace win32

#endif  // WIN32_KERNEL32_FIND_FILES_H_
