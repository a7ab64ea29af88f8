// A message between two nodes: one contiguous byte block (header, parameter
// block, arrays) and the driver objects that travel beside it. Received
// bytes are copied before they are read, and every offset, length, count
// and handle range in them is tested before use.
#ifndef ZAVIK_MESSAGE_H_
#define ZAVIK_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "zavik/api.h"
#include "zavik/driver_object_holder.h"

namespace zavik {

class DriverTransport;

// A message as the driver delivers it.
struct RawMessage {
  const uint8_t* data;
  size_t num_bytes;
  const DriverHandle* handles;
  size_t num_handles;
};

struct MessageHeader {
  uint8_t size;
  uint8_t version;
  uint8_t message_id;
  uint8_t reserved[5];
  uint64_t sequence_number;
  uint32_t driver_object_data_array;
  uint32_t reserved2;
};
static_assert(sizeof(MessageHeader) == 24);

// The first 8 bytes of every parameter block.
struct StructHeader {
  uint32_t size;
  uint32_t version;
};

struct ArrayHeader {
  uint32_t num_bytes;
  uint32_t num_elements;
};

struct DriverObjectArrayData {
  uint32_t first_object_index;
  uint32_t num_objects;
};

inline constexpr uint32_t kInvalidDriverObjectIndex = 0xFFFFFFFF;

enum class ParamType : uint8_t {
  kData = 0,
  kEnum = 1,
  kArray = 2,
  kDriverObject = 3,
  kDriverObjectArray = 4,
};

struct ParamMetadata {
  uint32_t offset;  // From the start of its version's fields.
  uint32_t size;
  uint32_t array_element_size;
  uint32_t max_value;
  ParamType type;
};

struct VersionMetadata {
  uint32_t version;
  uint32_t offset;  // From the start of the parameter block.
  uint32_t size;
  std::span<const ParamMetadata> params;
};

class Message {
 public:
  // An empty message, to receive into.
  Message();
  // A message to send: header and a zero-filled parameter block of
  // |params_size| bytes whose struct header holds that size.
  Message(uint8_t message_id, size_t params_size);
  Message(Message&&) = delete;
  ~Message();

  std::span<const uint8_t> data() const { return {data_, size_}; }
  uint8_t message_id() const { return size_ >= 3 ? data_[2] : 0; }
  MessageHeader header() const;
  void set_sequence_number(uint64_t n);
  uint64_t sequence_number() const { return header().sequence_number; }

  size_t params_offset() const { return size_ > 0 ? data_[0] : 0; }
  // The parameter block's size as its struct header gives it.
  uint32_t params_size() const;

  // The parameter block as a T (which begins with a StructHeader). Bytes
  // that the received block does not cover read as zero, so fields of a
  // version the sender did not write read as their default.
  template <typename T>
  T params() const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    const size_t offset = params_offset();
    if (offset <= size_) {
      size_t n = std::min<size_t>(sizeof(T), size_ - offset);
      n = std::min<size_t>(n, params_size());
      std::memcpy(&value, data_ + offset, n);
    }
    return value;
  }
  // Writes the fields of T, keeping the struct header the constructor wrote.
  template <typename T>
  void set_params(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    CHECK(params_offset() + sizeof(T) <= size_);
    std::memcpy(data_ + params_offset() + sizeof(StructHeader),
                reinterpret_cast<const uint8_t*>(&value) + sizeof(StructHeader),
                sizeof(T) - sizeof(StructHeader));
  }

