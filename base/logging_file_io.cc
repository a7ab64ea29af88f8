// The platform file calls (CreateFileW with FILE_APPEND_DATA, FILE_SHARE_READ
// | FILE_SHARE_WRITE and OPEN_ALWAYS; WriteFile; CloseHandle; DeleteFileW;
// GetCurrentDirectoryW) replace the host C library calls of this file once the
// platform's file system serves them. Until then the handles made here are
// the only ones the logging code accepts, also in LoggingSettings::log_file.
#include "base/logging_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "win32/fault_injection.h"
#include "win32/last_error.h"
#include "win32/path_mapping.h"

namespace logging::internal {

namespace {

struct HostLogFile {
  int fd;
};

// Failures that tests ask for under the platform call's own name.
bool FailsOnDemand(const char* call, const std::u16string& path) {
  if (win32::DWORD error = win32::fault::Check(call, path)) {
    win32::SetLastError(error);
    return true;
  }
  return false;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

LogFileHandle OpenLogFileForAppend(const std::u16string& path) {
  if (FailsOnDemand("CreateFileW", path)) return nullptr;
  std::string host_path;
  if (!win32::ToHostPath(path, &host_path)) return nullptr;
  const int fd =
      open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    win32::SetLastErrorFromErrno();
    return nullptr;
  }
  return new HostLogFile{fd};
}

void WriteLogFile(LogFileHandle file, const char* data, size_t size) {
  if (file == nullptr) return;
  WriteAll(static_cast<HostLogFile*>(file)->fd, data, size);
}

void CloseLogFile(LogFileHandle file) {
  if (file == nullptr) return;
  HostLogFile* host_file = static_cast<HostLogFile*>(file);
  close(host_file->fd);
  delete host_file;
}

void DeleteLogFile(const std::u16string& path) {
  if (FailsOnDemand("DeleteFileW", path)) return;
  std::string host_path;
  if (win32::ToHostPath(path, &host_path)) unlink(host_path.c_str());
}

uint32_t GetLogCurrentDirectory(uint32_t size, char16_t* buffer) {
  if (FailsOnDemand("GetCurrentDirectoryW", u"")) return 0;
  const std::u16string directory = win32::CurrentDirectoryForMapping();
  if (directory.empty()) return 0;
  const uint32_t length = static_cast<uint32_t>(directory.size());
  if (length + 1 > size) return length + 1;
  std::copy(directory.begin(), directory.end(), buffer);
  buffer[length] = 0;
  return length;
}

void WriteToStandardError(const char* data, size_t size) {
  WriteAll(STDERR_FILENO, data, size);
}

}  // namespace logging::internal
