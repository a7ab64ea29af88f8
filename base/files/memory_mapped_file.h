// Maps a whole file, or a region of it, into memory. The mapping owns the
// file: it lives, and stays open, until the object is destroyed. Readers of
// large files (archives) and the metrics store, which grows its file by
// mapping it larger, go through here.
#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/files/file.h"
#include "base/win/scoped_handle.h"

namespace base {

class MemoryMappedFile {
 public:
  enum Access : int32_t {
    // Read only; the file is not changed.
    ACCESS_READ_ONLY = 0,
    // Writes reach the file.
    ACCESS_READ_WRITE = 1,
    // Writes stay in this process's copy of the pages.
    ACCESS_READ_WRITE_COPY = 2,
    // As read-write, but the file first grows to the end of the region.
    ACCESS_READ_WRITE_EXTEND = 3,
    // The file is a program image, mapped as its sections say, without
    // execute rights; any region given is ignored.
    ACCESS_READ_CODE_IMAGE = 4,
  };

  // A byte range of the file; {0, 0} is the whole file.
  struct Region {
    static const Region kWholeFile;

    friend bool operator==(const Region&, const Region&) = default;

    int64_t offset;
    uint64_t size;
  };

  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // Maps the whole of |file|. False when this object already maps a file
  // or the mapping fails. |file| is consumed either way.
  bool Initialize(File file, Access access = ACCESS_READ_ONLY);

  // Maps |region| of |file|. A region may start anywhere: the view starts
  // at the allocation granularity below it. Also false for a negative
  // offset, an empty region other than the whole file, and, for
  // ACCESS_READ_WRITE_EXTEND, a region whose end overflows.
  bool Initialize(File file, const Region& region,
                  Access access = ACCESS_READ_ONLY);

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t length() const { return static_cast<size_t>(length_); }
  std::span<const uint8_t> bytes() const { return {data_, length()}; }
  std::span<uint8_t> mutable_bytes() { return {data_, length()}; }

  bool IsValid() const { return length_ != 0; }

 private:
  // Both are run inside a blocking scope by the caller's Initialize.
  bool MapFileRegionToMemory(const Region& region, Access access);
  bool MapImageToMemory();

  // Unmaps the view and closes the section and the file.
  void CloseHandles();

  File file_;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  win::ScopedHandle file_mapping_;
};

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
