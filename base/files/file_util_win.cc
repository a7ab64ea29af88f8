// The file utilities that talk to the platform: queries, directories and
// the C stream open.
#include <algorithm>
#include <string>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/scoped_handle.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/find_files.h"
#include "win32/kernel32/system_directories.h"
#include "win32/shell32/known_folders.h"
#include "win32/kernel32/last_error.h"
#include "win32/ucrt/stdio_streams.h"

namespace base {

namespace {

// The name-surrogate flag of a reparse tag; IsLink tests only this flag, so any tag carrying it
// counts as a link, whatever its kind.
constexpr win32::DWORD kNameSurrogateBit = 0x20000000;

// Yields INVALID_FILE_ATTRIBUTES whenever the query fails, for any reason; the callers read that
// as "nothing there".
win32::DWORD AttributesOf(const FilePath& path) {
  return win32::GetFileAttributesW(path.value().c_str());
}

}  // namespace

bool PathExists(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  return AttributesOf(path) != win32::INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD attributes = AttributesOf(path);
  return attributes != win32::INVALID_FILE_ATTRIBUTES &&
         (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Answers by opening the path with the access in question, so attributes, permissions and
// elevation all count; directories cannot be opened at all without FILE_FLAG_BACKUP_SEMANTICS. The
// wide sharing lets the probe coexist with other handles that allow sharing.
bool PathHasAccess(const FilePath& path, uint32_t directory_access,
                   uint32_t file_access) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD attributes = AttributesOf(path);
  if (attributes == win32::INVALID_FILE_ATTRIBUTES) return false;
  const bool directory = (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
  win::ScopedHandle handle(win32::CreateFileW(
      path.value().c_str(), directory ? directory_access : file_access,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE |
          win32::FILE_SHARE_DELETE,
      nullptr, win32::OPEN_EXISTING,
      directory ? win32::FILE_FLAG_BACKUP_SEMANTICS
                : win32::FILE_ATTRIBUTE_NORMAL,
      nullptr));
  return handle.IsValid();
}

bool PathIsReadable(const FilePath& path) {
  // For a directory, readable means its entries can be listed, and writable means a file can be
  // added to it.
  return PathHasAccess(path, win32::FILE_LIST_DIRECTORY, win32::GENERIC_READ);
}

bool PathIsWritable(const FilePath& path) {
  return PathHasAccess(path, win32::FILE_ADD_FILE, win32::GENERIC_WRITE);
}

bool IsLink(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD attributes = AttributesOf(path);
  // The cheap attribute check comes first, so only reparse points pay for opening a handle; a
  // missing path or any other entry is not a link.
  if (attributes == win32::INVALID_FILE_ATTRIBUTES ||
      !(attributes & win32::FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens the reparse point itself rather than what it points to, so
  // the tag read belongs to the link, and a dangling link can still be opened.
  win::ScopedHandle handle(win32::CreateFileW(
      path.value().c_str(), win32::FILE_READ_ATTRIBUTES,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE |
          win32::FILE_SHARE_DELETE,
      nullptr, win32::OPEN_EXISTING,
      win32::FILE_FLAG_BACKUP_SEMANTICS | win32::FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (handle.IsValid()) {
    win32::FILE_ATTRIBUTE_TAG_INFO tag_info = {};
    return win32::GetFileInformationByHandleEx(handle.Get(),
                                               win32::FileAttributeTagInfo,
                                               &tag_info, sizeof(tag_info)) &&
           (tag_info.ReparseTag & kNameSurrogateBit) != 0;
  }
  // Some reparse points cannot be opened; the directory listing still
  // carries their tag.
  win32::WIN32_FIND_DATAW find_data = {};
  // For a reparse point, the find data's dwReserved0 holds the reparse tag, so the same flag test
  // works without opening the path; a failed search means not a link.
  win32::HANDLE find = win32::FindFirstFileW(path.value().c_str(), &find_data);
  if (find == win32::INVALID_HANDLE_VALUE) return false;
  win32::FindClose(find);
  return (find_data.dwReserved0 & kNameSurrogateBit) != 0;
}

// Writes only is_directory, size and the three times; other fields, such as is_symbolic_link, keep
// what the caller put there. On failure nothing is written, and the last error stays as
// GetFileAttributesExW left it.
bool GetFileInfo(const FilePath& path, File::Info* info) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  win32::WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!win32::GetFileAttributesExW(path.value().c_str(),
                                   win32::GetFileExInfoStandard, &data)) {
    return false;
  }
  info->is_directory =
      (data.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (info->is_directory) {
    info->size = 0;
  } else {
    // The top bit of the high half must be clear, otherwise shifting it into bit 63 would make
    // size negative.
    CHECK(!(data.nFileSizeHigh & 0x80000000u));
    info->size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) |
                 data.nFileSizeLow;
  }
  info->last_modified = Time::FromFileTime(data.ftLastWriteTime);
  info->last_accessed = Time::FromFileTime(data.ftLastAccessTime);
  info->creation_time = Time::FromFileTime(data.ftCreationTime);
  return true;
}

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  char16_t buffer[win32::MAX_PATH] = {};
  const win32::DWORD length = win32::GetFullPathNameW(
      path.value().c_str(), win32::MAX_PATH, buffer, nullptr);
  // When the buffer is too small, GetFullPathNameW returns the size it needs instead of a length,
  // so any value of MAX_PATH or more means the path did not fit and an empty FilePath is returned.
  if (length == 0 || length >= win32::MAX_PATH) return FilePath();
  return FilePath(std::u16string_view(buffer, length));
}

FilePath MakeLongFilePath(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD needed =
      win32::GetLongPathNameW(path.value().c_str(), nullptr, 0);
  if (needed == 0) return FilePath();
  // needed counts the terminator; std::u16string already keeps room for its own terminator, so a
  // string one shorter lets the second call write needed characters in total.
  std::u16string long_path(needed - 1, u'\0');
  const win32::DWORD length =
      win32::GetLongPathNameW(path.value().c_str(), long_path.data(), needed);
  if (length == 0) return FilePath();
  // The name may have changed between the two calls.
  if (length < long_path.size()) long_path.resize(length);
  return FilePath(long_path);
}

bool GetCurrentDirectoryW(FilePath* path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  char16_t buffer[win32::MAX_PATH] = {};
  const win32::DWORD length =
      win32::GetCurrentDirectoryW(win32::MAX_PATH, buffer);
  // A length beyond MAX_PATH is the size the call needed, meaning the buffer was too small.
  if (length == 0 || length > win32::MAX_PATH) return false;
  *path = FilePath(std::u16string_view(buffer)).StripTrailingSeparators();
  return true;
}

bool SetCurrentDirectoryW(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  return win32::SetCurrentDirectoryW(path.value().c_str()) != 0;
}

bool GetTempDir(FilePath* path) {
  char16_t buffer[win32::MAX_PATH] = {};
  // GetTempPathW's result ends in a separator, which is stripped so callers can Append to it; a
  // length of MAX_PATH or more means the buffer was too small.
  const win32::DWORD length = win32::GetTempPathW(win32::MAX_PATH, buffer);
  if (length == 0 || length >= win32::MAX_PATH) return false;
  *path = FilePath(std::u16string_view(buffer)).StripTrailingSeparators();
  return true;
}

FilePath GetHomeDir() {
  char16_t buffer[win32::MAX_PATH] = {};
  if (win32::SHGetFolderPathW(nullptr, win32::CSIDL_PROFILE, nullptr,
                              win32::SHGFP_TYPE_CURRENT, buffer) >= 0 &&
      buffer[0] != u'\0') {
    return FilePath(std::u16string_view(buffer));
  }
  FilePath temp;
  if (GetTempDir(&temp)) return temp;
  return FilePath(u"C:\\");
}

// Climbs toward the root until something exists, then creates the missing directories on the way
// back down; the first existing non-directory on the way stops everything with NOT_A_DIRECTORY.
// error may be null, and only the last error is set then.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const win32::DWORD attributes = AttributesOf(path);
  if (attributes != win32::INVALID_FILE_ATTRIBUTES) {
    if (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) return true;
    if (error) *error = File::FILE_ERROR_NOT_A_DIRECTORY;
    win32::SetLastError(win32::ERROR_FILE_EXISTS);
    return false;
  }
  const FilePath parent = path.DirName();
  // DirName of a root returns the root itself, and that equality is what ends the recursion on a
  // drive that does not exist.
  if (parent.value() == path.value()) {
    // Climbed to a root that does not exist.
    if (error) *error = File::FILE_ERROR_NOT_FOUND;
    win32::SetLastError(win32::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error)) return false;
  if (win32::CreateDirectoryW(path.value().c_str(), nullptr)) return true;
  const win32::DWORD last_error = win32::GetLastError();
  // Someone else may have made it meanwhile.
  if (last_error == win32::ERROR_ALREADY_EXISTS && DirectoryExists(path)) {
    return true;
  }
  if (error) *error = File::OSErrorToFileError(last_error);
  // DirectoryExists above may have overwritten the last error, so the CreateDirectoryW error is
  // restored for callers.
  win32::SetLastError(last_error);
  return false;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  std::u16string wide_mode = UTF8ToWide(mode);
  // Streams are never inherited by child processes.
  const size_t comma = wide_mode.find(u',');
  // The 'N' goes before any ", ccs=..." suffix so it stays among the mode letters: "wb" becomes
  // "wbN", and "ab, ccs=UTF-8" becomes "abN, ccs=UTF-8". _SH_DENYNO lets others read and write the
  // file while it is open.
  wide_mode.insert(comma == std::u16string::npos ? wide_mode.size() : comma,
                   1, u'N');
  return win32::_wfsopen(path.value().c_str(), wide_mode.c_str(),
                         win32::_SH_DENYNO);
}

// Reads into the span that resize returns; that span must hold the requested size and keep the
// bytes already read. At most max_size bytes are kept, and every path past the null check ends by
// resizing to the number of bytes kept.
bool ReadStreamToSpanWithMaxSize(
    FILE* stream, size_t max_size,
    absl::FunctionRef<std::span<uint8_t>(size_t)> resize) {
  if (!stream) return false;
  // Pipes cannot seek; they are read from where they are.
  fseek(stream, 0, SEEK_SET);

  // Reading one byte more than the file holds finds its end in the same
  // call.
  size_t chunk_size = 65535;
  win32::BY_HANDLE_FILE_INFORMATION information = {};
  const auto handle = reinterpret_cast<win32::HANDLE>(
      win32::_get_osfhandle(win32::_fileno(stream)));
  if (win32::GetFileInformationByHandle(handle, &information)) {
    const int64_t size =
        (static_cast<int64_t>(information.nFileSizeHigh) << 32) |
        information.nFileSizeLow;
    if (size > 0) chunk_size = static_cast<size_t>(size);
  }
  // The extra byte also catches oversize files in the first read: 200000 bytes with max_size
  // 100000 asks for 100001, gets 100001, which exceeds 100000, so the buffer is cut to 100000 and
  // false returned.
  chunk_size = std::min(chunk_size, max_size) + 1;

  std::span<uint8_t> buffer = resize(chunk_size);
  size_t total = 0;
  while (true) {
    const size_t read =
        fread(buffer.data() + total, 1, chunk_size, stream);
    // Zero bytes means end of stream or an error, and ferror below tells the two apart.
    if (read == 0) break;
    // max_size - total cannot underflow, because total only grows after a read has passed this
    // check.
    if (read > max_size - total) {
      resize(max_size);
      return false;
    }
    // After the first read, the stream is read in 64 KiB chunks, and the buffer grows by that much
    // before each.
    chunk_size = 65536;
    total += read;
    if (feof(stream)) break;
    buffer = resize(total + chunk_size);
  }
  const bool ok = !ferror(stream);
  resize(total);
  return ok;
}

}  // namespace base
