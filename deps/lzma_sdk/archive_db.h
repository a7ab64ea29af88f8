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

namespace lzma_sdk {

inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;
// The signature header before the first packed stream.
inline constexpr uint64_t kSignatureHeaderSize = 32;

// Method ids as the archive stores them, big-endian bytes read as a number.
inline constexpr uint64_t kMethodCopy = 0x00;
inline constexpr uint64_t kMethodDelta = 0x03;
inline constexpr uint64_t kMethodX86 = 0x04;
inline constexpr uint64_t kMethodPpc = 0x05;
inline constexpr uint64_t kMethodIa64 = 0x06;
inline constexpr uint64_t kMethodArm = 0x07;
inline constexpr uint64_t kMethodArmThumb = 0x08;
inline constexpr uint64_t kMethodSparc = 0x09;
inline constexpr uint64_t kMethodArm64 = 0x0A;
inline constexpr uint64_t kMethodLzma2 = 0x21;
inline constexpr uint64_t kMethodLzma = 0x030101;
inline constexpr uint64_t kMethodBcjX86 = 0x03030103;
inline constexpr uint64_t kMethodBcj2 = 0x0303011B;
inline constexpr uint64_t kMethodBranchPpc = 0x03030205;
inline constexpr uint64_t kMethodBranchIa64 = 0x03030401;
inline constexpr uint64_t kMethodBranchArm = 0x03030501;
inline constexpr uint64_t kMethodBranchArmThumb = 0x03030701;
inline constexpr uint64_t kMethodBranchSparc = 0x03030805;

struct Coder {
  uint64_t method_id;
  uint32_t num_in_streams;
  uint32_t num_out_streams;
  // The coder's properties: a range of StreamsInfo::properties.
  uint32_t properties_offset;
  uint32_t properties_size;
};

// Joins an input of one coder to the output of another, both numbered
// across the folder's coders.
struct BindPair {
  uint32_t in_index;
  uint32_t out_index;
};

struct Folder {
  uint32_t first_coder;
  uint32_t num_coders;
  uint32_t first_bind_pair;
  uint32_t num_bind_pairs;
  // The inputs fed by packed streams: a range of
  // StreamsInfo::packed_in_streams, in the order of the packed streams.
  uint32_t first_packed_in_stream;
  uint32_t num_packed_streams;
  // The folder's first packed stream among StreamsInfo::pack_sizes.
  uint32_t first_pack_stream;
  // The unpacked size of each coder output: a range of
  // StreamsInfo::unpack_sizes with one entry per output.
  uint32_t first_unpack_size;
  uint32_t num_in_streams;
  uint32_t num_out_streams;
  // The output no bind pair consumes: the folder's data.
  uint32_t main_out_stream;
  uint32_t crc;
  bool crc_defined;
  uint32_t num_substreams;
  // The first sub-stream among StreamsInfo::substream_sizes.
  uint32_t first_substream;
  // The first file whose data is in this folder, or kNoIndex.
  uint32_t first_file;
};

// The streams part of a header: where the packed streams are and how each
// folder decodes them.
struct StreamsInfo {
  StreamsInfo() = default;
  StreamsInfo(const StreamsInfo&) = delete;
  StreamsInfo& operator=(const StreamsInfo&) = delete;

  void Reset();
  uint64_t FolderUnpackSize(uint32_t folder) const {
    const Folder& f = folders[folder];
    return unpack_sizes[f.first_unpack_size + f.main_out_stream];
  }

  // The absolute offset in the archive of each packed stream, and its size.
  Array<uint64_t> pack_offsets;
  Array<uint64_t> pack_sizes;
  Array<Folder> folders;
  Array<Coder> coders;
  Array<BindPair> bind_pairs;
  Array<uint32_t> packed_in_streams;
  Array<uint64_t> unpack_sizes;
  Array<uint8_t> properties;
  Array<uint64_t> substream_sizes;
  Array<uint32_t> substream_crcs;
  Array<uint8_t> substream_crc_defined;
};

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
