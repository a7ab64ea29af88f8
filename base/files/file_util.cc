/*
 * Implements path-level helpers declared in file_util.h on top of File, FileEnumerator and Win32
 * calls. Whole-file reads go through a C stream that ReadStreamToSpanWithMaxSize fills into a
 * std::string, and whole-file writes are a single WriteFile call. Directory size and emptiness
 * come from enumerating entries.
 */
#include "base/files/file_util.h"

#include <cstdint>
#include <limits>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/scoped_handle.h"
#include "win32/kernel32/file_api.h"

namespace base {

std::optional<int64_t> GetFileSize(const FilePath& path) {
  File::Info info;
  if (!GetFileInfo(path, &info)) return std::nullopt;
  return info.size;
}

bool CreateDirectory(const FilePath& path) {
  return CreateDirectoryAndGetError(path, nullptr);
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size) {
  // Cleared first so that every early return leaves |contents| empty.
  if (contents) contents->clear();
  // Paths with a ".." component are refused before any disk access.
  if (path.ReferencesParent()) return false;
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  FILE* stream = OpenFile(path, "rb");
  if (!stream) return false;
  // Read into a local string and moved out afterwards, so that even a read stopped at |max_size|
  // hands over the bytes it got.
  std::string local;
  const bool read = ReadStreamToSpanWithMaxSize(
      stream, max_size, [&local](size_t size) {
        local.resize(size);
        return std::span<uint8_t>(reinterpret_cast<uint8_t*>(local.data()),
                                  local.size());
      });
  if (contents) *contents = std::move(local);
  fclose(stream);
  return read;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents,
                                     std::numeric_limits<size_t>::max());
}

bool WriteFile(const FilePath& path, std::span<const uint8_t> data) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  win::ScopedHandle file(win32::CreateFileW(
      path.value().c_str(), win32::GENERIC_WRITE, 0, nullptr,
      win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  // The length must fit the DWORD that WriteFile takes; larger data aborts instead of being
  // silently truncated.
  CHECK(data.size() <= std::numeric_limits<uint32_t>::max());
  win32::DWORD written = 0;
  const bool result =
      win32::WriteFile(file.Get(), data.data(),
                       static_cast<win32::DWORD>(data.size()), &written,
                       nullptr) &&
      written == data.size();
  return result;
}

bool WriteFile(const FilePath& path, std::string_view data) {
  return WriteFile(path, std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(data.data()),
                             data.size()));
}

int64_t ComputeDirectorySize(const FilePath& root) {
  int64_t total = 0;
  FileEnumerator files(root, true, FileEnumerator::TYPE_FILES);
  // Next returns an empty path once every file below |root| has been listed.
  for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    total += files.GetInfo().GetSize();
  }
  return total;
}

bool IsDirectoryEmpty(const FilePath& dir) {
  FileEnumerator entries(
      dir, false, FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES);
  // Only the first entry matters: any file or subdirectory makes the directory non-empty.
  return entries.Next().empty();
}

}  // namespace base
