// The input the archive database and the folder decoder read: a seekable
// byte stream, and a look-ahead buffer over it that serves the header's many
// small reads.
#ifndef DEPS_LZMA_SDK_STREAMS_H_
#define DEPS_LZMA_SDK_STREAMS_H_

#include <cstddef>
#include <cstdint>

#include "deps/lzma_sdk/result.h"

namespace lzma_sdk {

enum class SeekOrigin { kSet = 0, kCurrent = 1, kEnd = 2 };

class SeekInStream {
 public:
  // Reads up to |*size| bytes at the current position; |*size| becomes the
  // count read, 0 at the end.
  virtual Result Read(void* data, size_t* size) = 0;
  // Moves to |*position| from |origin|; |*position| becomes the new
  // absolute position.
  virtual Result Seek(int64_t* position, SeekOrigin origin) = 0;

 protected:
  ~SeekInStream() = default;
};

// Buffers reads of |source| in |buffer| (which the caller owns). Reads at
// least as large as the buffer bypass it.
class LookAheadStream final : public SeekInStream {
 public:
  LookAheadStream(SeekInStream* source, uint8_t* buffer, size_t buffer_size);
  LookAheadStream(const LookAheadStream&) = delete;
  LookAheadStream& operator=(const LookAheadStream&) = delete;

  // Back to position 0 with nothing buffered.
  void Init();

  Result Read(void* data, size_t* size) override;
  Result Seek(int64_t* position, SeekOrigin origin) override;

  // Reads exactly |size| bytes at |offset|: kErrorInputEof when the stream
  // ends first.
  Result ReadAt(uint64_t offset, void* data, size_t size);
  // The length of the stream.
  Result GetLength(uint64_t* length);

 private:
  SeekInStream* source_;
  uint8_t* buffer_;
  size_t buffer_size_;
  // The logical position, and the source offset of buffer_[0].
  uint64_t position_ = 0;
  uint64_t buffer_start_ = 0;
  size_t buffered_ = 0;
  // Where the source stands, or -1 when unknown.
  int64_t source_position_ = -1;
};

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_STREAMS_H_