  // Appends an array; returns its offset, or 0 for no elements.
  uint32_t AllocateGenericArray(size_t element_size, size_t num_elements);
  template <typename T>
  uint32_t AllocateArray(size_t num_elements) {
    return AllocateGenericArray(sizeof(T), num_elements);
  }
  // Appends an array of bytes holding a copy of |bytes|; returns its
  // offset, or 0 when |bytes| is empty.
  uint32_t AppendByteArray(std::span<const uint8_t> bytes);
  // Appends an array of |num_bytes| bytes for the caller to fill, zeroed
  // only when |zero_fill| is set, with room for |room_after| more bytes of
  // later arrays without moving it; returns its offset, or 0 for none.
  uint32_t AllocateByteArray(size_t num_bytes, bool zero_fill,
                             size_t room_after);
  // Shortens the byte array at |offset|, the last thing in the message, to
  // its first |num_bytes| bytes.
  void TruncateLastByteArray(uint32_t offset, size_t num_bytes);
  // The element bytes of an array of a message being built.
  std::span<uint8_t> MutableArrayBytes(uint32_t offset);
  template <typename T>
  void SetArrayElement(uint32_t offset, size_t index, const T& value) {
    std::span<uint8_t> bytes = MutableArrayBytes(offset);
    CHECK((index + 1) * sizeof(T) <= bytes.size());
    std::memcpy(bytes.data() + index * sizeof(T), &value, sizeof(T));
  }
  // The elements of the array at |offset| after the array checks; false
  // when they fail.
  bool GetArrayView(uint32_t offset, size_t element_size,
                    std::span<const uint8_t>* elements) const;
  template <typename T>
  bool GetArray(uint32_t offset, std::vector<T>* out) const {
    std::span<const uint8_t> bytes;
    out->clear();
    if (offset == 0) return true;
    if (!GetArrayView(offset, sizeof(T), &bytes)) return false;
    out->resize(bytes.size() / sizeof(T));
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
    return true;
  }

  uint32_t AppendDriverObject(DriverObjectHolder object);
  DriverObjectArrayData
  AppendDriverObjects(std::span<DriverObjectHolder> objects);
  DriverObjectHolder TakeDriverObject(uint32_t index);
  std::vector<DriverObjectHolder> TakeDriverObjects(DriverObjectArrayData data);
  size_t num_driver_objects() const { return driver_objects_.size(); }

  bool CanTransmitOn(const DriverTransport& transport) const;
  // Turns the driver objects into bytes and transmissible handles; false
  // (and nothing to transmit) when any object cannot be serialized.
  bool Serialize(const DriverTransport& transport);
  std::span<const DriverHandle> transmissible_handles() const {
    return {transmissible_handles_.data(), transmissible_handles_.size()};
  }

  // Copies and checks a received message, rebuilding its driver objects.
  bool DeserializeUnknownType(const RawMessage& raw,
                              const DriverTransport& transport);
  // The same, then checks the parameter block against |versions|.
  bool Deserialize(const RawMessage& raw, const DriverTransport& transport,
                   std::span<const VersionMetadata> versions);
  // A message that arrived inside another one, with its driver objects.
  bool DeserializeFromRelay(std::span<const uint8_t> bytes,
                            std::vector<DriverObjectHolder> objects,
                            std::span<const VersionMetadata> versions);

  // The received copy of the bytes, taken over by the caller.
  struct ReceivedData {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  ReceivedData TakeReceivedData();
  bool has_received_data() const { return received_ != nullptr; }

  void set_envelope(DriverObjectHolder envelope) {
    envelope_ = std::move(envelope);
  }
  DriverObjectHolder TakeEnvelope() { return std::move(envelope_); }

 private:
  bool CopyAndCheckHeader(std::span<const uint8_t> bytes);
  bool ValidateParameters(std::span<const VersionMetadata> versions) const;
  void RefreshView();

  // The bytes of a message being built: grows without zero-filling what
  // the caller writes at once.
  class Buffer {
   public:
    uint8_t* data() { return heap_ ? heap_.get() : inline_; }
    size_t size() const { return size_; }
    // Bytes added are zeroed.
    void Resize(size_t size);
    // Bytes added are left for the caller to write.
    void ResizeForOverwrite(size_t size);
    void Reserve(size_t capacity);
    void Clear();

   private:
    std::unique_ptr<uint8_t[]> heap_;
    size_t size_ = 0;
    size_t capacity_ = sizeof(inline_);
    uint8_t inline_[128];
  };

  Buffer buffer_;
  std::unique_ptr<uint8_t[]> received_;
  size_t received_size_ = 0;
  bool owns_buffer_ = false;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  absl::InlinedVector<DriverObjectHolder, 2> driver_objects_;
  absl::InlinedVector<DriverHandle, 2> transmissible_handles_;
  DriverObjectHolder envelope_;
};

}  // namespace zavik

#endif  // ZAVIK_MESSAGE_H_
