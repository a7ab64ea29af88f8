/*
 * Thin wrappers over the Win32 file calls that logging uses. A log file is a raw handle, and it is
 * null when opening fails. WriteLogFile and CloseLogFile accept null and do nothing with it, so a
 * caller can keep a failed open without checking it each time. OpenLogFileForAppend maps
 * INVALID_HANDLE_VALUE to null so that null is the only failure value.
 */
#include "base/logging_file_io.h"

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"

namespace logging::internal {

LogFileHandle OpenLogFileForAppend(const std::u16string& path) {
  win32::HANDLE file = win32::CreateFileW(
      path.c_str(), win32::FILE_APPEND_DATA,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
      win32::OPEN_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS with FILE_APPEND_DATA keeps an existing file's contents and sends every write to
  // its end.
  return file == win32::INVALID_HANDLE_VALUE ? nullptr : file;
}

void WriteLogFile(LogFileHandle file, const char* data, size_t size) {
  if (file == nullptr) return;
  win32::DWORD written = 0;
  // Unlike WriteToStandardError, a short or failed write here is neither checked nor retried.
  win32::WriteFile(file, data, static_cast<win32::DWORD>(size), &written,
                   nullptr);
}

void CloseLogFile(LogFileHandle file) {
  if (file != nullptr) win32::CloseHandle(file);
}

void DeleteLogFile(const std::u16string& path) {
  win32::DeleteFileW(path.c_str());
}

uint32_t GetLogCurrentDirectory(uint32_t size, char16_t* buffer) {
  return win32::GetCurrentDirectoryW(size, buffer);
}

void WriteToStandardError(const char* data, size_t size) {
  const win32::HANDLE error = win32::GetStdHandle(win32::STD_ERROR_HANDLE);
  // WriteFile may write fewer bytes than asked, so this loops on the rest. A failed call or a
  // zero-byte write ends the loop, so it cannot spin forever.
  while (size > 0) {
    win32::DWORD written = 0;
    if (!win32::WriteFile(error, data, static_cast<win32::DWORD>(size),
                          &written, nullptr) ||
        written == 0) {
      return;
    }
    data += written;
    size -= written;
  }
}

}  // namespace logging::internal
