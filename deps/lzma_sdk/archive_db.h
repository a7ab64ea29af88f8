// The database of a 7z archive: its packed streams, folders (coder chains
// with their bonds), sub-streams and files, read from the archive's header.
// Every count and offset in the header is outside input: the reader checks
// each against the bytes that hold it and the archive's length.
#ifndef DEPS_LZMA_SDK_ARCHIVE_DB_H_
#define DEPS_LZMA_SDK_ARCHIVE_DB_H_

#include <cstddef>
#include <cstdint>

#include "deps/lzma_sdk/allocator.h"
#include "deps/lzma_sdk/array.h"
#include "deps/lzma_sdk/result.h"
#include "deps/lzma_sdk/streams.h"
#include "deps/lzma_sdk/streams_info.h"

namespace lzma_sdk {

// The signature header before the first packed stream.
inline constexpr uint64_t kSignatureHeaderSize = 32;

struct FileEntry {
  uint64_t mtime;
  uint32_t crc;
  uint32_t attributes;
  uint32_t folder;
  // The name: a range of ArchiveDb's name units, without the terminator.
  uint32_t name_offset;
  uint32_t name_length;
  bool has_stream;
  bool is_directory;
  bool crc_defined;
  bool mtime_defined;
  bool attributes_defined;
};

class ArchiveDb {
 public:
  // The database's arrays come from |allocator|.
  explicit ArchiveDb(Allocator& allocator);
  ArchiveDb(const ArchiveDb&) = delete;
  ArchiveDb& operator=(const ArchiveDb&) = delete;
  ~ArchiveDb();

  // Reads the archive's database through |stream|. Buffers needed only
  // while opening (the header, a packed header and its decoder) come from
  // |scratch|. On failure the database is left empty.
  Result Open(LookAheadStream* stream, Allocator& scratch);
  void Reset();

  uint32_t file_count() const { return static_cast<uint32_t>(files_.size()); }
  const FileEntry& file(uint32_t index) const { return files_[index]; }
  // Copies the file's UTF-16 name and a terminating 0 to |name| when it is
  // not null; returns the count of units with the terminator.
  size_t GetFileName(uint32_t index, char16_t* name) const;
  // The offset of the file's data in the concatenated data of all folders;
  // |index| may be file_count(), which gives the end of the last file.
  uint64_t unpack_position(uint32_t index) const {
    return unpack_positions_[index];
  }

  const StreamsInfo& streams() const { return streams_; }
  uint32_t folder_count() const {
    return static_cast<uint32_t>(streams_.folders.size());
  }

 private:
  Result ReadDatabase(LookAheadStream* stream, Allocator& scratch);
  Result ReadHeader(const uint8_t* data, size_t size, Allocator& scratch);

  Allocator& allocator_;
  StreamsInfo streams_;
  Array<FileEntry> files_;
  Array<uint64_t> unpack_positions_;
  Array<char16_t> names_;
};

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_ARCHIVE_DB_H_
