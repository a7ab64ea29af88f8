// Keeps the process's histograms in persistent memory and saves them as one
// ".pma" file when it is destroyed: the constructor installs the
// process-wide histogram allocator over 1 MiB of private memory, so every
// histogram recorded afterwards lives there, and the destructor writes the
// used part of that memory into `<base dir>\<name>\<pid>_<time>.pma`.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/files/file_path.h"

namespace base {

class PersistentHistogramStorage {
 public:
  enum class StorageDirManagement : int32_t {
    // Create the storage directory when writing.
    kCreate = 0,
    // Write only into a storage directory that exists already.
    kUseExisting = 1,
  };

  static constexpr size_t kSegmentSize = 1 << 20;  // 1 MiB
  static constexpr uint64_t kSegmentId = 0;

  // `allocator_name` is not empty. Must come before any histogram is
  // recorded: earlier ones stay on the heap and are not saved.
  PersistentHistogramStorage(std::string_view allocator_name,
                             StorageDirManagement storage_dir_management);
  PersistentHistogramStorage(const PersistentHistogramStorage&) = delete;
  PersistentHistogramStorage&
  operator=(const PersistentHistogramStorage&) = delete;
  // Records the usage sample and, unless disabled, writes the file.
  ~PersistentHistogramStorage();

  void SetStorageBaseDir(const FilePath& storage_base_dir);
  // The destructor then writes nothing.
  void Disable();

 private:
  FilePath storage_base_dir_;
  const StorageDirManagement storage_dir_management_;
  bool disabled_ = false;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
