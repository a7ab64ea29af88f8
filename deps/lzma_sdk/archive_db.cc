/*
 * Reads an archive's database into ArchiveDb. The signature header at offset 0 points, with a CRC,
 * to a header block later in the stream. ReadDatabase loads that block and, while it is marked as
 * packed, unpacks it through DecodeFolder, up to four times. ByteReader bounds every read of the
 * block, and HeaderParser turns its property ids into a StreamsInfo of pack streams, folders and
 * sub-streams; their items sit in shared pools that each folder indexes through its first_*
 * fields. ReadHeader then reads the file properties and hands the sub-streams, in order, to the
 * files with data. Temporaries come from the scratch allocator, kept data from the database's own,
 * and a failed Open leaves the database reset.
 */
#include "deps/lzma_sdk/archive_db.h"

#include <cstring>
#include <limits>

#include "deps/lzma_sdk/crc32.h"
#include "deps/lzma_sdk/folder_decoder.h"

namespace lzma_sdk {
namespace {

// Property ids of the header.
enum : uint64_t {
  kIdEnd = 0x00,
  kIdHeader = 0x01,
  kIdArchiveProperties = 0x02,
  kIdAdditionalStreamsInfo = 0x03,
  kIdMainStreamsInfo = 0x04,
  kIdFilesInfo = 0x05,
  kIdPackInfo = 0x06,
  kIdUnpackInfo = 0x07,
  kIdSubStreamsInfo = 0x08,
  kIdSize = 0x09,
  kIdCrc = 0x0A,
  kIdFolder = 0x0B,
  kIdCodersUnpackSize = 0x0C,
  kIdNumUnpackStream = 0x0D,
  kIdEmptyStream = 0x0E,
  kIdEmptyFile = 0x0F,
  kIdAnti = 0x10,
  kIdName = 0x11,
  kIdCreationTime = 0x12,
  kIdLastAccessTime = 0x13,
  kIdLastWriteTime = 0x14,
  kIdWinAttributes = 0x15,
  kIdEncodedHeader = 0x17,
};

// ReadDatabase compares this with the stream's first six bytes; the byte after it must be 0.
constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// Limits that keep a damaged header from asking for absurd work. A real
// folder has a handful of coders; a packed header of more than 256 MiB
// would describe tens of millions of files.
constexpr uint32_t kMaxCoders = 64;
// Also keeps every stream index below 64, so ReadFolder can mark bound streams in one uint64_t bit
// mask.
constexpr uint32_t kMaxCoderStreams = 64;
// 256 << 20 is 268435456 bytes; it also caps each stream inside a packed header's coders.
constexpr uint64_t kMaxHeaderSize = 256u << 20;
// A packed header may itself be packed, but not without end.
constexpr int kMaxHeaderLevels = 4;
// Counts are kept in 32 bits.
constexpr uint64_t kMaxCount = 0x7FFFFFFF;

// Little-endian; p[3] is widened before the shift by 24 so the result cannot overflow a signed
// int.
uint32_t GetUInt32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t GetUInt64(const uint8_t* p) {
  return GetUInt32(p) | (static_cast<uint64_t>(GetUInt32(p + 4)) << 32);
}

// Reads the header's fields with every read checked against the end.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - position_; }
  const uint8_t* current() const { return data_ + position_; }

  bool ReadByte(uint8_t* value) {
    if (position_ >= size_) return false;
    *value = data_[position_++];
    return true;
  }

