/*
 * Places this process's histograms in one segment of memory and saves the used part of it as a
 * file when the object is destroyed. The constructor gets zeroed memory, installs the process-wide
 * histogram allocator over it and creates that allocator's usage histogram. The destructor records
 * usage and then, unless Disable() was called, writes `<base dir>/<segment
 * name>/<pid>_<time>.pma`. SetStorageBaseDir() must be called before destruction, or the write is
 * skipped and an error is logged.
 */
#include "base/metrics/persistent_histogram_storage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/process/memory.h"
#include "base/time/time.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {

namespace {

// File and position handed to logging::LogMessage for each of the destructor's four error
// messages.
constexpr char kSourceFile[] =
    "../../base/metrics/persistent_histogram_storage.cc";
constexpr int kNoBaseDirLine = 107;
constexpr int kCannotCreateLine = 119;
constexpr int kDoesNotExistLine = 131;
constexpr int kWriteFailedLine = 153;

}  // namespace

PersistentHistogramStorage::PersistentHistogramStorage(
    std::string_view allocator_name,
    StorageDirManagement storage_dir_management)
    : storage_dir_management_(storage_dir_management) {
  // Committed pages from VirtualAlloc come back zeroed; the memset below gives the heap fallback
  // the same zeroed start.
  void* memory = win32::VirtualAlloc(nullptr, kSegmentSize,
                                     win32::MEM_RESERVE | win32::MEM_COMMIT,
                                     win32::PAGE_READWRITE);
  if (!memory) {
    // If the heap also fails, this object installs no allocator, so nothing recorded later is
    // persisted through it.
    if (!TryMalloc(kSegmentSize, &memory)) return;  // no persistence
    std::memset(memory, 0, kSegmentSize);
  }
  // The memory is never released: the allocator lives until the process
  // ends.
  CreateProcessHistogramAllocatorInMemory(memory, kSegmentSize, 0, kSegmentId,
                                          allocator_name);
  // The usage histogram lives in the new segment itself; the tests look it up as
  // UMA.PersistentAllocator.<name>.UsedPct.
  GetProcessHistogramAllocator()->CreateUsageHistogram(allocator_name);
}

PersistentHistogramStorage::~PersistentHistogramStorage() {
  ProcessHistogramAllocator* allocator = GetProcessHistogramAllocator();
  if (!allocator) return;
  // The usage sample is taken before the disabled and directory checks, so it is recorded even
  // when no file is written.
  allocator->RecordUsage();
  if (disabled_) return;

  const PersistentMemoryAllocator& memory = *allocator->memory_allocator();
  // The segment name is the allocator_name given to the constructor, and it becomes the storage
  // subdirectory, e.g. "SetupMetrics" under the base directory.
  const std::string name(memory.SegmentName());
  if (storage_base_dir_.empty()) {
    logging::LogMessage(kSourceFile, kNoBaseDirLine, logging::LOGGING_ERROR)
            .stream()
        << "Could not write \"" << name
        << "\" persistent histograms to file as the storage base directory "
           "is not properly set.";
    return;
  }

  const FilePath storage_dir = storage_base_dir_.AppendASCII(name);
  // kCreate makes the directory if needed, while kUseExisting refuses to write unless it already
  // exists; either failure logs and returns without a file.
  switch (storage_dir_management_) {
  case StorageDirManagement::kCreate:
    if (!CreateDirectory(storage_dir)) {
      logging::LogMessage(kSourceFile, kCannotCreateLine,
                          logging::LOGGING_ERROR)
              .stream()
          << "Could not write \"" << name
          << "\" persistent histograms to file as the storage directory "
             "cannot be created.";
      return;
    }
    break;
  case StorageDirManagement::kUseExisting:
    if (!DirectoryExists(storage_dir)) {
      logging::LogMessage(kSourceFile, kDoesNotExistLine,
                          logging::LOGGING_ERROR)
              .stream()
          << "Could not write \"" << name
          << "\" persistent histograms to file as the storage directory "
             "does not exist.";
      return;
    }
    break;
  }

  // The worst case is 20 characters for the pid, 1 for '_', 20 for the time value and 1 for the
  // terminator, 42 in all, so 64 bytes cannot truncate; e.g. pid 4242 gives "4242_<time>" before
  // ".pma" is added.
  char file_name[64];
  snprintf(file_name, sizeof(file_name), "%ld_%lld",
           static_cast<long>(win32::GetCurrentProcessId()),
           static_cast<long long>(Time::Now().ToInternalValue()));
  const FilePath file_path =
      storage_dir.AppendASCII(file_name).AddExtension(u".pma");
  // A copy, so that histograms the write itself records cannot change the
  // bytes while they are written.
  const std::string contents(static_cast<const char*>(memory.data()),
                             memory.UsedBytes());
  if (!ImportantFileWriter::WriteFileAtomically(file_path, contents)) {
    logging::LogMessage(kSourceFile, kWriteFailedLine, logging::LOGGING_ERROR)
            .stream()
        << "Persistent histograms fail to write to file: "
        << file_path.AsUTF8Unsafe();
  }
}

void PersistentHistogramStorage::SetStorageBaseDir(
    const FilePath& storage_base_dir) {
  // Read only by the destructor, so it may be set at any time before then; if it is left empty, no
  // file is written.
  storage_base_dir_ = storage_base_dir;
}

void PersistentHistogramStorage::Disable() { disabled_ = true; }

}  // namespace base
