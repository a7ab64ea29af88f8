/*
 * Implements the look-ahead buffer over a seekable source. Read copies from the buffer when the
 * logical position lies inside it. Otherwise it seeks the source only when its tracked position
 * differs, then either reads large requests straight into the caller's memory or refills the whole
 * buffer. Seek and ReadAt only move the logical position, so the source is touched on the next
 * Read. A failed source call marks the source position unknown (-1), so the next Read seeks again.
 */
#include "deps/lzma_sdk/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lzma_sdk {

LookAheadStream::LookAheadStream(SeekInStream* source, uint8_t* buffer,
                                 size_t buffer_size)
    : source_(source), buffer_(buffer), buffer_size_(buffer_size) {}

void LookAheadStream::Init() {
  position_ = 0;
  buffer_start_ = 0;
  buffered_ = 0;
  // -1 makes the first Read seek the source, since nothing is known of where it stands.
  source_position_ = -1;
}

Result LookAheadStream::Read(void* data, size_t* size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t wanted = *size;
  size_t done = 0;
  while (done < wanted) {
    // Served from the buffer when the position lies inside it.
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffered_) {
      size_t offset = static_cast<size_t>(position_ - buffer_start_);
      size_t n = std::min(buffered_ - offset, wanted - done);
      std::memcpy(out + done, buffer_ + offset, n);
      done += n;
      position_ += n;
      continue;
    }
    // A position past the int64 range cannot be passed to the source's Seek, so the loop stops and
    // returns the bytes so far with kOk.
    if (position_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      break;
    if (source_position_ != static_cast<int64_t>(position_)) {
      int64_t target = static_cast<int64_t>(position_);
      Result r = source_->Seek(&target, SeekOrigin::kSet);
      if (r != kOk) {
        source_position_ = -1;
        *size = done;
        return r;
      }
      source_position_ = target;
    }
    size_t remaining = wanted - done;
    // With a 64-KiB buffer, a 100-KiB remainder goes straight to out with no copy. A 10-KiB one
    // refills the buffer, and the next pass copies from it.
    if (remaining >= buffer_size_) {
      size_t n = remaining;
      Result r = source_->Read(out + done, &n);
      if (r != kOk) {
        source_position_ = -1;
        *size = done;
        return r;
      }
      source_position_ += static_cast<int64_t>(n);
      position_ += n;
      done += n;
      // A zero count is the source's end: the short count returns with kOk.
      if (n == 0) break;
      continue;
    }
    size_t n = buffer_size_;
    Result r = source_->Read(buffer_, &n);
    if (r != kOk) {
      source_position_ = -1;
      // The failed read may have overwritten part of the buffer, so its old contents are dropped.
      buffered_ = 0;
      *size = done;
      return r;
    }
    source_position_ += static_cast<int64_t>(n);
    buffer_start_ = position_;
    buffered_ = n;
    if (n == 0) break;
  }
  *size = done;
  return kOk;
}

Result LookAheadStream::Seek(int64_t* position, SeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
  case SeekOrigin::kSet:
    base = 0;
    break;
  case SeekOrigin::kCurrent:
    base = static_cast<int64_t>(position_);
    break;
  case SeekOrigin::kEnd: {
    uint64_t length = 0;
    Result r = GetLength(&length);
    if (r != kOk) return r;
    base = static_cast<int64_t>(length);
    break;
  }
  }
  int64_t target;
  // At position 10 with kCurrent and -20, the target is -10: kErrorParam, with position_
  // unchanged.
  if (__builtin_add_overflow(base, *position, &target) || target < 0)
    return kErrorParam;
  position_ = static_cast<uint64_t>(target);
  *position = target;
  return kOk;
}

Result LookAheadStream::ReadAt(uint64_t offset, void* data, size_t size) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return kErrorInputEof;
  position_ = offset;
  size_t n = size;
  Result r = Read(data, &n);
  if (r != kOk) return r;
  // Read returns kOk with a short count at the end of the stream.
  return n == size ? kOk : kErrorInputEof;
}

Result LookAheadStream::GetLength(uint64_t* length) {
  int64_t end = 0;
  Result r = source_->Seek(&end, SeekOrigin::kEnd);
  // Seeking to the end moves the source, so its tracked position is updated or forgotten to keep
  // Read's seek skipping right.
  source_position_ = r == kOk ? end : -1;
  if (r != kOk) return r;
  if (end < 0) return kErrorRead;
  *length = static_cast<uint64_t>(end);
  return kOk;
}

}  // namespace lzma_sdk
