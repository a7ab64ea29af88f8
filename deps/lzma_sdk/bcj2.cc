// BCJ2 undoes an x86 transform that moved the targets of near calls (E8),
// jumps (E9) and conditional jumps (0F 80..8F) out of the code into two
// streams of absolute, big-endian addresses. A range coder's bits say, for
// each such opcode, whether its target was moved: its probabilities are
// kept per previous byte for calls, and one each for jumps and conditional
// jumps.
#include <cstring>
#include <new>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "deps/lzma_sdk/source.h"

namespace lzma_sdk {
namespace {

constexpr int kMainBuffer = 1 << 16;
constexpr int kSideBuffer = 1 << 14;
constexpr uint32_t kTopValue = 1u << 24;
constexpr int kNumBitModelTotalBits = 11;
constexpr uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr int kNumMoveBits = 5;

bool IsJump(uint8_t previous, uint8_t byte) {
  return (byte & 0xFE) == 0xE8 || (previous == 0x0F && (byte & 0xF0) == 0x80);
}

// The index in |in| (|size| bytes, at least one) of the first opcode byte,
// or |size| when there is none; |previous| is the byte before in[0]. Plain
// runs between opcodes are most of the data, so they are scanned sixteen
// bytes at a time where the processor allows.
size_t FindOpcode(const uint8_t* in, size_t size, uint8_t previous) {
  if (IsJump(previous, in[0])) return 0;
  size_t i = 1;
#ifdef __SSE2__
  const __m128i kCallMask = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i kCall = _mm_set1_epi8(static_cast<char>(0xE8));
  const __m128i kHighNibble = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i kConditional = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i kEscape = _mm_set1_epi8(0x0F);
  for (; size - i >= 16; i += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i before =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i - 1));
    const __m128i call = _mm_cmpeq_epi8(_mm_and_si128(bytes, kCallMask), kCall);
    const __m128i conditional = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_and_si128(bytes, kHighNibble), kConditional),
        _mm_cmpeq_epi8(before, kEscape));
    const int hits = _mm_movemask_epi8(_mm_or_si128(call, conditional));
    if (hits) return i + static_cast<size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i < size; ++i) {
    if (IsJump(in[i - 1], in[i])) return i;
  }
  return size;
}

class Bcj2Source final : public Source {
 public:
  explicit Bcj2Source(uint64_t size) : size_(size) {
    for (uint16_t& p : probabilities_) p = kBitModelTotal / 2;
  }

  Result Init(std::unique_ptr<Source> inputs[4], Allocator& allocator) {
    Result r = main_.Init(std::move(inputs[0]), allocator, kMainBuffer);
    if (r == kOk) r = call_.Init(std::move(inputs[1]), allocator, kSideBuffer);
    if (r == kOk) r = jump_.Init(std::move(inputs[2]), allocator, kSideBuffer);
    if (r == kOk)
      r = decisions_.Init(std::move(inputs[3]), allocator, kSideBuffer);
    return r;
  }

  Result Read(uint8_t* data, size_t* size) override {
    uint64_t left = size_ - delivered_;
    size_t wanted = *size < left ? *size : static_cast<size_t>(left);
    size_t done = 0;
    while (done < wanted && pending_position_ < pending_size_)
      data[done++] = pending_[pending_position_++];
    while (done < wanted) {
      if (main_.available() == 0) {
        Result r = main_.Fill();
        if (r != kOk) return r;
        if (main_.available() == 0) return kErrorInputEof;
      }
      // Copy plain bytes up to and including the next opcode.
      const uint8_t* in = main_.data();
      size_t n = main_.available();
      if (n > wanted - done) n = wanted - done;
      const size_t at = FindOpcode(in, n, previous_);
      const bool found = at < n;
      const size_t i = found ? at + 1 : n;
      std::memcpy(data + done, in, i);
      done += i;
      const uint8_t previous = at == 0 ? previous_ : in[at - 1];
      const uint8_t last = in[i - 1];
      main_.Consume(i);
      position_ += i;
      if (!found) {
        previous_ = last;
        continue;
      }
      uint8_t opcode = last;
      // An opcode that ends the data has no operand and no decision.
      if (position_ == size_) {
        previous_ = opcode;
        break;
      }
      uint16_t* probability = opcode == 0xE8
                                  ? &probabilities_[previous]
                                  : &probabilities_[opcode == 0xE9 ? 256 : 257];
      bool moved;
      Result r = DecodeBit(probability, &moved);
      if (r != kOk) return r;
      if (!moved) {
        previous_ = opcode;
        continue;
      }
      BufferedInput& addresses = opcode == 0xE8 ? call_ : jump_;
      uint32_t target = 0;
      for (int b = 0; b < 4; ++b) {
        uint8_t byte;
        r = addresses.ReadByte(&byte);
        if (r != kOk) return r;
        target = (target << 8) | byte;
      }
      if (size_ - position_ < 4) return kErrorData;
      position_ += 4;
      uint32_t relative = target - static_cast<uint32_t>(position_);
      pending_[0] = static_cast<uint8_t>(relative);
      pending_[1] = static_cast<uint8_t>(relative >> 8);
      pending_[2] = static_cast<uint8_t>(relative >> 16);
      pending_[3] = static_cast<uint8_t>(relative >> 24);
      previous_ = pending_[3];
      pending_position_ = 0;
      pending_size_ = 4;
      while (done < wanted && pending_position_ < pending_size_)
        data[done++] = pending_[pending_position_++];
    }
    delivered_ += done;
    *size = done;
    return kOk;
  }

