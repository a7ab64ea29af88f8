/*
 * Schedules files and directory trees for deletion at the next reboot through delayed moves. It
 * also removes the scheduled entries that fall under a directory by rewriting the registry's
 * pending rename list. That list is a REG_MULTI_SZ of source and destination pairs. It is read
 * into pairs and filtered by comparing each source's short path with the directory's. The rest is
 * written back, or the value is deleted when nothing is left, all under a lock held from read to
 * write.
 */
#include "installer/util/delete_after_reboot_helper.h"

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/registry.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

// Size, in char16_t units, of the GetShortPathNameW buffer; a short path that does not fit makes
// matching fall back to the path as given.
constexpr size_t kShortPathBufferLength = 260;

}  // namespace

bool ScheduleEntryForDeletion(const base::FilePath& path) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  win32::WIN32_FILE_ATTRIBUTE_DATA attributes = {};
  // Any failure to read the attributes is treated as a missing entry, and nothing is scheduled.
  if (!win32::GetFileAttributesExW(path.value().c_str(),
                                   win32::GetFileExInfoStandard, &attributes)) {
    PLOG(WARNING) << path << " does not exist.";
    return false;
  }
  win32::DWORD flags = win32::MOVEFILE_DELAY_UNTIL_REBOOT;
  // A null destination makes MoveFileExW delete the entry at reboot; files also get
  // MOVEFILE_REPLACE_EXISTING, while directories get the delay flag alone.
  if (!base::DirectoryExists(path)) flags |= win32::MOVEFILE_REPLACE_EXISTING;
  if (!win32::MoveFileExW(path.value().c_str(), nullptr, flags)) {
    PLOG(ERROR) << "Could not schedule " << path << " for deletion.";
    return false;
  }
  VLOG(1) << "Scheduled for deletion: " << path;
  return true;
}

bool ScheduleDirectoryForDeletion(const base::FilePath& directory) {
  // A path must name something after its drive: "C:\", "\\" or ".." alone
  // would schedule a whole volume.
  bool names_something = false;
  for (char16_t c : directory.value()) {
    if (c == u'\0') break;
    if (c == u':') {
      names_something = false;
    } else if (c != u'.' && c != u'/' && c != u'\\') {
      names_something = true;
    }
  }
  if (directory.empty() || !names_something) {
    LOG(ERROR) << "Unsafe directory name for deletion: " << directory;
    return false;
  }

  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  const win32::DWORD attributes =
      win32::GetFileAttributesW(directory.value().c_str());
  if (attributes == win32::INVALID_FILE_ATTRIBUTES) {
    // Only ERROR_FILE_NOT_FOUND counts as already gone and returns success; a missing parent is
    // reported as an error.
    if (win32::GetLastError() == win32::ERROR_FILE_NOT_FOUND) return true;
    PLOG(ERROR) << "Could not GetFileAttributes for " << directory;
    return false;
  }
  if (!(attributes & win32::FILE_ATTRIBUTE_DIRECTORY)) {
    LOG(ERROR) << "Scheduled directory is not a directory: " << directory;
    return false;
  }

  // Files first, then subdirectories by recursion, then the directory itself, so each directory's
  // contents enter the pending list before the directory does.
  base::FileEnumerator files(directory, false,
                             base::FileEnumerator::TYPE_FILES);
  for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
    if (!ScheduleEntryForDeletion(file)) {
      LOG(ERROR) << "Failed to schedule file for deletion: " << file;
      return false;
    }
  }
  base::FileEnumerator directories(directory, false,
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath sub = directories.Next(); !sub.empty();
       sub = directories.Next()) {
    // Any failure stops the walk and returns false, and entries scheduled earlier stay scheduled.
    if (!ScheduleDirectoryForDeletion(sub)) {
      LOG(ERROR) << "Failed to schedule subdirectory for deletion: " << sub;
      return false;
    }
  }
  // The contents are scheduled; the directory itself failing to follow only
  // leaves an empty directory behind.
  if (!ScheduleEntryForDeletion(directory)) {
    LOG(ERROR) << "Failed to schedule directory for deletion: " << directory;
  }
  return true;
}

