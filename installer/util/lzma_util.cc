/*
 * Extracts a 7-Zip install archive into a directory. UnPackArchive opens the archive, and
 * UnPackImpl hands a duplicate of its handle to a SevenZipReader. The reader then drives an
 * UnPackDelegate through OnEntry, OnDirectory and EntryDone, or through OnOpenError if the archive
 * cannot be opened. The delegate checks each entry name, creates its directories, gives the reader
 * a buffer inside an unbuffered writer and commits that writer when the entry is done. It keeps
 * the latest status and Windows error code, which UnPackArchive turns into the final UnPackStatus;
 * between OnEntry and EntryDone the current writer is held in current_file_.
 */
#include "installer/util/lzma_util.h"

#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_util.h"
#include "base/files/file_util_temporary.h"
#include "base/logging.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

using seven_zip::EntryInfo;
using seven_zip::SevenZipReader;
using seven_zip::SevenZipResult;

// ERROR_IO_DEVICE: the request could not be performed because of a device
// error.
constexpr win32::DWORD kErrorIoDevice = 1117;

// The largest entry a writer can take: its buffer is the size rounded up to
// a sector of at most 4 KiB, which must stay a signed 64-bit size.
constexpr uint64_t kMaxEntrySize =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 4095;

// Names that open a device instead of a file in any directory, with any
// extension: CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (also with the
// superscript digits).
bool IsReservedDeviceName(std::u16string_view component) {
  // Only the part before the first dot counts, with trailing spaces and dots dropped, so "con
  // .txt" and "Aux.log.gz" are both reserved. Letters are upper-cased in ASCII only.
  std::u16string_view stem = component.substr(0, component.find(u'.'));
  while (!stem.empty() && (stem.back() == u' ' || stem.back() == u'.')) {
    stem.remove_suffix(1);
  }
  std::u16string upper(stem);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" ||
      upper == u"NUL") {
    return true;
  }
  // Exactly four units are required, so "COM1" and "lpt9" are reserved while "COM0" and "COM10"
  // are not.
  if (upper.size() == 4 &&
      (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
    const char16_t digit = upper[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' ||
           digit == u'\u00B2' || digit == u'\u00B3';
  }
  return false;
}

}  // namespace

// static
UnPackStatus LzmaUtil::UnPackArchive(const base::FilePath& archive,
                                     const base::FilePath& output_dir,
                                     base::FilePath* output_file) {
  VLOG(1) << "Opening archive " << archive;
  // Others may read or delete the archive while it is open, but not write to it.
  base::File archive_file(archive, base::File::FLAG_OPEN_EXISTING |
                                       base::File::FLAG_READ |
                                       base::File::FLAG_EXCLUSIVE_WRITE |
                                       base::File::FLAG_SHARE_DELETE);
  std::optional<win32::DWORD> error_code;
  UnPackStatus status;
  if (!archive_file.IsValid()) {
    error_code = win32::GetLastError();
    // A missing archive is told apart from one that exists but cannot be opened.
    status = archive_file.error_details() == base::File::FILE_ERROR_NOT_FOUND
                 ? UNPACK_ARCHIVE_NOT_FOUND
                 : UNPACK_ARCHIVE_CANNOT_OPEN;
    PLOG(ERROR) << "Unable to open install archive: " << archive;
  } else {
    VLOG(1) << "Uncompressing archive to path " << output_dir;
    status = UnPackImpl(archive_file, output_dir, output_file, &error_code);
    if (status == UNPACK_NO_ERROR) return status;
    PLOG(ERROR) << "Unable to uncompress archive: " << archive;
  }
  // A disk-full or device error code overrides whatever status was chosen, on either path.
  if (error_code == win32::ERROR_DISK_FULL) return UNPACK_DISK_FULL;
  if (error_code == kErrorIoDevice) return UNPACK_IO_DEVICE_ERROR;
  return status;
}

