// A pull stream of decoded bytes: the shape every coder of a folder takes,
// so that coders chain through their bind pairs without whole intermediate
// buffers.
#ifndef DEPS_LZMA_SDK_SOURCE_H_
#define DEPS_LZMA_SDK_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deps/lzma_sdk/allocator.h"
#include "deps/lzma_sdk/result.h"

namespace lzma_sdk {

class Source {
 public:
  virtual ~Source() = default;
  // Writes up to |*size| bytes to |data|; |*size| becomes the count, 0 only
  // at the end of the stream.
  virtual Result Read(uint8_t* data, size_t* size) = 0;

  // For a source that holds its output in buffers of its own: false when it
  // does not, else the next bytes in place of a Read, without a copy:
  // |*data| and |*size| (0 only at the end) with |*result| kOk, or the
  // error in |*result|. The bytes stay valid until the next call; a reader
  // that borrows does not also Read.
  virtual bool Borrow(const uint8_t** /*data*/, size_t* /*size*/,
                      Result* /*result*/) {
    return false;
  }
};

// A read buffer over a Source, for coders that consume their input a byte
// or a few at a time.
class BufferedInput {
 public:
  BufferedInput() = default;
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;
  ~BufferedInput();

  // Takes |source| and a buffer of |capacity| bytes from |allocator|.
  Result Init(std::unique_ptr<Source> source, Allocator& allocator,
              size_t capacity);

  // The buffered bytes not yet consumed; refills when there are none. An
  // empty span with kOk means the end of the stream.
  Result Fill();
  const uint8_t* data() const { return data_ + position_; }
  size_t available() const { return size_ - position_; }
  void Consume(size_t count) { position_ += count; }

  // One byte, or kErrorInputEof at the end of the stream.
  Result ReadByte(uint8_t* byte) {
    if (position_ == size_) {
      Result r = Fill();
      if (r != kOk) return r;
      if (position_ == size_) return kErrorInputEof;
    }
    *byte = data_[position_++];
    return kOk;
  }

 private:
  std::unique_ptr<Source> source_;
  Allocator* allocator_ = nullptr;
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  // The buffered bytes: |buffer_|, or the source's own while it lends them.
  const uint8_t* data_ = nullptr;
  bool borrowing_ = true;
  size_t position_ = 0;
  size_t size_ = 0;
};

// The x86 branch converter with four inputs (main, call, jump and the range
// coder's decisions), writing |size| bytes. The inputs' buffers come from
// |allocator|; null when it fails.
Result MakeBcj2Source(std::unique_ptr<Source> inputs[4], uint64_t size,
                      Allocator& allocator, std::unique_ptr<Source>* result);

}  // namespace lzma_sdk

#endif  // DEPS_LZMA_SDK_SOURCE_H_
