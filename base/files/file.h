// File: owner of one open Windows file handle, through which files are
// opened, read, written, sized, flushed and closed without any buffering.
// File::Error is the one error vocabulary of every file operation.
#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "win32/types.h"

namespace base {

class File {
 public:
  // Bits of the open flags. A disposition is required: when several are
  // given, the one listed last here wins.
  enum Flags : uint32_t {
    FLAG_OPEN_EXISTING = 1 << 0,
    FLAG_CREATE_NEW = 1 << 1,
    FLAG_OPEN_ALWAYS = 1 << 2,
    FLAG_CREATE_ALWAYS = 1 << 3,
    FLAG_OPEN_TRUNCATED = 1 << 4,
    FLAG_READ = 1 << 5,
    FLAG_WRITE = 1 << 6,
    // Opens for appending only, in place of FLAG_WRITE.
    FLAG_APPEND = 1 << 7,
    FLAG_EXCLUSIVE_READ = 1 << 8,
    FLAG_EXCLUSIVE_WRITE = 1 << 9,
    FLAG_ASYNC = 1 << 10,
    FLAG_TEMPORARY = 1 << 11,
    FLAG_HIDDEN = 1 << 12,
    FLAG_DELETE_ON_CLOSE = 1 << 13,
    FLAG_WRITE_ATTRIBUTES = 1 << 14,
    FLAG_SHARE_DELETE = 1 << 15,
    // 1 << 16 has no meaning here.
    FLAG_BACKUP_SEMANTICS = 1 << 17,
    FLAG_EXECUTE = 1 << 18,
    FLAG_SEQUENTIAL_SCAN = 1 << 19,
    FLAG_CAN_DELETE_ON_CLOSE = 1 << 20,
    // Denies executing the file after it opened (see
    // PreventExecuteMapping); not together with FLAG_EXECUTE.
    FLAG_NO_EXECUTE = 1 << 21,
  };

  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
    FILE_ERROR_MAX = -17,
  };

  // The move method of SetFilePointerEx.
  enum Whence : int {
    FROM_BEGIN = 0,
    FROM_CURRENT = 1,
    FROM_END = 2,
  };

  // What GetFileInfo reports about a path.
  struct Info {
    Info();
    ~Info();

    int64_t size;
    bool is_directory;
    bool is_symbolic_link;
    Time last_modified;
    Time last_accessed;
    Time creation_time;
  };

  // Invalid, with FILE_ERROR_FAILED.
  File();
  // Opens |path| as |flags| say; see error_details().
  File(const FilePath& path, uint32_t flags);
  File(win::ScopedHandle handle, bool async);
  // Owns |handle| when it is valid.
  explicit File(win32::HANDLE handle);
  // Invalid, carrying |error_details|.
  explicit File(Error error_details);
  File(File&& other);
  File& operator=(File&& other);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens or creates |path|, replacing (closing) a handle already held. A
  // path with a ".." component is refused with FILE_ERROR_ACCESS_DENIED and
  // last error ERROR_ACCESS_DENIED.
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const;
  bool created() const { return created_; }
  bool async() const { return async_; }
  Error error_details() const { return error_details_; }

  win32::HANDLE GetPlatformFile() const;
  // Gives up the handle without closing it.
  win32::HANDLE TakePlatformFile();

  void Close();

  // The new absolute position, or -1.
  int64_t Seek(Whence whence, int64_t offset);

  // Bytes read (0 at the end of the file), or -1. A negative offset or size
  // fails at once.
  int Read(int64_t offset, char* data, int size);
  int ReadAtCurrentPos(char* data, int size);
  // Bytes written, or -1.
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // Spans longer than INT_MAX bytes stop the process. Empty when the call
  // failed.
  std::optional<size_t> ReadToSpan(int64_t offset, std::span<uint8_t> data);
  std::optional<size_t> ReadAtCurrentPosToSpan(std::span<uint8_t> data);
  std::optional<size_t> WriteSpan(int64_t offset,
                                  std::span<const uint8_t> data);
  std::optional<size_t> WriteAtCurrentPosToSpan(std::span<const uint8_t> data);
  // Whether the whole span was transferred.
  bool ReadAndCheck(int64_t offset, std::span<uint8_t> data);
  bool WriteAtCurrentPosAndCheck(std::span<const uint8_t> data);

  // The size in bytes, or -1.
  int64_t GetLength();
  // Cuts or extends the file; the file pointer stays where it was (even past
  // the new end).
  bool SetLength(int64_t length);
  bool Flush();

  // A second File on a duplicate of the handle; invalid with the error when
  // that fails.
  File Duplicate() const;

  // Sets or clears the deletion of the file when its last handle closes.
  // Needs FLAG_CAN_DELETE_ON_CLOSE (or FLAG_DELETE_ON_CLOSE).
  bool DeleteOnClose(bool delete_on_close);

  // The thread's last Win32 error as a File::Error.
  static Error GetLastFileError();
  static Error OSErrorToFileError(win32::DWORD last_error);
  // The name of |error| ("FILE_ERROR_NOT_FOUND"); a value outside the
  // table stops the process.
  static std::string ErrorToString(Error error);

 private:
  friend class FileTracing;

  void DoInitialize(const FilePath& path, uint32_t flags);

  win::ScopedHandle file_;
  // Kept only while the file trace category is enabled at the open.
  FilePath tracing_path_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

}  // namespace base

#endif  // BASE_FILES_FILE_H_
