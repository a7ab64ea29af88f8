/*
 * Test helpers that go through the machine's own file calls. They write a whole file, read a whole
 * file back as bytes, and test whether a name exists. Each opens and closes its own handle, so no
 * state is kept between calls.
 */
#include "win32/test/file_test_util.h"

#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"

namespace win32::test {

bool WriteTestFile(const std::u16string& path, const std::string& contents) {
  // Share mode 0 keeps others out while writing, and CREATE_ALWAYS truncates an existing file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as failure, not just a failed call.
  const bool ok =
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
                &written, nullptr) &&
      written == contents.size();
  CloseHandle(file);
  return ok;
}

std::string ReadTestFile(const std::u16string& path) {
  // Asking to share read and write lets the open succeed while other handles that allow sharing
  // have the file open for those accesses.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The error number is written in decimal, as in "<error 2>".
    return "<error " + std::to_string(GetLastError()) + ">";
  }
  std::string contents;
  char buffer[4096];
  DWORD read = 0;
  // Reading stops at a zero-byte read or a failed call; on failure the bytes read so far are
  // returned.
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    contents.append(buffer, read);
  }
  CloseHandle(file);
  return contents;
}

bool TestPathExists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace win32::test
