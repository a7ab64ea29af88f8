// Small helpers for tests that work with the machine's files through the
// stand-in's own calls.
#ifndef WIN32_TEST_FILE_TEST_UTIL_H_
#define WIN32_TEST_FILE_TEST_UTIL_H_

#include <string>

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32::test {

inline constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Creates or replaces the file with |contents|; false when that fails.
bool WriteTestFile(const std::u16string& path, const std::string& contents);
// The contents of the file, or "<error N>" with the Win32 error.
std::string ReadTestFile(const std::u16string& path);
// Whether the name exists (GetFileAttributesW succeeds).
bool TestPathExists(const std::u16string& path);

}  // namespace win32::test

#endif  // WIN32_TEST_FILE_TEST_UTIL_H_
