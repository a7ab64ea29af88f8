/*
 * Writes and reads the pickle record. Pickle appends 4-byte-aligned fields to a realloc'd buffer,
 * and ClaimBytes rewrites the payload size in the first 4 bytes on every write. PickleIterator
 * checks that header against a byte span, then walks the payload with read_index_, and any failed
 * read jumps it to the end. The plain Pickle refuses attachments.
 */
#include "base/pickle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "corvane/slot_ref_count.h"

namespace base {

namespace {

// Initial payload capacity in bytes, and the step to which grown capacities are rounded.
constexpr size_t kPayloadUnit = 64;
constexpr size_t kPageSize = 4096;

// alignment must be a power of two. For example, AlignUp(5, 4) is 8 and AlignUp(8, 4) is 8.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Stores the low byte first, so the header is little-endian whatever the host order.
void StoreUInt32(uint8_t* where, uint32_t value) {
  for (int i = 0; i < 4; ++i) where[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// --- PickleIterator ---

PickleIterator::PickleIterator(std::span<const uint8_t> serialized) {
  // The size must be known to hold the header before anything is subtracted
  // from it.
  if (serialized.size() < 4) return;
  uint32_t payload_size = 0;
  // Assembles the size from byte 3 down to byte 0, so byte 0 is the least significant.
  for (int i = 3; i >= 0; --i) {
    payload_size = (payload_size << 8) | serialized[static_cast<size_t>(i)];
  }
  // Compared with size - 4 rather than adding 4 to payload_size, so a size such as 0xFFFFFFFF
  // cannot wrap around.
  if (payload_size > serialized.size() - 4) return;
  // The payload is the last payload_size bytes, and everything before it counts as header. For
  // example, 12 bytes with size 4 give an 8-byte header.
  const size_t header_size = serialized.size() - payload_size;
  // For example, 8 bytes with payload size 2 give a 6-byte header, which would misalign every
  // field, so it is rejected.
  if (header_size % 4 != 0) return;
  payload_ = serialized.data() + header_size;
  end_index_ = payload_size;
}

PickleIterator::PickleIterator(const Pickle& pickle)
    : PickleIterator(pickle.bytes()) {}

const uint8_t* PickleIterator::Consume(size_t size, size_t min_size) {
  // Does not underflow, because read_index_ is only ever moved up to end_index_.
  const size_t left = end_index_ - read_index_;
  if (left < min_size) {
    read_index_ = end_index_;
    return nullptr;
  }
  const uint8_t* current = payload_ + read_index_;
  const size_t step = AlignUp(size, 4);
  // A field whose rounded size runs past the end still returns its pointer but leaves the iterator
  // at the end. For example, a bool with 1 byte left returns that byte and ends the iteration.
  read_index_ = step > left ? end_index_ : read_index_ + step;
  return current;
}

template <typename T>
bool PickleIterator::ReadPod(T* result) {
  // min_size is the full width, so the whole value must be present before it is copied.
  const uint8_t* bytes = Consume(sizeof(T), sizeof(T));
  if (!bytes) return false;
  // Fields are little-endian, as is every machine this runs on.
  std::memcpy(result, bytes, sizeof(T));
  return true;
}

bool PickleIterator::ReadBool(bool* result) {
  const uint8_t* bytes = Consume(4, 1);
  if (!bytes) return false;
  *result = bytes[0] != 0;
  return true;
}

bool PickleIterator::ReadInt(int* result) { return ReadPod(result); }

bool PickleIterator::ReadUInt32(uint32_t* result) { return ReadPod(result); }

bool PickleIterator::ReadInt64(int64_t* result) { return ReadPod(result); }

bool PickleIterator::ReadData(const char** data, size_t* length) {
  int32_t size;
  if (!ReadPod(&size)) return false;
  // Checked before Consume, because Consume(size, 0) would return a pointer even for a run longer
  // than what is left. A length of 0xFFFFFFFF reads as -1 and is rejected.
  if (size < 0 || static_cast<size_t>(size) > end_index_ - read_index_) {
    read_index_ = end_index_;
    return false;
  }
  // min_size 0 lets an empty run succeed, with the pointer possibly at the end of the payload.
  const uint8_t* bytes = Consume(static_cast<size_t>(size), 0);
  *data = reinterpret_cast<const char*>(bytes);
  *length = static_cast<size_t>(size);
  return true;
}

bool PickleIterator::ReadString(std::string* result) {
  const char* data;
  size_t length;
  if (!ReadData(&data, &length)) return false;
  result->assign(data, length);
  return true;
}

// --- Pickle ---

Pickle::Pickle() {
  Resize(kPayloadUnit);
  StoreUInt32(buffer_, 0);
}

Pickle::~Pickle() { std::free(buffer_); }

bool Pickle::WriteAttachment(std::shared_ptr<PickleAttachment> attachment) {
  // Drops only this function's reference. The caller's pointer keeps the object.
  attachment.reset();
  return false;
}

bool Pickle::ReadAttachment(PickleIterator*,
                            std::shared_ptr<PickleAttachment>*) const {
  return false;
}

bool Pickle::HasAttachments() const { return false; }

void Pickle::Resize(size_t new_capacity) {
  // buffer_ starts null, so the first call allocates. The 4 header bytes are added outside
  // capacity_after_header_.
  void* grown = std::realloc(buffer_, kHeaderSize + new_capacity);
  // Out of memory: nothing sensible is left to do.
  CHECK(grown);
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_after_header_ = new_capacity;
}

uint8_t* Pickle::ClaimBytes(size_t length) {
  const size_t rounded = AlignUp(length, 4);
  const size_t new_size = write_offset_ + rounded;
  // The header holds the payload size in 32 bits.
  CHECK_LE(new_size, size_t{std::numeric_limits<uint32_t>::max()});
  if (new_size > capacity_after_header_) {
    // Capacity doubles. Past a page it becomes whole pages less kPayloadUnit, and it is never less
    // than new_size, rounded up to 64. For example, 4096 becomes 8192, then 8192 - 64 = 8128. A
    // 4104-byte need from 64 becomes 4104, rounded to 4160.
    size_t capacity = capacity_after_header_ * 2;
    // Past a page, grow by whole pages less a little, leaving the heap room
    // for its own bookkeeping within the pages.
    if (capacity > kPageSize) {
      capacity = AlignUp(capacity, kPageSize) - kPayloadUnit;
    }
    capacity = AlignUp(std::max(capacity, new_size), kPayloadUnit);
    Resize(capacity);
  }
  uint8_t* where = buffer_ + kHeaderSize + write_offset_;
  // Zeroes the padding, so equal values always give equal bytes. For example, "abc" is followed by
  // one zero.
  std::memset(where + length, 0, rounded - length);
  write_offset_ = new_size;
  // The header is rewritten on every claim, so the bytes are a valid record after any write.
  StoreUInt32(buffer_, static_cast<uint32_t>(new_size));
  return where;
}

void Pickle::WriteUInt32(uint32_t value) { StoreUInt32(ClaimBytes(4), value); }

void Pickle::WriteInt64(int64_t value) {
  std::memcpy(ClaimBytes(8), &value, 8);
}

void Pickle::WriteData(const void* data, size_t length) {
  CHECK_LE(length, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  CHECK(!corvane::IsRangeOutsideSlot(data, length));
  WriteUInt32(static_cast<uint32_t>(length));
  uint8_t* where = ClaimBytes(length);
  // An empty run writes only its length, and no copy is made from a possibly null pointer.
  if (length) std::memcpy(where, data, length);
}

size_t GetPageSize() { return kPageSize; }

}  // namespace base