 private:
  Result DecodeBit(uint16_t* probability, bool* bit) {
    if (!coder_started_) {
      for (int i = 0; i < 5; ++i) {
        uint8_t byte;
        Result r = decisions_.ReadByte(&byte);
        if (r != kOk) return r;
        code_ = (code_ << 8) | byte;
      }
      coder_started_ = true;
    }
    if (range_ < kTopValue) {
      uint8_t byte;
      Result r = decisions_.ReadByte(&byte);
      if (r != kOk) return r;
      range_ <<= 8;
      code_ = (code_ << 8) | byte;
    }
    uint32_t bound = (range_ >> kNumBitModelTotalBits) * *probability;
    if (code_ < bound) {
      range_ = bound;
      *probability += (kBitModelTotal - *probability) >> kNumMoveBits;
      *bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      *probability -= *probability >> kNumMoveBits;
      *bit = true;
    }
    return kOk;
  }

  const uint64_t size_;
  // Bytes decided (written or pending) and bytes handed out.
  uint64_t position_ = 0;
  uint64_t delivered_ = 0;
  uint8_t previous_ = 0;
  uint8_t pending_[4] = {};
  int pending_position_ = 0;
  int pending_size_ = 0;
  uint16_t probabilities_[258];
  bool coder_started_ = false;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  BufferedInput main_;
  BufferedInput call_;
  BufferedInput jump_;
  BufferedInput decisions_;
};

}  // namespace

BufferedInput::~BufferedInput() {
  if (buffer_) allocator_->Free(buffer_);
}

Result BufferedInput::Init(std::unique_ptr<Source> source, Allocator& allocator,
                           size_t capacity) {
  source_ = std::move(source);
  allocator_ = &allocator;
  buffer_ = static_cast<uint8_t*>(allocator.Alloc(capacity));
  if (!buffer_) return kErrorMemory;
  capacity_ = capacity;
  return kOk;
}

Result BufferedInput::Fill() {
  if (position_ < size_) return kOk;
  position_ = size_ = 0;
  if (borrowing_) {
    const uint8_t* view = nullptr;
    size_t count = 0;
    Result r = kOk;
    if (source_->Borrow(&view, &count, &r)) {
      if (r != kOk) return r;
      data_ = view;
      size_ = count;
      return kOk;
    }
    borrowing_ = false;
  }
  data_ = buffer_;
  size_t n = capacity_;
  Result r = source_->Read(buffer_, &n);
  if (r != kOk) return r;
  size_ = n;
  return kOk;
}

Result MakeBcj2Source(std::unique_ptr<Source> inputs[4], uint64_t size,
                      Allocator& allocator, std::unique_ptr<Source>* result) {
  std::unique_ptr<Bcj2Source> source(new (std::nothrow) Bcj2Source(size));
  if (!source) return kErrorMemory;
  Result r = source->Init(inputs, allocator);
  if (r != kOk) return r;
  *result = std::move(source);
  return kOk;
}

}  // namespace lzma_sdk
