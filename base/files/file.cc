/*
 * Holds File's constructors, move operations, span-based reads and writes, and its error mapping.
 * The handle is owned through win::ScopedHandle. Move construction and move assignment carry the
 * handle along with the error, created and async state, and move assignment closes the current
 * handle first. The span methods convert to the int-sized Read and Write calls and turn -1 into an
 * empty optional. ReadAndCheck and WriteAtCurrentPosAndCheck also require the whole span to be
 * transferred. OSErrorToFileError folds many Win32 codes into a few File::Error values, and
 * ErrorToString maps an error back to its name by negating it.
 */
#include "base/files/file.h"

#include <climits>
#include <utility>

#include "base/check.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace base {

File::Info::Info()
    : size(0), is_directory(false), is_symbolic_link(false) {}

File::Info::~Info() = default;

File::File() = default;

// Starts at FILE_OK, replacing the default FILE_ERROR_FAILED, before Initialize runs.
File::File(const FilePath& path, uint32_t flags) : error_details_(FILE_OK) {
  Initialize(path, flags);
}

File::File(win::ScopedHandle handle, bool async)
    : file_(std::move(handle)), error_details_(FILE_OK), async_(async) {}

// async_ keeps its default of false here.
File::File(win32::HANDLE handle) : file_(handle), error_details_(FILE_OK) {}

// No handle is held, so IsValid is false and only the error is carried.
File::File(Error error_details) : error_details_(error_details) {}

File::File(File&& other)
    : file_(std::move(other.file_)),
      tracing_path_(std::move(other.tracing_path_)),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) {
  // Without this guard, Close would shut the very handle about to be moved in.
  if (this == &other) return *this;
  // Closes the current handle before taking the other's, so the handle that is replaced is not
  // leaked.
  Close();
  file_ = std::move(other.file_);
  tracing_path_ = std::move(other.tracing_path_);
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() {
  Close();
  tracing_path_.clear();
}

bool File::IsValid() const { return file_.IsValid(); }

win32::HANDLE File::GetPlatformFile() const { return file_.Get(); }

win32::HANDLE File::TakePlatformFile() { return file_.Take(); }

std::optional<size_t> File::ReadToSpan(int64_t offset,
                                       std::span<uint8_t> data) {
  // The size is passed on as an int. A 3 GiB span stops the process here instead of wrapping to a
  // negative size.
  CHECK(data.size() <= INT_MAX);
  const int result = Read(offset, reinterpret_cast<char*>(data.data()),
                          static_cast<int>(data.size()));
  // Read reports failure as -1.
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

std::optional<size_t> File::ReadAtCurrentPosToSpan(std::span<uint8_t> data) {
  CHECK(data.size() <= INT_MAX);
  const int result = ReadAtCurrentPos(reinterpret_cast<char*>(data.data()),
                                      static_cast<int>(data.size()));
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

std::optional<size_t> File::WriteSpan(int64_t offset,
                                      std::span<const uint8_t> data) {
  CHECK(data.size() <= INT_MAX);
  const int result = Write(offset, reinterpret_cast<const char*>(data.data()),
                           static_cast<int>(data.size()));
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

std::optional<size_t> File::WriteAtCurrentPosToSpan(
    std::span<const uint8_t> data) {
  CHECK(data.size() <= INT_MAX);
  const int result =
      WriteAtCurrentPos(reinterpret_cast<const char*>(data.data()),
                        static_cast<int>(data.size()));
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

bool File::ReadAndCheck(int64_t offset, std::span<uint8_t> data) {
  std::optional<size_t> read = ReadToSpan(offset, data);
  // A short read, such as 10 of 16 bytes near the end of the file, returns false even though the
  // call succeeded.
  return read && *read == data.size();
}

bool File::WriteAtCurrentPosAndCheck(std::span<const uint8_t> data) {
  std::optional<size_t> written = WriteAtCurrentPosToSpan(data);
  return written && *written == data.size();
}

// static
File::Error File::GetLastFileError() {
  return OSErrorToFileError(win32::GetLastError());
}

// static
File::Error File::OSErrorToFileError(win32::DWORD last_error) {
  // Codes that errors.h does not name.
  constexpr win32::DWORD kSectorNotFound = 27;
  constexpr win32::DWORD kDeviceDoesNotExist = 55;
  constexpr win32::DWORD kIoDevice = 1117;
  constexpr win32::DWORD kDiskOperationFailed = 1127;
  // Several codes map to each result. Any code not listed becomes FILE_ERROR_FAILED.
  switch (last_error) {
    case win32::ERROR_FILE_NOT_FOUND:
    case win32::ERROR_PATH_NOT_FOUND:
      return FILE_ERROR_NOT_FOUND;
    case win32::ERROR_TOO_MANY_OPEN_FILES:
      return FILE_ERROR_TOO_MANY_OPENED;
    case win32::ERROR_ACCESS_DENIED:
    case win32::ERROR_LOCK_VIOLATION:
      return FILE_ERROR_ACCESS_DENIED;
    case win32::ERROR_NOT_ENOUGH_MEMORY:
    case win32::ERROR_OUTOFMEMORY:
      return FILE_ERROR_NO_MEMORY;
    case win32::ERROR_NOT_READY:
    case kSectorNotFound:
    case win32::ERROR_GEN_FAILURE:
    case kDeviceDoesNotExist:
    case kIoDevice:
    case kDiskOperationFailed:
    case win32::ERROR_FILE_CORRUPT:
    case win32::ERROR_DISK_CORRUPT:
      return FILE_ERROR_IO;
    case win32::ERROR_SHARING_VIOLATION:
    case win32::ERROR_UNABLE_TO_REMOVE_REPLACED:
    case win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return FILE_ERROR_IN_USE;
    case win32::ERROR_HANDLE_DISK_FULL:
    case win32::ERROR_DISK_FULL:
    case win32::ERROR_DISK_RESOURCES_EXHAUSTED:
      return FILE_ERROR_NO_SPACE;
    case win32::ERROR_FILE_EXISTS:
    case win32::ERROR_ALREADY_EXISTS:
      return FILE_ERROR_EXISTS;
    case win32::ERROR_USER_MAPPED_FILE:
      return FILE_ERROR_INVALID_OPERATION;
    default:
      return FILE_ERROR_FAILED;
  }
}

// static
std::string File::ErrorToString(Error error) {
  // Entries must follow the Error values from 0 down to -16, because the index is the negated
  // error. FILE_ERROR_IO (-16) reads entry 16, the last one.
  static constexpr const char* kNames[] = {
      "FILE_OK",
      "FILE_ERROR_FAILED",
      "FILE_ERROR_IN_USE",
      "FILE_ERROR_EXISTS",
      "FILE_ERROR_NOT_FOUND",
      "FILE_ERROR_ACCESS_DENIED",
      "FILE_ERROR_TOO_MANY_OPENED",
      "FILE_ERROR_NO_MEMORY",
      "FILE_ERROR_NO_SPACE",
      "FILE_ERROR_NOT_A_DIRECTORY",
      "FILE_ERROR_INVALID_OPERATION",
      "FILE_ERROR_SECURITY",
      "FILE_ERROR_ABORT",
      "FILE_ERROR_NOT_A_FILE",
      "FILE_ERROR_NOT_EMPTY",
      "FILE_ERROR_INVALID_URL",
      "FILE_ERROR_IO",
  };
  const int index = -static_cast<int>(error);
  // FILE_ERROR_MAX (-17) would index 17 and stops the process, as does any positive value.
  CHECK(index >= 0 && index < static_cast<int>(std::size(kNames)));
  return kNames[index];
}

}  // namespace base