win32::HRESULT ReadPendingMoves(std::vector<PendingMove>* pending_moves) {
  pending_moves->clear();
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  base::win::RegistryKey session_manager(
      win32::HKEY_LOCAL_MACHINE, kSessionManagerKey, win32::KEY_QUERY_VALUE);
  if (!session_manager.Valid()) {
    return win32::HRESULT_FROM_WIN32(win32::ERROR_FILE_NOT_FOUND);
  }

  win32::DWORD type = 0;
  win32::DWORD size = 0;
  // A one-byte probe: a non-empty value returns ERROR_MORE_DATA with the needed byte count in
  // size, while an empty value succeeds.
  win32::BYTE probe[1] = {};
  win32::LONG result =
      win32::RegQueryValueExW(session_manager.Handle(), kPendingFileRenameOps,
                              nullptr, &type, probe, &size);
  if (result == static_cast<win32::LONG>(win32::ERROR_FILE_NOT_FOUND)) {
    return win32::HRESULT_FROM_WIN32(win32::ERROR_FILE_NOT_FOUND);
  }
  if (result == 0) return 0;  // an empty value
  if (result != static_cast<win32::LONG>(win32::ERROR_MORE_DATA)) {
    return win32::HRESULT_FROM_WIN32(static_cast<win32::DWORD>(result));
  }
  // The value must be a multi-string with a whole number of UTF-16 units.
  if (type != win32::REG_MULTI_SZ || size % sizeof(char16_t) != 0) {
    return win32::E_UNEXPECTED;
  }
  std::vector<char16_t> buffer(size / sizeof(char16_t));
  result = win32::RegQueryValueExW(
      session_manager.Handle(), kPendingFileRenameOps, nullptr, &type,
      reinterpret_cast<win32::BYTE*>(buffer.data()), &size);
  if (result != 0) {
    return win32::HRESULT_FROM_WIN32(static_cast<win32::DWORD>(result));
  }
  // Passes the size from the second query, which can be smaller than the probe's if the value
  // shrank in between; if it grew, that query fails above.
  return ParseMultiSzPairs(buffer.data(), size, pending_moves);
}

win32::HRESULT ParseMultiSzPairs(const char16_t* buffer, size_t byte_length,
                                 std::vector<PendingMove>* pending_moves) {
  pending_moves->clear();
  // Fewer than two units cannot hold the double terminator, so the list is taken as empty.
  if (byte_length < 4) return 0;
  const size_t length = byte_length / sizeof(char16_t);
  if (buffer[length - 1] != u'\0' || buffer[length - 2] != u'\0') {
    return win32::E_INVALIDARG;
  }
  // The final NUL guarantees that every string read below ends in time.
  auto read_string = [&](size_t* position) {
    size_t end = *position;
    while (end < length && buffer[end] != u'\0') ++end;
    std::u16string text(buffer + *position, end - *position);
    *position = end + 1;
    return text;
  };
  size_t position = 0;
  while (position < length) {
    std::u16string source = read_string(&position);
    // For example, the units a,0,b,0,0 read "a" (position 2) and then "b" (position 4), and that
    // pair is kept; the empty string at 4 moves the position to 5, which ends the loop. A delete
    // entry a,0,0 becomes the pair ("a", "").
    if (position >= length) break;  // the list's own terminator
    std::u16string destination = read_string(&position);
    pending_moves->emplace_back(std::move(source), std::move(destination));
  }
  return 0;
}

void BuildMultiSzFromPairs(const std::vector<PendingMove>& pending_moves,
                           std::vector<char16_t>* buffer) {
  buffer->clear();
  // An empty list gives an empty buffer rather than a lone terminator; the caller deletes the
  // value instead of writing it.
  if (pending_moves.empty()) return;
  // Starts at 1 for the list's closing NUL, and each pair adds its two strings plus their two
  // terminators. For example, ("a", "") gives 1+1+0+2 = 4 units: a,0,0,0.
  size_t units = 1;
  for (const PendingMove& move : pending_moves) {
    units += move.first.size() + move.second.size() + 2;
  }
  buffer->reserve(units);
  for (const PendingMove& move : pending_moves) {
    buffer->insert(buffer->end(), move.first.begin(), move.first.end());
    buffer->push_back(u'\0');
    buffer->insert(buffer->end(), move.second.begin(), move.second.end());
    buffer->push_back(u'\0');
  }
  buffer->push_back(u'\0');
}

