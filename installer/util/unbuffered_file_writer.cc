/*
 * Creates a new file for unbuffered, write-through I/O and writes it from one sector-aligned
 * buffer sized to the expected length. Create opens the file with CREATE_NEW, marks it
 * delete-on-close, settles the sector size under a process-wide lock that also guards the caller's
 * cache and the one-time histogram report, and allocates the buffer rounded up to whole sectors.
 * The producer fills the buffer through free_space and Advance; Commit writes it in sector-padded
 * pieces, trims the file back to the bytes actually filled, then clears delete-on-close and
 * closes. A failure at any step before that clearing leaves the mark set, so the file disappears
 * once its handle closes.
 */
#include "installer/util/unbuffered_file_writer.h"

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/drive_info.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/process/memory.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/advapi32/access_rights.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/prefetch_memory.h"
#include "win32/kernel32/system_info.h"
#include "win32/kernel32/virtual_memory.h"

namespace installer {

namespace {

// The size used whenever the device's answer cannot be used, and also the largest reported size
// that is accepted.
constexpr uint32_t kDefaultSectorSize = 4096;
// Buffers at least this large are brought into memory when allocated: the
// producer then fills them without a page fault per page, which costs far
// more than the one call.
constexpr size_t kPrefetchedBuffer = 64 << 10;

// One sparse histogram per step, its bucket being the Win32 error: step "Write" records to
// "Setup.Install.UnbufferedFileWriter.Write.Error".
void RecordError(const char* step, win32::DWORD error) {
  base::RecordSparseHistogram(
      std::string("Setup.Install.UnbufferedFileWriter.") + step + ".Error",
      static_cast<int>(error));
}

// The first writer of the process reports what its device said; later ones
// stay quiet.
std::mutex& ReportLock() {
  // A function-local static, so it is built exactly once on first use even with concurrent
  // callers; it guards g_sector_size_reported and the callers' sector caches in Create.
  static std::mutex lock;
  return lock;
}
// Set by the first Create of the process; only ResetSectorSizeReportForTesting clears it.
bool g_sector_size_reported = false;

void ReportSectorSize(const UnbufferedFileWriter::SectorSize& sector) {
  using SectorSize = UnbufferedFileWriter::SectorSize;
  // kMaxValue + 1 buckets give each Result, kNotPowerOfTwo included, its own bucket.
  base::RecordExactLinearHistogram(
      "Setup.Install.UnbufferedFileWriter.DeterminePhysicalSectorSizeResult",
      sector.result, SectorSize::kMaxValue + 1);
  // Empty for kNoDriveInfo and kNotReported; DeterminePhysicalSectorSize always sets it for
  // kTooLarge and kNotPowerOfTwo, which the log lines below dereference.
  if (sector.reported) {
    base::RecordSparseHistogram(
        "Setup.Install.UnbufferedFileWriter.PhysicalSectorSize",
        static_cast<int>(*sector.reported));
  }
  switch (sector.result) {
  case SectorSize::kReported:
    break;
  case SectorSize::kNoDriveInfo:
    PLOG(ERROR) << "Failed to get drive info; assuming 4KiB sector size.";
    break;
  case SectorSize::kNotReported:
    LOG(ERROR) << "Failed to determine physical sector size; assuming 4KiB.";
    break;
  case SectorSize::kTooLarge:
    LOG(ERROR) << "Device reported " << *sector.reported
               << " bytes per sector, which is highly unusual; trying with "
                  "4KiB.";
    break;
  case SectorSize::kNotPowerOfTwo:
    LOG(ERROR) << "Device reported " << *sector.reported
               << " bytes per sector, which is not a power of two; trying "
                  "with 4KiB.";
    break;
  }
}

// Asked once per process. VirtualAlloc places blocks at multiples of this granularity, which is
// why AllocateBuffer may fall back to it only for alignments that divide it.
win32::DWORD AllocationGranularity() {
  static const win32::DWORD granularity = [] {
    win32::SYSTEM_INFO info = {};
    win32::GetSystemInfo(&info);
    return info.dwAllocationGranularity;
  }();
  return granularity;
}

void ReleaseVirtualMemory(void* block) {
  PCHECK(win32::VirtualFree(block, 0, win32::MEM_RELEASE));
}

// A block of |size| bytes aligned to |alignment|: from the allocator when it
// has one, else straight from the system. Null when neither has.
uint8_t* AllocateBuffer(size_t size, size_t alignment,
                        void (**release)(void*)) {
  void* block = nullptr;
  // UncheckedFree is stored as the release function so the block goes back to the allocator that
  // made it.
  if (base::TryAlignedAlloc(size, alignment, &block)) {
    *release = &base::UncheckedFree;
    return static_cast<uint8_t*>(block);
  }
  // VirtualAlloc takes no alignment argument; its block start is aligned only when the sector size
  // divides the granularity, which the sector sizes chosen here, powers of two no larger than
  // 4096, do.
  CHECK_EQ(AllocationGranularity() % alignment, 0u);
  block =
      win32::VirtualAlloc(nullptr, size, win32::MEM_RESERVE | win32::MEM_COMMIT,
                          win32::PAGE_READWRITE);
  // On failure *release is left unset, and Create takes the error from GetLastError.
  if (!block) return nullptr;
  *release = &ReleaseVirtualMemory;
  return static_cast<uint8_t*>(block);
}

}  // namespace

// static
UnbufferedFileWriter::SectorSize
UnbufferedFileWriter::DeterminePhysicalSectorSize(const base::FilePath& path) {
  // Begins with the default, so every early return carries a usable size.
  SectorSize sector;
  sector.size = kDefaultSectorSize;
  const std::optional<base::DriveInfo> info = base::GetDriveInfo(path);
  if (!info) {
    sector.result = SectorSize::kNoDriveInfo;
    return sector;
  }
  if (!info->bytes_per_sector) {
    sector.result = SectorSize::kNotReported;
    return sector;
  }
  const uint32_t reported = *info->bytes_per_sector;
  sector.reported = reported;
  // has_single_bit(0) is false, so 0 lands in kNotPowerOfTwo; 3000 does too, 8192 is kTooLarge and
  // keeps 4096, while 512 is used as is.
  if (!std::has_single_bit(reported)) {
    sector.result = SectorSize::kNotPowerOfTwo;
  } else if (reported > kDefaultSectorSize) {
    sector.result = SectorSize::kTooLarge;
  } else {
    sector.result = SectorSize::kReported;
    sector.size = reported;
  }
  return sector;
}

// static
void UnbufferedFileWriter::ResetSectorSizeReportForTesting() {
  // Takes the same lock as Create, so the reset never overlaps a report.
  std::lock_guard<std::mutex> guard(ReportLock());
  g_sector_size_reported = false;
}

// static
std::variant<UnbufferedFileWriter, win32::DWORD>
UnbufferedFileWriter::Create(const base::FilePath& path, int64_t expected_size,
                             std::optional<SectorSize>* sector_cache) {
  // Both are preconditions; violating either one crashes.
  CHECK(!path.empty());
  CHECK_GE(expected_size, 0);

  base::File file;
  {
    base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
    // CREATE_NEW fails with ERROR_FILE_EXISTS when the path exists, so an existing file is never
    // replaced. FILE_FLAG_NO_BUFFERING requires sector-aligned buffer addresses, offsets and
    // lengths, which the rest of the class keeps; FILE_SHARE_DELETE alone keeps others from
    // reading or writing while the file is open.
    win32::HANDLE handle = win32::CreateFileW(
        path.value().c_str(), win32::GENERIC_WRITE | win32::DELETE,
        win32::FILE_SHARE_DELETE, nullptr, win32::CREATE_NEW,
        win32::FILE_FLAG_WRITE_THROUGH | win32::FILE_FLAG_NO_BUFFERING |
            win32::FILE_ATTRIBUTE_NORMAL,
        nullptr);
    if (handle == win32::INVALID_HANDLE_VALUE) {
      const win32::DWORD error = win32::GetLastError();
      PLOG(ERROR) << "CreateFileW failed";
      RecordError("Create", error);
      return error;
    }
    // From here base::File owns the handle, so any return below closes it.
    file = base::File(handle);
  }
  // Should this fail, the file stays on disk after an abandoned write; there
  // is nothing better to do about it here.
  file.DeleteOnClose(true);

  SectorSize sector;
  {
    // The cache lookup, its filling and the report all happen under one lock, so concurrent Create
    // calls that share a cache ask the device once, and exactly one of them reports.
    std::lock_guard<std::mutex> guard(ReportLock());
    if (sector_cache && *sector_cache) {
      sector = **sector_cache;
    } else {
      sector = DeterminePhysicalSectorSize(path);
      if (sector_cache) *sector_cache = sector;
    }
    // The report happens once per process, not once per cache.
    if (!g_sector_size_reported) {
      g_sector_size_reported = true;
      ReportSectorSize(sector);
    }
  }
  const uint32_t sector_size = sector.size;

  // One sector at least, so that an empty file still has a buffer.
  const uint64_t size = static_cast<uint64_t>(expected_size);
  // Keeps size + sector_size - 1 below from overflowing.
  CHECK_LE(size, std::numeric_limits<uint64_t>::max() - (sector_size - 1));
  // Rounds up to whole sectors: 5000 bytes with 4096-byte sectors gives 8192, with 512 gives 5120;
  // 0 gives 0, replaced below by one sector.
  uint64_t buffer_size = (size + sector_size - 1) / sector_size * sector_size;
  if (buffer_size == 0) buffer_size = sector_size;
  CHECK_LE(buffer_size, std::numeric_limits<size_t>::max());

  ReleaseFunction release = nullptr;
  uint8_t* buffer = AllocateBuffer(buffer_size, sector_size, &release);
  // Returning here destroys file while it is still marked delete-on-close, so the newly created
  // file disappears.
  if (!buffer) {
    const win32::DWORD error = win32::GetLastError();
    PLOG(ERROR) << "Allocation failed";
    RecordError("Allocate", error);
    return error;
  }
  if (buffer_size >= kPrefetchedBuffer) {
    const win32::WIN32_MEMORY_RANGE_ENTRY range = {
        buffer, static_cast<size_t>(buffer_size)};
    win32::PrefetchVirtualMemory(win32::GetCurrentProcess(), 1, &range, 0);
  }
  return UnbufferedFileWriter(std::move(file), sector_size, buffer, release,
                              static_cast<size_t>(buffer_size));
}

UnbufferedFileWriter::UnbufferedFileWriter(base::File file,
                                           uint32_t sector_size,
                                           uint8_t* buffer,
                                           ReleaseFunction release,
                                           size_t buffer_size)
    : file_(std::move(file)), sector_size_(sector_size), buffer_(buffer),
      release_(release), buffer_size_(buffer_size) {}

// The source is left with no buffer and zeroed counters, so its destructor releases nothing and
// exactly one writer owns the file and the buffer.
UnbufferedFileWriter::UnbufferedFileWriter(UnbufferedFileWriter&& other)
    : file_(std::move(other.file_)), sector_size_(other.sector_size_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      release_(std::exchange(other.release_, nullptr)),
      buffer_size_(std::exchange(other.buffer_size_, 0)),
      data_end_(std::exchange(other.data_end_, 0)),
      write_start_(std::exchange(other.write_start_, 0)),
      file_position_(std::exchange(other.file_position_, 0)) {}

UnbufferedFileWriter&
UnbufferedFileWriter::operator=(UnbufferedFileWriter&& other) {
  if (this != &other) {
    // Frees this writer's own buffer before taking the other's; a self-move skips everything,
    // since it would free the buffer and then adopt it.
    ReleaseBuffer();
    file_ = std::move(other.file_);
    sector_size_ = other.sector_size_;
    buffer_ = std::exchange(other.buffer_, nullptr);
    release_ = std::exchange(other.release_, nullptr);
    buffer_size_ = std::exchange(other.buffer_size_, 0);
    data_end_ = std::exchange(other.data_end_, 0);
    write_start_ = std::exchange(other.write_start_, 0);
    file_position_ = std::exchange(other.file_position_, 0);
  }
  return *this;
}

UnbufferedFileWriter::~UnbufferedFileWriter() { ReleaseBuffer(); }

// Empty once the buffer has been written and released, so after Commit there is nowhere to write.
std::span<uint8_t> UnbufferedFileWriter::free_space() {
  if (!buffer_) return {};
  return std::span<uint8_t>(buffer_ + data_end_, buffer_size_ - data_end_);
}

void UnbufferedFileWriter::Advance(size_t count) {
  // A count beyond the free space crashes rather than push data_end_ past the buffer.
  CHECK_LE(count, buffer_size_ - data_end_);
  data_end_ += count;
}

// write_start_ and file_position_ are kept, so WriteBuffer can still correct file_position_ after
// releasing.
void UnbufferedFileWriter::ReleaseBuffer() {
  if (buffer_) release_(buffer_);
  buffer_ = nullptr;
  release_ = nullptr;
  buffer_size_ = 0;
  data_end_ = 0;
}

std::optional<win32::DWORD> UnbufferedFileWriter::WriteBuffer() {
  // No buffer, as after a write or a move, means nothing to write, which counts as success.
  if (buffer_size_ == 0) return std::nullopt;
  const size_t pending = data_end_ - write_start_;
  // Unbuffered writes must cover whole sectors, so the tail is zero-filled: 5000 pending bytes
  // with 4096-byte sectors pad to 8192, with 3192 zeros.
  const size_t padded =
      (pending + sector_size_ - 1) / sector_size_ * sector_size_;
  CHECK_LE(padded, buffer_size_ - write_start_);
  memset(buffer_ + write_start_ + pending, 0, padded - pending);

  // The largest piece one write may carry, in whole sectors.
  const size_t max_piece = INT_MAX / sector_size_ * sector_size_;
  size_t remaining = padded;
  while (remaining > 0) {
    const size_t piece = std::min(remaining, max_piece);
    const std::optional<size_t> written = file_.WriteSpan(
        file_position_,
        std::span<const uint8_t>(buffer_ + write_start_, piece));
    // A short write also counts as failure; GetLastError may then be 0, as the header says.
    if (!written || *written != piece) {
      const win32::DWORD error = win32::GetLastError();
      PLOG(ERROR) << "Write failed";
      RecordError("Write", error);
      return error;
    }
    write_start_ += piece;
    file_position_ += static_cast<int64_t>(piece);
    remaining -= piece;
  }
  // The loop advanced write_start_ by the padded length; it returns to 0 before release.
  write_start_ = 0;
  ReleaseBuffer();
  // The zero fill is not part of the file.
  file_position_ -= static_cast<int64_t>(padded - pending);
  return std::nullopt;
}

std::optional<win32::DWORD>
UnbufferedFileWriter::Commit(std::optional<base::Time> last_modified) {
  // Crashes when the file is already closed, as after an earlier successful Commit.
  CHECK(file_.IsValid());
  if (std::optional<win32::DWORD> error = WriteBuffer()) return error;

  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  // Only a length that is not a whole number of sectors needs trimming: 5000 is cut to 5000, while
  // 8192 or 0 leave nothing past the data and skip the call.
  if (file_position_ % sector_size_ != 0) {
    win32::FILE_END_OF_FILE_INFO end_of_file = {};
    end_of_file.EndOfFile.QuadPart = file_position_;
    if (!win32::SetFileInformationByHandle(file_.GetPlatformFile(),
                                           win32::FileEndOfFileInfo,
                                           &end_of_file, sizeof(end_of_file))) {
      const win32::DWORD error = win32::GetLastError();
      PLOG(ERROR) << "SetFileInformationByHandle failed";
      RecordError("SetInfo", error);
      return error;
    }
  }
  // Cleared only once the data is written and the length set, so any failure above leaves the mark
  // and the file goes away when the writer is destroyed.
  if (!file_.DeleteOnClose(false)) {
    const win32::DWORD error = win32::GetLastError();
    PLOG(ERROR) << "DeleteOnClose failed";
    RecordError("ClearDelete", error);
    return error;
  }
  if (last_modified) {
    const win32::FILETIME write_time = last_modified->ToFileTime();
    // Its result is not checked, so this step cannot fail the commit; it goes through the handle
    // before it is closed.
    win32::SetFileTime(file_.GetPlatformFile(), nullptr, nullptr, &write_time);
  }
  file_.Close();
  return std::nullopt;
}

}  // namespace installer
