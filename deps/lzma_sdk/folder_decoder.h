// Decodes one folder of a 7z archive: its coders (copy, LZMA, LZMA2, the
// branch converters and delta through liblzma, BCJ2 here) wired by the
// folder's bind pairs, reading the packed streams through the archive's
// look-ahead stream and writing the folder's data to the caller's memory.
#ifndef DEPS_LZMA_SDK_FOLDER_DECODER_H_
#define DEPS_LZMA_SDK_FOLDER_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "deps/lzma_sdk/allocator.h"
#include "deps/lzma_sdk/result.h"
#include "deps/lzma_sdk/streams.h"
#include "deps/lzma_sdk/streams_info.h"

namespace lzma_sdk {

class Source;

// Follows a Decode from another thread's point of view: told each time more
// of the output is final, and may stop the decoding.
class DecodeObserver {
 public:
  // The first |done| bytes of the output hold their decoded value and will
  // not change. False stops the decoding, which then answers kErrorWrite.
  virtual bool OnDecoded(size_t done) = 0;

 protected:
  ~DecodeObserver() = default;
};

// Holds the decoding state of one folder at a time. Its owner may abandon a
// Decode midway (a guarded fault) and still release everything by
// destroying the decoder or calling Reset.
class FolderDecoder {
 public:
  // Coder state and buffers come from |allocator|.
  explicit FolderDecoder(Allocator& allocator);
  FolderDecoder(const FolderDecoder&) = delete;
  FolderDecoder& operator=(const FolderDecoder&) = delete;
  ~FolderDecoder();

  // Decodes folder |folder| of |streams| into |output|, whose size must be
  // the folder's unpacked size (kErrorParam otherwise), and checks the
  // folder's CRC when the archive stores one. |observer|, when given, hears
  // of the progress in steps of a few hundred kilobytes; a folder with a
  // CRC of its own is final only once checked, so it hears of nothing.
  Result Decode(const StreamsInfo& streams, uint32_t folder,
                LookAheadStream* stream, uint8_t* output, size_t output_size,
                DecodeObserver* observer = nullptr);

  void Reset();

 private:
  Allocator& allocator_;
  // Serialises the reads of the archive's stream by the folder's coders,
  // some of which run on threads of their own.
  std::mutex stream_lock_;
  std::unique_ptr<Source> root_;
};

// One-shot form of FolderDecoder::Decode.
Result DecodeFolder(const StreamsInfo& streams, uint32_t folder,
                    LookAheadStream* stream, uint8_t* output,
                    size_t output_size, Allocator& allocator);

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_FOLDER_DECODER_H_
