// What a 7z archive says about its packed streams and how its folders
// decode them: the types that both the archive database, which reads them
// from the header, and the folder decoder, which follows them, work with.
#ifndef DEPS_LZMA_SDK_STREAMS_INFO_H_
#define DEPS_LZMA_SDK_STREAMS_INFO_H_

#include <cstdint>

#include "deps/lzma_sdk/array.h"

namespace lzma_sdk {

inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;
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

  void Reset() {
    pack_offsets.Reset();
    pack_sizes.Reset();
    folders.Reset();
    coders.Reset();
    bind_pairs.Reset();
    packed_in_streams.Reset();
    unpack_sizes.Reset();
    properties.Reset();
    substream_sizes.Reset();
    substream_crcs.Reset();
    substream_crc_defined.Reset();
  }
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

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_STREAMS_INFO_H_