// static
UnPackStatus LzmaUtil::UnPackImpl(const base::File& archive_file,
                                  const base::FilePath& output_dir,
                                  base::FilePath* output_file,
                                  std::optional<win32::DWORD>* error_code) {
  UnPackDelegate delegate(output_dir, output_file);
  // If the reader cannot be created, nothing is extracted and the delegate's status and error code
  // are returned as they stand.
  if (std::unique_ptr<SevenZipReader> reader =
          SevenZipReader::Create(archive_file.Duplicate(), delegate)) {
    reader->Extract();
  }
  *error_code = delegate.error_code();
  return delegate.unpack_error();
}

UnPackDelegate::UnPackDelegate(const base::FilePath& output_dir,
                               base::FilePath* output_file)
    : output_dir_(output_dir), output_file_(output_file) {}

UnPackDelegate::~UnPackDelegate() = default;

// static
bool UnPackDelegate::IsSafeEntryPath(const base::FilePath& entry_path) {
  // Refuses empty names, names starting with a separator, absolute names and names with any ".."
  // component. For example, "bin/../../x" and "\x" fail while "bin/app.exe" passes.
  const std::u16string& value = entry_path.value();
  if (value.empty() || base::FilePath::IsSeparator(value[0]) ||
      entry_path.IsAbsolute() || entry_path.ReferencesParent()) {
    return false;
  }
  // A drive ("C:x") or an alternate data stream ("file:stream").
  if (value.find(u':') != std::u16string::npos) return false;
  // Every component is checked, so "a/NUL.txt/b" fails as well.
  for (const std::u16string& component : entry_path.GetComponents()) {
    if (IsReservedDeviceName(component)) return false;
  }
  return true;
}

void UnPackDelegate::OnOpenError(SevenZipResult result) {
  switch (result) {
  case SevenZipResult::kMemoryError:
    unpack_error_ = UNPACK_ALLOCATE_ERROR;
    break;
  // These results leave the archive unusable. The last error is taken only when nonzero, so an
  // earlier code is not replaced by zero.
  case SevenZipResult::kCrcError:
  case SevenZipResult::kMalformedArchive:
  case SevenZipResult::kUnsupported:
  case SevenZipResult::kEncryptedHeader:
    // An encrypted header is unreadable without a password the set-up
    // never has: the archive is as good as unreadable.
    if (const win32::DWORD error = win32::GetLastError()) {
      error_code_ = error;
    }
    unpack_error_ = UNPACK_SZAREX_OPEN_ERROR;
    break;
  case SevenZipResult::kIoError:
    unpack_error_ = UNPACK_IO_DEVICE_ERROR;
    break;
  default:
    NOTREACHED();
  }
}

// The temporary file is made in output_dir_ and opened exclusively and delete-on-close, so it
// vanishes when the File closes. A failure at either step records the last error and
// UNPACK_CREATE_FILE_ERROR.
base::File UnPackDelegate::CreateTempFile() {
  base::FilePath temp_path;
  base::File file;
  if (base::CreateTemporaryFileInDir(output_dir_, &temp_path)) {
    file.Initialize(
        temp_path,
        base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
            base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_READ |
            base::File::FLAG_EXCLUSIVE_WRITE | base::File::FLAG_TEMPORARY |
            base::File::FLAG_DELETE_ON_CLOSE | base::File::FLAG_SHARE_DELETE);
  }
  if (!file.IsValid()) {
    error_code_ = win32::GetLastError();
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
  }
  return file;
}