  // The format's variable-length number: the count of leading one bits of
  // the first byte is the count of little-endian bytes that follow; the
  // first byte's remaining bits are the value's highest ones.
  bool ReadNumber(uint64_t* value) {
    uint8_t first;
    if (!ReadByte(&first)) return false;
    uint64_t result = 0;
    uint8_t mask = 0x80;
    // Example: a first byte of 0x81 followed by 0x02. Bit 7 is set, so 0x02 becomes the low byte.
    // Bit 6 is clear, so the first byte's low six bits (0x01) go above it, giving 0x102. A first
    // byte of 0xFF takes all eight following bytes and keeps none of its own bits.
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        // mask - 1 keeps the first byte's bits below the first clear one.
        uint64_t high = first & (mask - 1u);
        *value = result | (high << (8 * i));
        return true;
      }
      uint8_t next;
      if (!ReadByte(&next)) return false;
      result |= static_cast<uint64_t>(next) << (8 * i);
      mask >>= 1;
    }
    *value = result;
    return true;
  }

  // A number that must not exceed |limit|.
  bool ReadCount(uint32_t* value, uint64_t limit) {
    uint64_t number;
    if (!ReadNumber(&number) || number > limit) return false;
    *value = static_cast<uint32_t>(number);
    return true;
  }

  // A count whose items are still to be read: |limit| is given the bytes
  // left after the count's own bytes, so the count can never promise data
  // that its own encoding used up.
  template <typename Limit>
  bool ReadCountOfRest(uint32_t* value, Limit limit) {
    uint64_t number;
    if (!ReadNumber(&number)) return false;
    // Example: with 10 bytes left after the count and the limit left / 2, the count may be at most
    // 5.
    const uint64_t bound = limit(uint64_t{remaining()});
    // The second test keeps the cast below lossless even when the limit, such as left * 8, exceeds
    // 32 bits.
    if (number > bound || number > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(number);
    return true;
  }

  bool ReadUInt32(uint32_t* value) {
    if (remaining() < 4) return false;
    *value = GetUInt32(current());
    position_ += 4;
    return true;
  }

  bool ReadUInt64(uint64_t* value) {
    if (remaining() < 8) return false;
    *value = GetUInt64(current());
    position_ += 8;
    return true;
  }

  // Fails without moving when fewer than count bytes remain, so a size read from the header cannot
  // move the position past the end.
  bool Skip(uint64_t count) {
    if (count > remaining()) return false;
    position_ += static_cast<size_t>(count);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// The header parser. Failures of structure are kErrorArchive, a missing
// method or feature is kErrorUnsupported, memory is kErrorMemory.
class HeaderParser {
 public:
  // Holds references only: reader and allocator must outlive the parser, and every array it fills
  // is allocated from allocator.
  HeaderParser(ByteReader& reader, Allocator& allocator)
      : reader_(reader), allocator_(allocator) {}

  // A bit vector of |count| bits, most significant bit first.
  Result ReadBits(uint32_t count, Array<uint8_t>* bits) {
    if (!bits->Allocate(allocator_, count)) return kErrorMemory;
    // Checking all needed bytes in advance lets the loop ignore ReadByte's result; 10 bits, for
    // example, need 2 bytes.
    if ((count + 7u) / 8u > reader_.remaining()) return kErrorArchive;
    uint8_t byte = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // A new byte is read at bits 0, 8, 16 and so on; bit i of the vector is bit 7 - i % 8 of
      // that byte, so bit 0 is the byte's top bit.
      if (i % 8 == 0) reader_.ReadByte(&byte);
      (*bits)[i] = (byte >> (7 - i % 8)) & 1;
    }
    return kOk;
  }

  // A defined-vector: one byte that says all are defined, or a bit vector.
  Result ReadDefined(uint32_t count, Array<uint8_t>* defined) {
    uint8_t all;
    if (!reader_.ReadByte(&all)) return kErrorArchive;
    // A zero byte means a bit vector follows; any other value marks all count items defined.
    if (all == 0) return ReadBits(count, defined);
    if (!defined->Allocate(allocator_, count)) return kErrorMemory;
    // An empty array has no memory at all.
    if (count) std::memset(defined->data(), 1, count);
    return kOk;
  }

  // Each defined item has a 4-byte little-endian CRC, in item order; undefined items take no
  // bytes, and their slots in crcs are not written.
  Result ReadDigests(uint32_t count, Array<uint8_t>* defined,
                     Array<uint32_t>* crcs) {
    Result r = ReadDefined(count, defined);
    if (r != kOk) return r;
    if (!crcs->Allocate(allocator_, count)) return kErrorMemory;
    for (uint32_t i = 0; i < count; ++i) {
      if ((*defined)[i] && !reader_.ReadUInt32(&(*crcs)[i]))
        return kErrorArchive;
    }
    return kOk;
  }

  Result ReadId(uint64_t* id) {
    return reader_.ReadNumber(id) ? kOk : kErrorArchive;
  }

  // Reads the pack position, the stream count (bounded by the bytes left), optional sizes,
  // optional CRCs and the end id. Sizes must be present whenever the count is not zero.
  Result ReadPackInfo(StreamsInfo* info) {
    uint64_t pack_position;
    uint32_t count;
    if (!reader_.ReadNumber(&pack_position) ||
        !reader_.ReadCountOfRest(&count, [](uint64_t left) { return left; })) {
      return kErrorArchive;
    }
    if (!info->pack_sizes.Allocate(allocator_, count) ||
        !info->pack_offsets.Allocate(allocator_, count)) {
      return kErrorMemory;
    }
    uint64_t id;
    if (ReadId(&id) != kOk) return kErrorArchive;
    if (id != kIdSize) {
      if (count != 0) return kErrorArchive;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        if (!reader_.ReadNumber(&info->pack_sizes[i])) return kErrorArchive;
      }
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    if (id == kIdCrc) {
      Array<uint8_t> defined;
      Array<uint32_t> crcs;
      // These CRCs are parsed only to move past them; the local arrays are dropped at the end of
      // the block.
      Result r = ReadDigests(count, &defined, &crcs);
      if (r != kOk) return r;
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    if (id != kIdEnd) return kErrorArchive;
    // Packed streams follow each other from the signature header on.
    uint64_t offset;
    // Example: pack_position 0 and sizes 100 and 50 give offsets kSignatureHeaderSize and
    // kSignatureHeaderSize + 100.
    if (__builtin_add_overflow(kSignatureHeaderSize, pack_position, &offset))
      return kErrorArchive;
    for (uint32_t i = 0; i < count; ++i) {
      info->pack_offsets[i] = offset;
      // Keeps every stream's end, and so every offset, within int64_t's range.
      if (__builtin_add_overflow(offset, info->pack_sizes[i], &offset) ||
          offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return kErrorArchive;
      }
    }
    return kOk;
  }

  // Appends the folder's coders, properties, bind pairs and packed-input indexes to the shared
  // pools in info, and records in folder where each of its slices begins and how long it is.
  Result ReadFolder(StreamsInfo* info, Folder* folder) {
    uint32_t num_coders;
    if (!reader_.ReadCountOfRest(&num_coders,
                                  [](uint64_t left) { return left; }) ||
        num_coders == 0) {
      return kErrorArchive;
    }
    if (num_coders > kMaxCoders) return kErrorUnsupported;
    folder->first_coder = static_cast<uint32_t>(info->coders.size());
    folder->num_coders = num_coders;
    uint32_t num_in = 0;
    uint32_t num_out = 0;
    for (uint32_t i = 0; i < num_coders; ++i) {
      uint8_t flags;
      if (!reader_.ReadByte(&flags)) return kErrorArchive;
      // Bit 7 announces alternative methods and bit 6 is reserved: neither
      // appears in archives this reader accepts.
      if (flags & 0xC0) return kErrorUnsupported;
      // The low four bits give the method id's length in bytes; the id is built big-endian, so
      // bytes 0x12 0x34 give 0x1234.
      uint32_t id_size = flags & 0x0F;
      if (id_size > 8) return kErrorUnsupported;
      if (reader_.remaining() < id_size) return kErrorArchive;
      Coder coder = {};
      for (uint32_t b = 0; b < id_size; ++b) {
        uint8_t byte = 0;
        reader_.ReadByte(&byte);  // Cannot fail: the length is checked above.
        coder.method_id = (coder.method_id << 8) | byte;
      }
      // With bit 4 set, the coder states its own input and output counts; otherwise it has one of
      // each.
      if (flags & 0x10) {
        if (!reader_.ReadCount(&coder.num_in_streams, kMaxCoderStreams) ||
            !reader_.ReadCount(&coder.num_out_streams, kMaxCoderStreams)) {
          return kErrorUnsupported;
        }
      } else {
        coder.num_in_streams = 1;
        coder.num_out_streams = 1;
      }
      // With bit 5 set, properties follow. Their bytes are appended to info->properties, and the
      // coder records its offset and size there.
      if (flags & 0x20) {
        uint32_t size;
        if (!reader_.ReadCountOfRest(&size, [](uint64_t left) { return left; }))
          return kErrorArchive;
        coder.properties_offset =
            static_cast<uint32_t>(info->properties.size());
        coder.properties_size = size;
        // p is taken before Skip, and Skip succeeds only when size bytes remain, so p[b] stays
        // inside the data.
        const uint8_t* p = reader_.current();
        if (!reader_.Skip(size)) return kErrorArchive;
        for (uint32_t b = 0; b < size; ++b) {
          if (!info->properties.Push(allocator_, p[b])) return kErrorMemory;
        }
      }
      num_in += coder.num_in_streams;
      num_out += coder.num_out_streams;
      // The running totals must stay within kMaxCoderStreams for the whole folder, which keeps the
      // bit masks below valid.
      if (num_in > kMaxCoderStreams || num_out > kMaxCoderStreams)
        return kErrorUnsupported;
      if (!info->coders.Push(allocator_, coder)) return kErrorMemory;
    }
    // A folder with no outputs would have nothing to decode.
    if (num_out == 0) return kErrorArchive;
    folder->num_in_streams = num_in;
    folder->num_out_streams = num_out;

    // Every output but one feeds exactly one input.
    uint32_t num_bind_pairs = num_out - 1;
    // Each bind pair joins one output to one input, so the num_out - 1 pairs need at least as many
    // inputs.
    if (num_bind_pairs > num_in) return kErrorArchive;
    uint64_t in_bound = 0;
    uint64_t out_bound = 0;
    folder->first_bind_pair = static_cast<uint32_t>(info->bind_pairs.size());
    folder->num_bind_pairs = num_bind_pairs;
    for (uint32_t i = 0; i < num_bind_pairs; ++i) {
      BindPair pair;
      if (!reader_.ReadCount(&pair.in_index, num_in - 1) ||
          !reader_.ReadCount(&pair.out_index, num_out - 1)) {
        return kErrorArchive;
      }
      // Each input and each output may be bound at most once; the indexes are below 64, so these
      // shifts are defined.
      uint64_t in_bit = uint64_t{1} << pair.in_index;
      uint64_t out_bit = uint64_t{1} << pair.out_index;
      if ((in_bound & in_bit) || (out_bound & out_bit)) return kErrorArchive;
      in_bound |= in_bit;
      out_bound |= out_bit;
      if (!info->bind_pairs.Push(allocator_, pair)) return kErrorMemory;
    }
    for (uint32_t i = 0; i < num_out; ++i) {
      // Since num_out - 1 distinct outputs are bound, exactly one is left unbound, and it becomes
      // main_out_stream.
      if (!(out_bound & (uint64_t{1} << i))) folder->main_out_stream = i;
    }

    // The other inputs read packed streams.
    uint32_t num_packed = num_in - num_bind_pairs;
    // Inputs that no pair feeds read packed streams, and at least one is needed. Example: two
    // coders with one input and one output each give 2 inputs, 1 bind pair and 1 packed stream.
    if (num_packed == 0) return kErrorArchive;
    folder->first_packed_in_stream =
        static_cast<uint32_t>(info->packed_in_streams.size());
    folder->num_packed_streams = num_packed;
    // With one packed stream, its index is implied: the lowest unbound input. With more, each
    // index is stated and may be neither bound nor repeated.
    if (num_packed == 1) {
      for (uint32_t i = 0; i < num_in; ++i) {
        if (!(in_bound & (uint64_t{1} << i))) {
          if (!info->packed_in_streams.Push(allocator_, i)) return kErrorMemory;
          break;
        }
      }
    } else {
      for (uint32_t i = 0; i < num_packed; ++i) {
        uint32_t index;
        if (!reader_.ReadCount(&index, num_in - 1)) return kErrorArchive;
        uint64_t bit = uint64_t{1} << index;
        if (in_bound & bit) return kErrorArchive;
        in_bound |= bit;
        if (!info->packed_in_streams.Push(allocator_, index))
          return kErrorMemory;
      }
    }
    return kOk;
  }

  // Reads the folders, assigning each its run of pack streams in order, then one unpack size per
  // output stream of every folder, then optional folder CRCs.
  Result ReadUnpackInfo(StreamsInfo* info) {
    uint64_t id;
    if (ReadId(&id) != kOk || id != kIdFolder) return kErrorArchive;
    uint32_t num_folders;
    // Each folder takes at least two bytes.
    if (!reader_.ReadCountOfRest(&num_folders,
                                 [](uint64_t left) { return left / 2; }))
      return kErrorArchive;
    uint8_t external;
    if (!reader_.ReadByte(&external)) return kErrorArchive;
    if (external != 0) return kErrorUnsupported;
    if (!info->folders.Allocate(allocator_, num_folders)) return kErrorMemory;
    uint32_t pack_stream = 0;
    uint32_t num_unpack_sizes = 0;
    for (uint32_t i = 0; i < num_folders; ++i) {
      Folder& folder = info->folders[i];
      Result r = ReadFolder(info, &folder);
      if (r != kOk) return r;
      folder.first_pack_stream = pack_stream;
      // Together the folders may use no more pack streams than ReadPackInfo described, so without
      // pack info any folder fails here. pack_stream never exceeds that size, so the subtraction
      // cannot wrap.
      if (folder.num_packed_streams > info->pack_sizes.size() - pack_stream)
        return kErrorArchive;
      pack_stream += folder.num_packed_streams;
      folder.first_unpack_size = num_unpack_sizes;
      // Unpack sizes are stored folder after folder, one per output stream, starting at
      // first_unpack_size.
      num_unpack_sizes += folder.num_out_streams;
      // Stays kNoIndex until ReadHeader gives the folder its first file.
      folder.first_file = kNoIndex;
    }
    // Each size takes at least one byte, so more sizes than bytes left is damage.
    if (ReadId(&id) != kOk || id != kIdCodersUnpackSize ||
        num_unpack_sizes > reader_.remaining()) {
      return kErrorArchive;
    }
    if (!info->unpack_sizes.Allocate(allocator_, num_unpack_sizes))
      return kErrorMemory;
    for (uint32_t i = 0; i < num_unpack_sizes; ++i) {
      if (!reader_.ReadNumber(&info->unpack_sizes[i])) return kErrorArchive;
    }
    if (ReadId(&id) != kOk) return kErrorArchive;
    if (id == kIdCrc) {
      Array<uint8_t> defined;
      Array<uint32_t> crcs;
      Result r = ReadDigests(num_folders, &defined, &crcs);
      if (r != kOk) return r;
      for (uint32_t i = 0; i < num_folders; ++i) {
        info->folders[i].crc_defined = defined[i] != 0;
        info->folders[i].crc = crcs[i];
      }
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    return id == kIdEnd ? kOk : kErrorArchive;
  }

  // Without a sub-streams description each folder holds one stream.
  Result SetDefaultSubStreams(StreamsInfo* info) {
    uint32_t count = static_cast<uint32_t>(info->folders.size());
    if (!info->substream_sizes.Allocate(allocator_, count) ||
        !info->substream_crcs.Allocate(allocator_, count) ||
        !info->substream_crc_defined.Allocate(allocator_, count)) {
      return kErrorMemory;
    }
    // Sub-stream i takes folder i's whole unpack size and its folder CRC, whether that CRC is
    // defined or not.
    for (uint32_t i = 0; i < count; ++i) {
      Folder& folder = info->folders[i];
      folder.num_substreams = 1;
      folder.first_substream = i;
      info->substream_sizes[i] = info->FolderUnpackSize(i);
      info->substream_crcs[i] = folder.crc;
      info->substream_crc_defined[i] = folder.crc_defined;
    }
    return kOk;
  }

  // Splits each folder's output into sub-streams: an optional count per folder (default 1), sizes
  // for all but each folder's last stream, then CRCs for the streams that no folder CRC covers.
  Result ReadSubStreamsInfo(StreamsInfo* info) {
    uint32_t num_folders = static_cast<uint32_t>(info->folders.size());
    for (uint32_t i = 0; i < num_folders; ++i)
      info->folders[i].num_substreams = 1;
    uint64_t id;
    if (ReadId(&id) != kOk) return kErrorArchive;
    uint64_t total = num_folders;
    if (id == kIdNumUnpackStream) {
      total = 0;
      for (uint32_t i = 0; i < num_folders; ++i) {
        uint32_t count;
        // A count may exceed the bytes left by one, because a folder's first stream needs no size
        // byte.
        if (!reader_.ReadCountOfRest(&count,
                                     [](uint64_t left) { return left + 1; }))
          return kErrorArchive;
        info->folders[i].num_substreams = count;
        total += count;
        // Keeps the total within 32 bits for the cast below.
        if (total > kMaxCount) return kErrorArchive;
      }
      // Every stream past a folder's first needs at least a byte of size.
      if (total > num_folders + uint64_t{reader_.remaining()})
        return kErrorArchive;
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    uint32_t num_streams = static_cast<uint32_t>(total);
    if (!info->substream_sizes.Allocate(allocator_, num_streams) ||
        !info->substream_crcs.Allocate(allocator_, num_streams) ||
        !info->substream_crc_defined.Allocate(allocator_, num_streams)) {
      return kErrorMemory;
    }
    bool has_sizes = id == kIdSize;
    uint32_t k = 0;
    for (uint32_t i = 0; i < num_folders; ++i) {
      Folder& folder = info->folders[i];
      folder.first_substream = k;
      // A folder with zero sub-streams adds no stream and no sizes; first_substream still marks
      // where it would start.
      if (folder.num_substreams == 0) continue;
      uint64_t folder_size = info->FolderUnpackSize(i);
      uint64_t sum = 0;
      // Sizes are required as soon as any folder splits into several streams.
      if (folder.num_substreams > 1 && !has_sizes) return kErrorArchive;
      // Example: a folder of 100 bytes split into 3 streams lists 30 and 50, and the last gets 100
      // - 80 = 20. A listed sum above 100 fails.
      for (uint32_t j = 1; j < folder.num_substreams; ++j) {
        uint64_t size;
        if (!reader_.ReadNumber(&size)) return kErrorArchive;
        info->substream_sizes[k++] = size;
        if (__builtin_add_overflow(sum, size, &sum) || sum > folder_size)
          return kErrorArchive;
      }
      info->substream_sizes[k++] = folder_size - sum;
    }
    // Another id follows the sizes only when the sizes section was present.
    if (has_sizes && ReadId(&id) != kOk) return kErrorArchive;

    // A folder of one stream with a folder CRC needs no second one.
    uint32_t num_unknown = 0;
    // Folders of one sub-stream with a folder CRC reuse it. All other sub-streams, num_unknown of
    // them, take their CRCs from the digest list below, in folder order.
    for (uint32_t i = 0; i < num_folders; ++i) {
      const Folder& folder = info->folders[i];
      if (folder.num_substreams == 1 && folder.crc_defined) {
        info->substream_crc_defined[folder.first_substream] = 1;
        info->substream_crcs[folder.first_substream] = folder.crc;
      } else {
        num_unknown += folder.num_substreams;
      }
    }
    // Any number of CRC sections may come before the end id; each one rewrites the same entries.
    while (id != kIdEnd) {
      if (id != kIdCrc) return kErrorArchive;
      Array<uint8_t> defined;
      Array<uint32_t> crcs;
      Result r = ReadDigests(num_unknown, &defined, &crcs);
      if (r != kOk) return r;
      uint32_t u = 0;
      for (uint32_t i = 0; i < num_folders; ++i) {
        const Folder& folder = info->folders[i];
        if (folder.num_substreams == 1 && folder.crc_defined) continue;
        for (uint32_t j = 0; j < folder.num_substreams; ++j, ++u) {
          info->substream_crc_defined[folder.first_substream + j] = defined[u];
          info->substream_crcs[folder.first_substream + j] = crcs[u];
        }
      }
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    return kOk;
  }

  // The pack, unpack and sub-streams sections are each optional but must come in this order;
  // without a sub-streams section, each folder gets one default stream.
  Result ReadStreamsInfo(StreamsInfo* info) {
    uint64_t id;
    if (ReadId(&id) != kOk) return kErrorArchive;
    if (id == kIdPackInfo) {
      Result r = ReadPackInfo(info);
      if (r != kOk) return r;
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    if (id == kIdUnpackInfo) {
      Result r = ReadUnpackInfo(info);
      if (r != kOk) return r;
      if (ReadId(&id) != kOk) return kErrorArchive;
    }
    if (id == kIdSubStreamsInfo) {
      Result r = ReadSubStreamsInfo(info);
      if (r != kOk) return r;
      if (ReadId(&id) != kOk) return kErrorArchive;
    } else {
      Result r = SetDefaultSubStreams(info);
      if (r != kOk) return r;
    }
    return id == kIdEnd ? kOk : kErrorArchive;
  }

 private:
  ByteReader& reader_;
  Allocator& allocator_;
};

// A defined-vector with its values, for the time and attribute properties.
template <typename T>
Result ReadDefinedValues(ByteReader& reader, Allocator& allocator,
                         uint32_t count, Array<uint8_t>* defined,
                         Array<T>* values) {
  // The parser shares reader, so its reads advance the same position as the value reads below.
  HeaderParser parser(reader, allocator);
  Result r = parser.ReadDefined(count, defined);
  if (r != kOk) return r;
  uint8_t external;
  if (!reader.ReadByte(&external)) return kErrorArchive;
  if (external != 0) return kErrorUnsupported;
  if (!values->Allocate(allocator, count)) return kErrorMemory;
  for (uint32_t i = 0; i < count; ++i) {
    if (!(*defined)[i]) continue;
    bool ok;
    // Eight-byte types are read as 64-bit values and others as 32-bit, both little-endian;
    // undefined items take no bytes.
    if constexpr (sizeof(T) == 8) {
      ok = reader.ReadUInt64(&(*values)[i]);
    } else {
      ok = reader.ReadUInt32(&(*values)[i]);
    }
    if (!ok) return kErrorArchive;
  }
  return kOk;
}

}  // namespace

// allocator_ backs everything the database keeps, so it must outlive the ArchiveDb.
ArchiveDb::ArchiveDb(Allocator& allocator) : allocator_(allocator) {}

ArchiveDb::~ArchiveDb() = default;

// Clears every array the database keeps.
void ArchiveDb::Reset() {
  streams_.Reset();
  files_.Reset();
  unpack_positions_.Reset();
  names_.Reset();
}

// Returns the name's length in UTF-16 units plus one for the terminator. With name null it only
// returns that count, so a caller can size a buffer of at least that many units before copying.
// index must be below the file count.
size_t ArchiveDb::GetFileName(uint32_t index, char16_t* name) const {
  const FileEntry& entry = files_[index];
  if (name) {
    if (entry.name_length) {
      std::memcpy(name, names_.data() + entry.name_offset,
                  entry.name_length * sizeof(char16_t));
    }
    name[entry.name_length] = 0;
  }
  return entry.name_length + 1u;
}

// Builds the CRC table before any checksum is computed; resetting on failure means a failed open
// leaves no partial file list behind.
Result ArchiveDb::Open(LookAheadStream* stream, Allocator& scratch) {
  Reset();
  CrcGenerateTable();
  Result r = ReadDatabase(stream, scratch);
  if (r != kOk) Reset();
  return r;
}

Result ArchiveDb::ReadDatabase(LookAheadStream* stream, Allocator& scratch) {
  uint8_t signature[kSignatureHeaderSize];
  Result r = stream->ReadAt(0, signature, sizeof(signature));
  // A stream too short for the signature header is not an archive.
  if (r == kErrorInputEof) return kErrorNoArchive;
  if (r != kOk) return r;
  if (std::memcmp(signature, kSignature, sizeof(kSignature)) != 0)
    return kErrorNoArchive;
  if (signature[6] != 0) return kErrorUnsupported;
  // Bytes 8 to 11 hold the CRC of the 20 bytes from 12 on. Those carry the header block's offset
  // (12 to 19), size (20 to 27) and CRC (28 to 31).
  if (GetUInt32(signature + 8) != Crc32(signature + 12, 20)) return kErrorCrc;

  uint64_t next_offset = GetUInt64(signature + 12);
  uint64_t next_size = GetUInt64(signature + 20);
  uint32_t next_crc = GetUInt32(signature + 28);
  // A zero size means there is no header block, and Open succeeds with an empty database.
  if (next_size == 0) return kOk;  // An archive without entries.

  uint64_t length;
  r = stream->GetLength(&length);
  if (r != kOk) return r;
  uint64_t header_offset;
  uint64_t header_end;
  // The block starts next_offset bytes after the signature header and must end within the stream;
  // an overflow counts as running past the end.
  if (__builtin_add_overflow(kSignatureHeaderSize, next_offset,
                             &header_offset) ||
      __builtin_add_overflow(header_offset, next_size, &header_end) ||
      header_end > length) {
    return kErrorInputEof;
  }
  // Checked after the bounds, so a block lying past the end reports kErrorInputEof first.
  if (next_size > kMaxHeaderSize) return kErrorUnsupported;

  size_t size = static_cast<size_t>(next_size);
  Array<uint8_t> buffer;
  // The block lives in scratch memory; ReadHeader copies what it keeps into arrays from
  // allocator_.
  if (!buffer.Allocate(scratch, size)) return kErrorMemory;
  r = stream->ReadAt(header_offset, buffer.data(), size);
  if (r != kOk) return r;
  if (Crc32(buffer.data(), size) != next_crc) return kErrorCrc;

  // Each round either parses a plain header, which ends the loop, or unpacks a packed one and goes
  // again. Level 4 must be plain, so at most four unpackings happen.
  for (int level = 0;; ++level) {
    ByteReader reader(buffer.data(), buffer.size());
    uint64_t id;
    if (!reader.ReadNumber(&id)) return kErrorArchive;
    if (id == kIdHeader)
      return ReadHeader(reader.current(), reader.remaining(), scratch);
    if (id != kIdEncodedHeader || level == kMaxHeaderLevels)
      return kErrorArchive;

    // The header is packed: its streams description says how.
    StreamsInfo packed;
    HeaderParser parser(reader, scratch);
    r = parser.ReadStreamsInfo(&packed);
    if (r != kOk) return r;
    // The packed header is the output of the first folder.
    if (packed.folders.size() == 0) return kErrorArchive;
    uint64_t unpack_size = packed.FolderUnpackSize(0);
    if (unpack_size == 0) return kErrorArchive;
    // No stream inside the header's coders may be larger than a header
    // can be, so that none of them asks for a dictionary beyond it.
    const Folder& folder = packed.folders[0];
    // Every output stream of that folder is bounded, not only its main one.
    for (uint32_t i = 0; i < folder.num_out_streams; ++i) {
      if (packed.unpack_sizes[folder.first_unpack_size + i] > kMaxHeaderSize)
        return kErrorUnsupported;
    }
    Array<uint8_t> unpacked;
    if (!unpacked.Allocate(scratch, static_cast<size_t>(unpack_size)))
      return kErrorMemory;
    // Decodes folder 0, whose packed data lies in the stream at the offsets ReadPackInfo computed.
    r = DecodeFolder(packed, 0, stream, unpacked.data(), unpacked.size(),
                     scratch);
    if (r != kOk) return r;
    // buffer now holds the unpacked header, which the next round parses.
    buffer.Swap(unpacked);
  }
}

// Kept data (streams_, files_, names_, unpack_positions_) comes from allocator_, while the
// per-property vectors come from scratch and last only for this call.
Result ArchiveDb::ReadHeader(const uint8_t* data, size_t size,
                             Allocator& scratch) {
  ByteReader reader(data, size);
  HeaderParser parser(reader, allocator_);
  uint64_t id;
  if (parser.ReadId(&id) != kOk) return kErrorArchive;
  // Archive properties are skipped as type and size pairs until a type of 0.
  if (id == kIdArchiveProperties) {
    for (;;) {
      uint64_t type;
      uint64_t property_size;
      if (!reader.ReadNumber(&type)) return kErrorArchive;
      if (type == 0) break;
      if (!reader.ReadNumber(&property_size) || !reader.Skip(property_size))
        return kErrorArchive;
    }
    if (parser.ReadId(&id) != kOk) return kErrorArchive;
  }
  if (id == kIdAdditionalStreamsInfo) return kErrorUnsupported;
  if (id == kIdMainStreamsInfo) {
    Result r = parser.ReadStreamsInfo(&streams_);
    if (r != kOk) return r;
    if (parser.ReadId(&id) != kOk) return kErrorArchive;
  }

  uint32_t num_files = 0;
  Array<uint8_t> empty_stream;
  Array<uint8_t> empty_file;
  Array<uint8_t> mtime_defined;
  Array<uint64_t> mtimes;
  Array<uint8_t> attributes_defined;
  Array<uint32_t> attributes;
  uint32_t num_empty = 0;
  bool has_names = false;
  if (id == kIdFilesInfo) {
    // A file without data needs at least one bit that says so; the others
    // each take a stream.
    const uint64_t with_data = streams_.substream_sizes.size();
    // Example: with 10 bytes left and 3 sub-streams, there can be at most 10 * 8 + 3 = 83 files;
    // the limit is capped at kMaxCount.
    if (!reader.ReadCountOfRest(&num_files, [with_data](uint64_t left) {
          const uint64_t limit = left * 8 + with_data;
          return limit < kMaxCount ? limit : kMaxCount;
        })) {
      return kErrorArchive;
    }
    if (!files_.Allocate(allocator_, num_files)) return kErrorMemory;
    for (;;) {
      uint64_t type;
      uint64_t property_size;
      if (!reader.ReadNumber(&type)) return kErrorArchive;
      if (type == kIdEnd) break;
      if (!reader.ReadNumber(&property_size) ||
          property_size > reader.remaining()) {
        return kErrorArchive;
      }
      // Each property gets a reader of exactly its size, so a damaged property cannot read into
      // the next one; the outer reader moves past it either way.
      ByteReader property(reader.current(), static_cast<size_t>(property_size));
      if (!reader.Skip(property_size)) return kErrorArchive;
      HeaderParser property_parser(property, scratch);
      Result r = kOk;
      switch (type) {
      // One bit per file marks files without a stream. The empty-file vector is dropped because
      // its length, the count of such files, may have changed.
      case kIdEmptyStream:
        r = property_parser.ReadBits(num_files, &empty_stream);
        num_empty = 0;
        for (uint32_t i = 0; r == kOk && i < num_files; ++i)
          num_empty += empty_stream[i];
        empty_file.Reset();
        break;
      // Indexed by position among the empty-stream files, so it counts only when read after the
      // empty-stream vector.
      case kIdEmptyFile:
        r = property_parser.ReadBits(num_empty, &empty_file);
        break;
      // Names are UTF-16 little-endian, each ended by a zero unit. Example: units a, 0, b, c, 0
      // for two files give offsets 0 and 2 with lengths 1 and 2. There must be exactly one name
      // per file and nothing after the last.
      case kIdName: {
        uint8_t external;
        if (!property.ReadByte(&external)) return kErrorArchive;
        if (external != 0) return kErrorUnsupported;
        size_t units = property.remaining() / 2;
        if (property.remaining() % 2 != 0) return kErrorArchive;
        if (!names_.Allocate(allocator_, units)) return kErrorMemory;
        const uint8_t* p = property.current();
        uint32_t file = 0;
        uint32_t start = 0;
        for (size_t u = 0; u < units; ++u) {
          char16_t c = static_cast<char16_t>(p[2 * u] | (p[2 * u + 1] << 8));
          names_[u] = c;
          if (c != 0) continue;
          if (file == num_files) return kErrorArchive;
          files_[file].name_offset = start;
          files_[file].name_length = static_cast<uint32_t>(u) - start;
          ++file;
          start = static_cast<uint32_t>(u) + 1;
        }
        if (file != num_files || start != units) return kErrorArchive;
        has_names = true;
        break;
      }
      // Of the time properties, only last-write times are kept.
      case kIdLastWriteTime:
        r = ReadDefinedValues(property, scratch, num_files, &mtime_defined,
                              &mtimes);
        break;
      case kIdWinAttributes:
        r = ReadDefinedValues(property, scratch, num_files, &attributes_defined,
                              &attributes);
        break;
      default:
        // Anti items, the other times, start positions, padding and any
        // property added later carry nothing the reader uses.
        break;
      }
      if (r != kOk) return r;
    }
    if (parser.ReadId(&id) != kOk) return kErrorArchive;
  }
  if (id != kIdEnd) return kErrorArchive;
  (void)has_names;

  // Hand the sub-streams to the files with data, in order.
  if (!unpack_positions_.Allocate(allocator_, size_t{num_files} + 1))
    return kErrorMemory;
  // unpack_positions_ has one entry per file plus one. Entry i is the total size of the streams of
  // the files before i, and the last entry is the total of all.
  uint32_t num_folders = static_cast<uint32_t>(streams_.folders.size());
  uint32_t folder = 0;
  uint32_t in_folder = 0;
  uint32_t empty_index = 0;
  uint64_t position = 0;
  // Example: a 5-byte file, a directory and a 7-byte file give positions 0, 5, 5 and 12.
  for (uint32_t i = 0; i < num_files; ++i) {
    FileEntry& entry = files_[i];
    unpack_positions_[i] = position;
    entry.folder = kNoIndex;
    if (mtime_defined.size() && mtime_defined[i]) {
      entry.mtime_defined = true;
      entry.mtime = mtimes[i];
    }
    if (attributes_defined.size() && attributes_defined[i]) {
      entry.attributes_defined = true;
      entry.attributes = attributes[i];
    }
    // A file without a stream is an empty file when its empty-file bit is set, and a directory
    // otherwise, including when no empty-file vector was read. empty_index counts such files so
    // far.
    if (empty_stream.size() && empty_stream[i]) {
      bool is_empty_file = empty_file.size() && empty_file[empty_index] != 0;
      entry.is_directory = !is_empty_file;
      ++empty_index;
      continue;
    }
    // Skips folders whose sub-streams are all handed out, including folders with none. Running out
    // of folders means there are more files with data than streams.
    while (folder < num_folders &&
           in_folder >= streams_.folders[folder].num_substreams) {
      ++folder;
      in_folder = 0;
    }
    if (folder == num_folders) return kErrorArchive;
    Folder& f = streams_.folders[folder];
    // Folders that no file uses keep first_file as kNoIndex.
    if (in_folder == 0) f.first_file = i;
    uint32_t substream = f.first_substream + in_folder;
    entry.has_stream = true;
    entry.folder = folder;
    entry.crc_defined = streams_.substream_crc_defined[substream] != 0;
    entry.crc = streams_.substream_crcs[substream];
    // Overflow of the running position fails rather than wrapping.
    if (__builtin_add_overflow(position, streams_.substream_sizes[substream],
                               &position)) {
      return kErrorArchive;
    }
    ++in_folder;
  }
  unpack_positions_[num_files] = position;
  return kOk;
}

}  // namespace lzma_sdk
