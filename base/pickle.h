// A compact binary record for small structured values that travel between
// processes or sit in shared memory. The byte layout is shared with other
// processes, so it must not change: a 4-byte little-endian payload size, then
// the fields in write order, each starting at a multiple of 4 bytes and
// padded with zeros to a multiple of 4.
#ifndef BASE_PICKLE_H_
#define BASE_PICKLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

class Pickle;

// Something a derived message carries beside its bytes (such as a handle).
// The plain pickle carries none.
class PickleAttachment {
 public:
  virtual ~PickleAttachment() = default;
};

// Reads the fields of a serialised pickle back in write order. A failed read
// moves to the end, so every later read fails too.
class PickleIterator {
 public:
  // An iterator at its end: every read fails.
  PickleIterator() = default;
  // Over the bytes of a whole serialised pickle, which must outlive the
  // iterator. The iterator is empty when the header does not describe the
  // buffer: fewer than 4 bytes, a payload size larger than the rest, or a
  // header whose size is not a multiple of 4.
  explicit PickleIterator(std::span<const uint8_t> serialized);
  explicit PickleIterator(const Pickle& pickle);

  // A bool field is 4 bytes; only the first is looked at.
  [[nodiscard]] bool ReadBool(bool* result);
  [[nodiscard]] bool ReadInt(int* result);
  [[nodiscard]] bool ReadUInt32(uint32_t* result);
  [[nodiscard]] bool ReadInt64(int64_t* result);
  // A length-prefixed byte run; |*data| points into the serialised bytes.
  [[nodiscard]] bool ReadData(const char** data, size_t* length);
  [[nodiscard]] bool ReadString(std::string* result);

  bool ReachedEnd() const { return read_index_ == end_index_; }

 private:
  // The next |size| bytes, or null (and the iterator at its end) when fewer
  // than |min_size| are left. Advances past |size| rounded up to 4, or to
  // the end.
  const uint8_t* Consume(size_t size, size_t min_size);
  template <typename T>
  bool ReadPod(T* result);

  const uint8_t* payload_ = nullptr;
  size_t read_index_ = 0;
  size_t end_index_ = 0;
};

// A growable serialised record that fields are appended to.
class Pickle {
 public:
  // An empty pickle: payload size 0, room for 64 payload bytes.
  Pickle();
  Pickle(const Pickle&) = delete;
  Pickle& operator=(const Pickle&) = delete;
  virtual ~Pickle();

  // Attachments belong to derived message types; the plain pickle drops
  // what it is given and reports that it has none.
  virtual bool WriteAttachment(std::shared_ptr<PickleAttachment> attachment);
  virtual bool ReadAttachment(
      PickleIterator* iter,
      std::shared_ptr<PickleAttachment>* attachment) const;
  virtual bool HasAttachments() const;

  // Signed 32-bit values use the same 4-byte field.
  void WriteUInt32(uint32_t value);
  void WriteInt(int value) { WriteUInt32(static_cast<uint32_t>(value)); }
  void WriteBool(bool value) { WriteUInt32(value ? 1 : 0); }
  void WriteInt64(int64_t value);
  // A 4-byte length, then the bytes, padded to a multiple of 4. A run
  // longer than 2147483647 bytes ends the process.
  void WriteData(const void* data, size_t length);
  void WriteData(std::span<const uint8_t> bytes) {
    WriteData(bytes.data(), bytes.size());
  }
  void WriteString(std::string_view text) {
    WriteData(text.data(), text.size());
  }

  // The serialised bytes: header, then payload.
  const uint8_t* data() const { return buffer_; }
  size_t size() const { return kHeaderSize + payload_size(); }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  size_t payload_size() const { return write_offset_; }
  const uint8_t* payload() const { return buffer_ + kHeaderSize; }
  // Payload bytes that fit before the buffer must grow.
  size_t capacity_after_header() const { return capacity_after_header_; }

 private:
  static constexpr size_t kHeaderSize = 4;

  // Makes room for |length| bytes (rounded up to 4) at the end of the
  // payload, updates the header and returns where they go; the padding is
  // already zero.
  uint8_t* ClaimBytes(size_t length);
  void Resize(size_t new_capacity);

  uint8_t* buffer_ = nullptr;
  size_t capacity_after_header_ = 0;
  size_t write_offset_ = 0;
};

// The page size that serialisation and memory dumps assume. It is fixed
// rather than asked of the system, so that records agree across processes.
size_t GetPageSize();

}  // namespace base

#endif  // BASE_PICKLE_H_
