// The shell's wildcard match of file names (answered with the directory
// search's own matcher, win32/kernel32/find_files.cc).
#ifndef WIN32_SHLWAPI_PATH_MATCH_SPEC_H_
#define WIN32_SHLWAPI_PATH_MATCH_SPEC_H_

#include "win32/types.h"

namespace win32 {

// Whether |file| matches the wildcard |spec| (several specs may be separated
// by ';').
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec);

}  // namespace win32

#endif  // WIN32_SHLWAPI_PATH_MATCH_SPEC_H_
