// Writes one new file whose final size is known in advance, from a single
// sector-aligned buffer with unbuffered, write-through I/O. Until the commit
// succeeds the file is delete-on-close, so a failed or abandoned write never
// leaves a partial file behind.
#ifndef INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
#define INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "win32/types.h"

namespace installer {

class UnbufferedFileWriter {
 public:
  // What the device of a path says about its physical sector size, and the
  // size the writer uses because of it.
  struct SectorSize {
    enum Result : int {
      kReported = 0,       // a power of two, at most 4 KiB: used as is
      kNoDriveInfo = 1,    // the drive could not be asked
      kNotReported = 2,    // the drive did not say
      kTooLarge = 3,       // a power of two above 4 KiB
      kNotPowerOfTwo = 4,  // 0 counts as one of these
      kMaxValue = kNotPowerOfTwo,
    };
    uint32_t size = 0;
    Result result = kNoDriveInfo;
    // The size the device reported, when it did.
    std::optional<uint32_t> reported;
  };

  // Creates |path| (which must not exist) for |expected_size| bytes. On
  // failure, the Win32 error; nothing is left on disk. |sector_cache|, when
  // given, keeps the sector size of the path's drive once it is known, so
  // that a caller creating many files on one drive asks the device once.
  static std::variant<UnbufferedFileWriter, win32::DWORD>
  Create(const base::FilePath& path, int64_t expected_size,
         std::optional<SectorSize>* sector_cache = nullptr);

  static SectorSize DeterminePhysicalSectorSize(const base::FilePath& path);

  UnbufferedFileWriter(UnbufferedFileWriter&& other);
  UnbufferedFileWriter& operator=(UnbufferedFileWriter&& other);
  UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
  UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;
  // Releases the buffer and closes the file, which the system removes when
  // it was not committed.
  ~UnbufferedFileWriter();

  // The buffer space after the bytes filled so far: the producer writes
  // into it, then calls Advance.
  std::span<uint8_t> free_space();
  // Marks |count| more bytes of the free space as filled.
  void Advance(size_t count);

  // Writes the filled bytes, sets the file's true length, keeps the file and
  // closes it; |last_modified|, when given, becomes its last-write time.
  // Returns nothing on success, else the Win32 error of the failed step
  // (which may be 0 for a short write). Called once.
  std::optional<win32::DWORD> Commit(std::optional<base::Time> last_modified);

  uint32_t sector_size() const { return sector_size_; }
  size_t buffer_size() const { return buffer_size_; }

  // Lets the next writer of the process report its sector size again.
  static void ResetSectorSizeReportForTesting();

 private:
  using ReleaseFunction = void (*)(void*);

  UnbufferedFileWriter(base::File file, uint32_t sector_size, uint8_t* buffer,
                       ReleaseFunction release, size_t buffer_size);

  // Writes the filled bytes that are not yet in the file, padded with zeros
  // to whole sectors, then releases the buffer.
  std::optional<win32::DWORD> WriteBuffer();
  void ReleaseBuffer();

  base::File file_;
  uint32_t sector_size_ = 0;
  uint8_t* buffer_ = nullptr;
  ReleaseFunction release_ = nullptr;
  size_t buffer_size_ = 0;
  size_t data_end_ = 0;
  size_t write_start_ = 0;
  int64_t file_position_ = 0;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
