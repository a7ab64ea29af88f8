// Temporary files and directories, and the secure temporary directory.
#include <limits>
#include <string>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/uuid.h"
#include "base/win/sid.h"
#include "win32/advapi32/access_token.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"

namespace base {

namespace {

// Appended by FormatTemporaryFileName and required by ParseTemporaryFileName. ends_with is
// case-sensitive, so ".TMP" does not match.
constexpr std::u16string_view kTemporaryFileExtension = u".tmp";
// The text form of a UUID: 8-4-4-4-12 hexadecimal digits.
constexpr size_t kUuidLength = 36;
// The attempt limits, as the header states them; the tests fail exactly this many creations in a
// row.
constexpr int kMaxTemporaryFileAttempts = 100;
constexpr int kMaxTemporaryDirAttempts = 50;

}  // namespace

// No check is made, so an empty identifier gives just ".tmp".
FilePath FormatTemporaryFileName(std::u16string_view identifier) {
  std::u16string name(identifier);
  name += kTemporaryFileExtension;
  return FilePath(name);
}

// For "pre" + a 36-character UUID + ".tmp", the stem is 39 characters: its last 36 must be the
// UUID, and the remaining "pre" is returned.
std::optional<std::u16string> ParseTemporaryFileName(const FilePath& path) {
  const std::u16string name = path.BaseName().value();
  if (!name.ends_with(kTemporaryFileExtension)) return std::nullopt;
  const std::u16string_view stem = std::u16string_view(name).substr(
      0, name.size() - kTemporaryFileExtension.size());
  // At least one character of prefix.
  if (stem.size() <= kUuidLength) return std::nullopt;
  const std::u16string_view uuid_text = stem.substr(stem.size() - kUuidLength);
  const std::string uuid_utf8 = WideToUTF8(uuid_text);
  // ParseCaseInsensitive accepts either case. Comparing the lower-case form with the original text
  // then rejects any name that was not written in lower case.
  const Uuid uuid = Uuid::ParseCaseInsensitive(uuid_utf8);
  // The names are written with the lower-case form only; anything else was
  // not made here.
  if (!uuid.is_valid() || uuid.AsLowercaseString() != uuid_utf8) {
    return std::nullopt;
  }
  return std::u16string(stem.substr(0, stem.size() - kUuidLength));
}

File CreateAndOpenTemporaryFileInDirWithFlags(const FilePath& dir,
                                              FilePath* temp_path,
                                              uint32_t flags,
                                              std::u16string_view prefix) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  File file;
  // FLAG_CREATE_NEW makes an existing name fail rather than be opened, which is why a taken name
  // only leads to another draw.
  flags |= File::FLAG_CREATE_NEW;
  FilePath path;
  // The loop stops at the first valid File or after 100 names. On failure, file still carries the
  // error of the last attempt.
  for (int attempt = 0; attempt < kMaxTemporaryFileAttempts && !file.IsValid();
       ++attempt) {
    std::u16string name(prefix);
    name += UTF8ToWide(Uuid::GenerateRandomV4().AsLowercaseString());
    path = dir.Append(FormatTemporaryFileName(name));
    file.Initialize(path, flags);
  }
  // On failure temp_path is not written.
  if (!file.IsValid()) return file;

  // GetLongPathNameW expands short name components. It returns 0 on failure and more than MAX_PATH
  // when the buffer is too small; in either case the path as built is kept.
  char16_t long_path[win32::MAX_PATH] = {};
  const win32::DWORD length =
      win32::GetLongPathNameW(path.value().c_str(), long_path, win32::MAX_PATH);
  if (length >= 1 && length <= win32::MAX_PATH) {
    *temp_path = FilePath(std::u16string_view(long_path, length));
  } else {
    *temp_path = path;
  }
  return file;
}

File CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* temp_path,
                                     uint32_t extra_flags,
                                     std::u16string_view prefix) {
  return CreateAndOpenTemporaryFileInDirWithFlags(
      dir, temp_path, kDefaultTemporaryFileFlags | extra_flags, prefix);
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_path) {
  // The File is destroyed at the end of this statement, which closes it and leaves an empty file
  // behind.
  return CreateAndOpenTemporaryFileInDir(dir, temp_path).IsValid();
}

bool CreateTemporaryFile(FilePath* temp_path) {
  FilePath temp_dir;
  // When GetTempDir fails, no file is attempted at all.
  return GetTempDir(&temp_dir) && CreateTemporaryFileInDir(temp_dir, temp_path);
}

std::optional<FilePath> FindNewestTemporaryFile(const FilePath& dir,
                                                std::u16string_view prefix) {
  CHECK(!dir.empty());
  CHECK(!prefix.empty());
  std::u16string pattern(prefix);
  // Written out so that no "??" pair reads as a trigraph.
  pattern += std::u16string(8, u'?') + u'-' + std::u16string(4, u'?') + u'-' +
             std::u16string(4, u'?') + u'-' + std::u16string(4, u'?') + u'-' +
             std::u16string(12, u'?');
  pattern += kTemporaryFileExtension;

  std::optional<FilePath> newest;
  Time newest_time;
  FileEnumerator files(dir, false, FileEnumerator::TYPE_FILES, pattern);
  for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    // The pattern also matches longer prefixes and other cases.
    if (ParseTemporaryFileName(path) != prefix) continue;
    const Time modified = files.GetInfo().GetLastModifiedTime();
    // The comparison is strict, so when times tie the file enumerated first is kept.
    if (!newest || modified > newest_time) {
      newest = path;
      newest_time = modified;
    }
  }
  return newest;
}

bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             std::u16string_view prefix, FilePath* new_dir) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  // Each attempt draws prefix + process id + '_' + a random number in [0, INT32_MAX].
  // CreateDirectoryW fails on a name that exists, so the next attempt draws again. After 50
  // failures new_dir is left untouched, and the last error comes from the final CreateDirectoryW.
  for (int attempt = 0; attempt < kMaxTemporaryDirAttempts; ++attempt) {
    std::u16string name(prefix);
    name += UintToWString(win32::GetCurrentProcessId());
    name += u'_';
    name += IntToWString(RandInt(0, std::numeric_limits<int32_t>::max()));
    const FilePath path = base_dir.Append(name);
    if (win32::CreateDirectoryW(path.value().c_str(), nullptr)) {
      *new_dir = path;
      return true;
    }
  }
  return false;
}

bool IsUserAdminWithDefaultElevation() {
  const win::Sid administrators =
      win::Sid::FromKnownSid(win::WellKnownSid::kBuiltinAdministrators);
  win32::BOOL is_member = win32::FALSE;
  // A null token makes CheckTokenMembership check the caller's effective token. Either a failed
  // call or non-membership gives false.
  if (!win32::CheckTokenMembership(nullptr, administrators.GetPSID(),
                                   &is_member) ||
      !is_member) {
    return false;
  }
  win32::TOKEN_ELEVATION_TYPE elevation_type{};
  win32::DWORD size = 0;
  // TokenElevationTypeDefault means the token is not split. The limited and full types both belong
  // to a split token under UAC, and both give false.
  return win32::GetTokenInformation(win32::GetCurrentThreadEffectiveToken(),
                                    win32::TokenElevationType, &elevation_type,
                                    sizeof(elevation_type), &size) &&
         elevation_type == win32::TokenElevationTypeDefault;
}

bool GetSecureTempDirectory(FilePath* temp_dir) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  // Only such an administrator gets SYSTEM_TEMP_DIR; everyone else gets the ordinary temporary
  // directory.
  if (IsUserAdminWithDefaultElevation()) {
    return PathService::Get(SYSTEM_TEMP_DIR, temp_dir);
  }
  return GetTempDir(temp_dir);
}

}  // namespace base