bool UnPackDelegate::OnEntry(const EntryInfo& entry,
                             std::span<uint8_t>* output) {
  if (!IsSafeEntryPath(entry.file_path)) {
    // The log line names ".." traversal for every refused name: it is the
    // one readers of the log look for.
    PLOG(ERROR) << "Path contains a parent directory traversal which is not "
                   "allowed because it could become a security issue: "
                << entry.file_path;
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
    return false;
  }
  // Sizes above kMaxEntrySize are refused before the size is cast to int64_t for the writer.
  if (entry.file_size > kMaxEntrySize) {
    LOG(ERROR) << "Entry too large to write: " << entry.file_path << " ("
               << entry.file_size << " bytes)";
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
    return false;
  }

  const base::FilePath file_path = output_dir_.Append(entry.file_path);
  // Each entry overwrites *output_file_, so afterwards it names the last entry that got this far.
  if (output_file_) *output_file_ = file_path;
  EnsureDirectory(file_path.DirName());

  // sector_size_ is passed by address and shared across entries. The writer's buffer must be at
  // least the entry's size, which the CHECK below enforces before the reader gets the first
  // file_size bytes of it.
  auto writer = UnbufferedFileWriter::Create(
      file_path, static_cast<int64_t>(entry.file_size), &sector_size_);
  if (win32::DWORD* error = std::get_if<win32::DWORD>(&writer)) {
    error_code_ = *error;
    PLOG(ERROR) << "Invalid file";
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
    return false;
  }
  current_file_.emplace(std::move(std::get<UnbufferedFileWriter>(writer)));
  std::span<uint8_t> space = current_file_->free_space();
  CHECK_GE(space.size(), entry.file_size);
  *output = space.first(static_cast<size_t>(entry.file_size));
  // Clearing the last error lets EntryDone and its callers tell an error raised during this
  // entry's extraction from one left by earlier calls.
  win32::SetLastError(win32::ERROR_SUCCESS);
  return true;
}

bool UnPackDelegate::OnDirectory(const base::FilePath& path) {
  if (!IsSafeEntryPath(path)) {
    PLOG(ERROR) << "Path contains a parent directory traversal which is not "
                   "allowed because it could become a security issue: "
                << path;
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
    return false;
  }
  // A creation failure records the last error; directories made once are not made again.
  if (!EnsureDirectory(output_dir_.Append(path))) {
    error_code_ = win32::GetLastError();
    unpack_error_ = UNPACK_CREATE_FILE_ERROR;
    return false;
  }
  return true;
}

bool UnPackDelegate::EntryDone(SevenZipResult result, const EntryInfo& entry) {
  // Moving out of an optional leaves it holding a moved-from writer, so the reset is needed for
  // the next OnEntry to start with none.
  std::optional<UnbufferedFileWriter> writer = std::move(current_file_);
  current_file_.reset();
  if (result == SevenZipResult::kSuccess) {
    CHECK(writer.has_value());
    // The reader has filled the buffer's first file_size bytes. Advance marks them as written
    // before Commit stores the file, with the entry's time when it has one.
    writer->Advance(static_cast<size_t>(entry.file_size));
    std::optional<base::Time> time;
    if (!entry.last_modified_time.is_null()) time = entry.last_modified_time;
    if (std::optional<win32::DWORD> error = writer->Commit(time)) {
      error_code_ = *error;
      unpack_error_ = UNPACK_EXTRACT_ERROR;
      return false;
    }
    return true;
  }

  // A zero last error leaves any earlier code in place; each failing result then maps to its own
  // status.
  if (const win32::DWORD error = win32::GetLastError()) error_code_ = error;
  switch (result) {
  case SevenZipResult::kMemoryError:
    unpack_error_ = UNPACK_ALLOCATE_ERROR;
    break;
  case SevenZipResult::kIoError:
    unpack_error_ = UNPACK_IO_DEVICE_ERROR;
    break;
  case SevenZipResult::kDiskFull:
    unpack_error_ = UNPACK_DISK_FULL;
    break;
  case SevenZipResult::kNoFilename:
    LOG(ERROR) << "Couldn't get file name";
    unpack_error_ = UNPACK_NO_FILENAME_ERROR;
    break;
  default:
    unpack_error_ = UNPACK_EXTRACT_ERROR;
    break;
  }
  return false;
}

bool UnPackDelegate::EnsureDirectory(const base::FilePath& directory) {
  // Only directories created successfully are remembered, so a failed one is tried again on the
  // next call.
  if (directories_created_.count(directory)) return true;
  if (!base::CreateDirectory(directory)) return false;
  directories_created_.insert(directory);
  return true;
}

}  // namespace installer