base::FilePath GetShortPathForMatching(const base::FilePath& path) {
  char16_t short_path[kShortPathBufferLength];
  const win32::DWORD length = win32::GetShortPathNameW(
      path.value().c_str(), short_path, kShortPathBufferLength);
  // Zero means failure, and a result above the buffer size is the size needed; in either case the
  // path is used as given.
  if (length >= 1 && length <= kShortPathBufferLength) {
    return base::FilePath(std::u16string(short_path, length));
  }
  return path;
}

bool MatchPendingDeletePath(const base::FilePath& short_directory,
                            const std::u16string& source) {
  std::u16string_view rest(source);
  if (rest.size() >= 2 && rest[0] == u'*' && rest[1] >= u'0' &&
      rest[1] <= u'9') {
    rest.remove_prefix(2);
  }
  constexpr std::u16string_view kDevicePrefix = u"\\??\\";
  if (rest.starts_with(kDevicePrefix)) rest.remove_prefix(kDevicePrefix.size());
  const base::FilePath short_source =
      GetShortPathForMatching(base::FilePath(rest));

  const std::u16string_view directory(short_directory.value());
  const std::u16string_view candidate(short_source.value());
  if (directory.empty() || candidate.size() < directory.size()) return false;
  // The prefix compare ignores case. For the directory C:\app, both C:\App\x and C:\app pass;
  // C:\apps\x also passes here but fails the separator test below.
  if (base::FilePath::CompareIgnoreCase(candidate.substr(0, directory.size()),
                                        directory) != 0) {
    return false;
  }
  // A sibling whose name merely starts with the directory's name belongs to
  // someone else.
  return candidate.size() == directory.size() ||
         base::FilePath::IsSeparator(directory.back()) ||
         base::FilePath::IsSeparator(candidate[directory.size()]);
}

bool RemoveFromMovesPendingReboot(const base::FilePath& directory) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  // Held from the read to the write-back: an entry that MoveFileExW or
  // another program appends in between would otherwise be written over.
  const win32::PendingFileRenameOperationsLock lock;
  if (lock.error() != 0) {
    LOG(ERROR) << "Failed to lock the list of pending file operations: "
               << logging::SystemErrorCodeToString(lock.error());
    return false;
  }
  std::vector<PendingMove> pending_moves;
  const win32::HRESULT read = ReadPendingMoves(&pending_moves);
  // No session manager key, or no pending list, means there is nothing to remove.
  if (read == win32::HRESULT_FROM_WIN32(win32::ERROR_FILE_NOT_FOUND)) {
    return true;
  }
  if (read != 0) return false;

  const base::FilePath short_directory = GetShortPathForMatching(directory);
  std::vector<PendingMove> kept;
  for (PendingMove& move : pending_moves) {
    if (!MatchPendingDeletePath(short_directory, move.first)) {
      kept.push_back(std::move(move));
    }
  }
  if (kept.size() == pending_moves.size()) return true;

  base::win::RegistryKey session_manager(
      win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
      win32::KEY_CREATE_SUB_KEY | win32::KEY_SET_VALUE);
  if (!session_manager.Valid()) {
    LOG(ERROR) << "Failed to open session manager key for writing.";
    return false;
  }
  // Every entry matched, so the value is deleted rather than written empty.
  if (kept.empty()) {
    return session_manager.DeleteValue(kPendingFileRenameOps) == 0;
  }
  std::vector<char16_t> buffer;
  BuildMultiSzFromPairs(kept, &buffer);
  if (buffer.empty()) return false;
  return session_manager.WriteValue(
             kPendingFileRenameOps, buffer.data(),
             static_cast<win32::DWORD>(buffer.size() * sizeof(char16_t)),
             win32::REG_MULTI_SZ) == 0;
}

}  // namespace installer
