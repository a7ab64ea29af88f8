// Unpacking a 7z archive into a directory: every entry is decoded straight
// into the buffer of an unbuffered file writer and appears under its name
// only once complete. Entry names that could reach outside the output
// directory, or name a device, are refused before anything is written.
#ifndef INSTALLER_UTIL_LZMA_UTIL_H_
#define INSTALLER_UTIL_LZMA_UTIL_H_

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "installer/util/unbuffered_file_writer.h"
#include "third_party/lzma_sdk/seven_zip_reader.h"
#include "win32/types.h"

namespace installer {

// The outcome of an unpack; the set-up records it in a histogram with an
// exclusive maximum of 15. Values 5, 8, 9, 10 and 12 are never produced.
enum UnPackStatus : int {
  UNPACK_NO_ERROR = 0,
  UNPACK_ARCHIVE_NOT_FOUND = 1,
  UNPACK_ARCHIVE_CANNOT_OPEN = 2,
  // Not a readable 7z archive (also one whose header is encrypted).
  UNPACK_SZAREX_OPEN_ERROR = 3,
  UNPACK_EXTRACT_ERROR = 4,
  UNPACK_NO_FILENAME_ERROR = 6,
  // A file or directory could not be made, or its name was refused.
  UNPACK_CREATE_FILE_ERROR = 7,
  UNPACK_ALLOCATE_ERROR = 11,
  UNPACK_DISK_FULL = 13,
  UNPACK_IO_DEVICE_ERROR = 14,
  UNPACK_STATUS_COUNT = 15,
};

class LzmaUtil {
 public:
  // Extracts every entry of |archive| into |output_dir|. |output_file|, when
  // not null, receives the path of each file entry written (the last one
  // after a run).
  static UnPackStatus UnPackArchive(const base::FilePath& archive,
                                    const base::FilePath& output_dir,
                                    base::FilePath* output_file);

 private:
  // Runs the reader over |archive_file|; the status and the Win32 error to
  // remember come back through the out parameters.
  static UnPackStatus UnPackImpl(const base::File& archive_file,
                                 const base::FilePath& output_dir,
                                 base::FilePath* output_file,
                                 std::optional<win32::DWORD>* error_code);
};

// The reader's delegate that writes the entries to disk.
class UnPackDelegate : public seven_zip::SevenZipReader::Delegate {
 public:
  UnPackDelegate(const base::FilePath& output_dir, base::FilePath* output_file);
  UnPackDelegate(const UnPackDelegate&) = delete;
  UnPackDelegate& operator=(const UnPackDelegate&) = delete;
  ~UnPackDelegate() override;

  UnPackStatus unpack_error() const { return unpack_error_; }
  const std::optional<win32::DWORD>& error_code() const { return error_code_; }

  // Whether |entry_path| may be created below the output directory: a
  // relative name without "..", drive, stream or device names.
  static bool IsSafeEntryPath(const base::FilePath& entry_path);

  // seven_zip::SevenZipReader::Delegate:
  void OnOpenError(seven_zip::SevenZipResult result) override;
  base::File CreateTempFile() override;
  bool OnEntry(const seven_zip::EntryInfo& entry,
               std::span<uint8_t>* output) override;
  bool OnDirectory(const base::FilePath& path) override;
  bool EntryDone(seven_zip::SevenZipResult result,
                 const seven_zip::EntryInfo& entry) override;

 private:
  bool EnsureDirectory(const base::FilePath& directory);

  const base::FilePath output_dir_;
  base::FilePath* const output_file_;
  std::set<base::FilePath> directories_created_;
  std::optional<win32::DWORD> error_code_;
  std::optional<UnbufferedFileWriter> current_file_;
  // The sector size of the output directory's drive, asked for once.
  std::optional<UnbufferedFileWriter::SectorSize> sector_size_;
  UnPackStatus unpack_error_ = UNPACK_NO_ERROR;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_LZMA_UTIL_H_
