/*
 * Builds outgoing messages in one growing byte buffer and checks incoming ones before anything
 * reads them. A sent message is a 24-byte header, then a parameter block that starts with a
 * StructHeader, then 8-byte-aligned arrays, each addressed by its offset from the message start.
 * data_ and size_ view whichever storage is current: buffer_ while building, or received_ after a
 * copy. Serialize turns the attached driver objects into a table of 64-bit entries plus a handle
 * list, and DeserializeUnknownType reverses this, binding each handle to at most one object.
 * ValidateParameters then checks every array offset, object index and enum value in the parameter
 * block against the version metadata.
 */
#include "zavik/message.h"

#include <algorithm>
#include <limits>

#include "zavik/copy_bytes.h"
#include "zavik/driver_transport.h"

namespace zavik {

namespace {

// Equal to 24 by the header's static_assert; it is both the header size written into byte 0 and,
// for sent messages, the parameter block's offset.
constexpr size_t kHeaderSize = sizeof(MessageHeader);

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16; every array starts and ends on such
// a boundary.
size_t AlignUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// memcpy reads the value without assuming the pointer is aligned for uint32_t.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The array checks: the array header and the elements it claims lie inside
// the |length| bytes of the message.
bool CheckArray(const uint8_t* data, size_t length, uint32_t offset,
                size_t element_size, std::span<const uint8_t>* elements) {
  // The offset is tested first, so length - offset cannot wrap; the 8-byte array header must then
  // fit in what remains.
  if (offset >= length || length - offset < sizeof(ArrayHeader)) return false;
  ArrayHeader header;
  std::memcpy(&header, data + offset, sizeof(header));
  // The declared size must cover at least its own header and must not run past the message end.
  if (header.num_bytes < sizeof(ArrayHeader) ||
      header.num_bytes > length - offset) {
    return false;
  }
  // Dividing instead of multiplying keeps the count check free of overflow: with num_bytes 24 and
  // 8-byte elements, at most (24 - 8) / 8 = 2 elements fit. A zero element size fails before the
  // division.
  if (element_size == 0 ||
      header.num_elements >
          (header.num_bytes - sizeof(ArrayHeader)) / element_size) {
    return false;
  }
  // The span covers only the declared elements, not the padding up to num_bytes.
  if (elements) {
    *elements = {data + offset + sizeof(ArrayHeader),
                 header.num_elements * element_size};
  }
  return true;
}

}  // namespace

// Only grows. data() is read before heap_ is replaced, so the size_ bytes in use are copied from
// the old storage, inline or heap, into the new block; bytes past size_ are left unset.
void Message::Buffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_) std::memcpy(bytes.get(), data(), size_);
  heap_ = std::move(bytes);
  capacity_ = capacity;
}

void Message::Buffer::ResizeForOverwrite(size_t size) {
  // Grows to at least twice the capacity: with capacity 128, asking for 130 reserves 256, so a run
  // of small appends does not copy the buffer each time. A smaller size only lowers size_.
  if (size > capacity_) Reserve(std::max(size, capacity_ * 2));
  size_ = size;
}

void Message::Buffer::Resize(size_t size) {
  const size_t old_size = size_;
  ResizeForOverwrite(size);
  // Only the bytes newly exposed are zeroed; bytes kept from before are untouched.
  if (size > old_size) std::memset(data() + old_size, 0, size - old_size);
}

void Message::Buffer::Clear() {
  // Frees any heap block and goes back to the 128-byte inline storage with no bytes in use.
  heap_.reset();
  size_ = 0;
  capacity_ = sizeof(inline_);
}

Message::Message() = default;

// The CHECKs hold params_size to at most UINT32_MAX, so it fits the 32-bit size field, and to at
// least 8 bytes, so the struct header fits. Resize zeroes the whole message, leaving the version
// byte, reserved fields, sequence number and struct version at zero; with version 0 a receiver
// requires the size byte to be exactly 24. For params_size 16 the message is 40 bytes and bytes
// 24..27 hold 16.
Message::Message(uint8_t message_id, size_t params_size) : owns_buffer_(true) {
  CHECK(params_size <=
        static_cast<size_t>(std::numeric_limits<int64_t>::max()) - kHeaderSize);
  CHECK(params_size >= sizeof(StructHeader));
  CHECK(params_size <= std::numeric_limits<uint32_t>::max());
  buffer_.Resize(kHeaderSize + params_size);
  buffer_.data()[0] = kHeaderSize;
  buffer_.data()[2] = message_id;
  const uint32_t size = static_cast<uint32_t>(params_size);
  std::memcpy(buffer_.data() + kHeaderSize, &size, sizeof(size));
  RefreshView();
}

Message::~Message() = default;

// Must follow every change to buffer_'s size: Reserve can move the bytes to a new heap block, and
// a stale data_ would point at freed storage.
void Message::RefreshView() {
  data_ = buffer_.data();
  size_ = buffer_.size();
}

MessageHeader Message::header() const {
  MessageHeader header{};
  // Copies only the bytes present, so a message shorter than the header reads its missing fields
  // as zero.
  std::memcpy(&header, data_, std::min(size_, sizeof(header)));
  return header;
}

void Message::set_sequence_number(uint64_t n) {
  // Refused on a received copy; the field lies within the 24 header bytes the constructor already
  // sized in.
  CHECK(owns_buffer_);
  std::memcpy(data_ + offsetof(MessageHeader, sequence_number), &n, sizeof(n));
}

uint32_t Message::params_size() const {
  const size_t offset = params_offset();
  // Returns 0 when the message is too short to hold a struct header at the offset given by byte 0.
  if (size_ < offset + sizeof(StructHeader)) return 0;
  return ReadU32(data_ + offset);
}

uint32_t Message::AllocateGenericArray(size_t element_size,
                                       size_t num_elements) {
  // Offset 0 is the header itself, so it stands for no array, and nothing is appended.
  if (num_elements == 0) return 0;
  size_t product;
  // The multiply must not wrap, and the product must leave room below the 64-bit maximum for the
  // array header.
  CHECK(!__builtin_mul_overflow(element_size, num_elements, &product));
  CHECK(product <= std::numeric_limits<uint64_t>::max() - 8);
  CHECK(owns_buffer_);
  // Arrays go after everything already appended, aligned up. With a 40-byte message and three
  // 4-byte elements: product 12, array_bytes AlignUp8(20) = 24, offset 40, and the message grows
  // to 64 bytes.
  const size_t offset = AlignUp8(buffer_.size());
  const size_t array_bytes = AlignUp8(product + sizeof(ArrayHeader));
  CHECK(array_bytes <= std::numeric_limits<uint32_t>::max());
  CHECK(num_elements <= std::numeric_limits<uint32_t>::max());
  CHECK(offset <= std::numeric_limits<uint32_t>::max());
  // Resize zero-fills the alignment gap, the elements and the padding, so no unset byte goes out;
  // RefreshView then follows any move.
  buffer_.Resize(offset + array_bytes);
  RefreshView();
  const ArrayHeader header{static_cast<uint32_t>(array_bytes),
                           static_cast<uint32_t>(num_elements)};
  std::memcpy(data_ + offset, &header, sizeof(header));
  return static_cast<uint32_t>(offset);
}

uint32_t Message::AppendByteArray(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // The bytes are copied in once, not zero-filled first.
  const uint32_t offset = AllocateByteArray(bytes.size(), false, 0);
  // The pointer is taken after AllocateByteArray, which has already refreshed data_ for any move.
  std::memcpy(data_ + offset + sizeof(ArrayHeader), bytes.data(), bytes.size());
  return offset;
}

uint32_t Message::AllocateByteArray(size_t num_bytes, bool zero_fill,
                                    size_t room_after) {
  if (num_bytes == 0) return 0;
  CHECK(num_bytes <= std::numeric_limits<uint32_t>::max());
  CHECK(owns_buffer_);
  const size_t offset = AlignUp8(buffer_.size());
  const size_t array_bytes = AlignUp8(num_bytes + sizeof(ArrayHeader));
  CHECK(array_bytes <= std::numeric_limits<uint32_t>::max());
  CHECK(offset <= std::numeric_limits<uint32_t>::max());
  CHECK(room_after <= std::numeric_limits<uint32_t>::max());
  // Reserve sizes the storage for this array plus room_after, so later appends within that room
  // neither reallocate nor move it. Resize(offset) zero-fills only the alignment gap, and
  // ResizeForOverwrite exposes the array without touching it. With a 41-byte message and num_bytes
  // 5: offset 48, array_bytes AlignUp8(13) = 16, bytes 41..47 are zeroed, the elements are bytes
  // 56..60 and the padding is 61..63.
  buffer_.Reserve(offset + array_bytes + room_after);
  buffer_.Resize(offset);
  buffer_.ResizeForOverwrite(offset + array_bytes);
  RefreshView();
  const ArrayHeader header{static_cast<uint32_t>(array_bytes),
                           static_cast<uint32_t>(num_bytes)};
  std::memcpy(data_ + offset, &header, sizeof(header));
  uint8_t* const elements = data_ + offset + sizeof(header);
  // zero_fill clears the elements and the padding in one pass.
  if (zero_fill) {
    std::memset(elements, 0, array_bytes - sizeof(header));
  } else {
    // The padding after the elements goes out as zeros all the same.
    std::memset(elements + num_bytes, 0,
                array_bytes - sizeof(header) - num_bytes);
  }
  return static_cast<uint32_t>(offset);
}

void Message::TruncateLastByteArray(uint32_t offset, size_t num_bytes) {
  CHECK(owns_buffer_);
  CHECK(CheckArray(data_, size_, offset, 1, nullptr));
  ArrayHeader header;
  std::memcpy(&header, data_ + offset, sizeof(header));
  // Only the last array may shrink: its end must be the message end, so cutting size_ removes
  // nothing else. With 100 bytes at offset 48 the array spans 112 bytes up to 160; truncating to 5
  // bytes sets num_bytes to 16 and the message size to 64.
  CHECK(offset + header.num_bytes == size_);
  // Can only shorten, never lengthen.
  CHECK(num_bytes <= header.num_elements);
  header.num_elements = static_cast<uint32_t>(num_bytes);
  header.num_bytes =
      static_cast<uint32_t>(AlignUp8(num_bytes + sizeof(ArrayHeader)));
  std::memcpy(data_ + offset, &header, sizeof(header));
  // A smaller size only lowers size_, so the storage does not move.
  buffer_.ResizeForOverwrite(offset + header.num_bytes);
  RefreshView();
  // The padding after the elements goes out as zeros.
  std::memset(data_ + offset + sizeof(header) + num_bytes, 0,
              header.num_bytes - sizeof(header) - num_bytes);
}

std::span<uint8_t> Message::MutableArrayBytes(uint32_t offset) {
  // Refused on received copies, whose bytes stay unchanged.
  CHECK(owns_buffer_);
  CHECK(CheckArray(data_, size_, offset, 1, nullptr));
  ArrayHeader header;
  std::memcpy(&header, data_ + offset, sizeof(header));
  // The whole data area: elements of any width.
  return {data_ + offset + sizeof(ArrayHeader),
          header.num_bytes - sizeof(ArrayHeader)};
}

bool Message::GetArrayView(uint32_t offset, size_t element_size,
                           std::span<const uint8_t>* elements) const {
  return CheckArray(data_, size_, offset, element_size, elements);
}

uint32_t Message::AppendDriverObject(DriverObjectHolder object) {
  // Returns the object's position in driver_objects_, which is what indices in the parameters
  // refer to; an invalid object stores nothing and yields kInvalidDriverObjectIndex.
  if (!object.is_valid()) return kInvalidDriverObjectIndex;
  CHECK(driver_objects_.size() < kInvalidDriverObjectIndex);
  driver_objects_.push_back(std::move(object));
  return static_cast<uint32_t>(driver_objects_.size() - 1);
}

DriverObjectArrayData
Message::AppendDriverObjects(std::span<DriverObjectHolder> objects) {
  // The strict less-than keeps every index, the last included, below the sentinel. The holders are
  // moved out of the caller's span, and the range comes back as a first index and a count.
  CHECK(driver_objects_.size() + objects.size() < kInvalidDriverObjectIndex);
  const DriverObjectArrayData data{
      static_cast<uint32_t>(driver_objects_.size()),
      static_cast<uint32_t>(objects.size())};
  for (DriverObjectHolder& object : objects) {
    driver_objects_.push_back(std::move(object));
  }
  return data;
}

DriverObjectHolder Message::TakeDriverObject(uint32_t index) {
  if (index == kInvalidDriverObjectIndex) return {};
  CHECK(index < driver_objects_.size());
  // Moves the holder out but keeps its slot, so the other objects keep their indices.
  return std::move(driver_objects_[index]);
}

std::vector<DriverObjectHolder>
Message::TakeDriverObjects(DriverObjectArrayData data) {
  // Written as two comparisons so that first index plus count cannot wrap.
  CHECK(data.first_object_index <= driver_objects_.size());
  CHECK(data.num_objects <= driver_objects_.size() - data.first_object_index);
  std::vector<DriverObjectHolder> objects;
  objects.reserve(data.num_objects);
  for (uint32_t i = 0; i < data.num_objects; ++i) {
    objects.push_back(std::move(driver_objects_[data.first_object_index + i]));
  }
  return objects;
}

bool Message::CanTransmitOn(const DriverTransport& transport) const {
  for (const DriverObjectHolder& object : driver_objects_) {
    if (!object.CanTransmitOn(transport)) return false;
  }
  return true;
}

bool Message::Serialize(const DriverTransport& transport) {
  // With no objects, the header's table offset stays 0 and no handles go out.
  if (driver_objects_.empty()) return true;
  const size_t count = driver_objects_.size();
  // One zero-filled 64-bit entry per object, its offset stored at byte 16 of the header. Only
  // offsets are kept across the loop, because each later AllocateArray may move the buffer and
  // data_.
  const uint32_t table = AllocateArray<uint64_t>(count);
  const uint32_t table_offset = table;
  std::memcpy(data_ + offsetof(MessageHeader, driver_object_data_array),
              &table_offset, sizeof(table_offset));

  std::vector<DriverHandle> handles;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    // Every holder is moved out, so driver_objects_ holds only empty slots after the loop. An
    // invalid object, or one whose dimensions cannot be had, leaves its entry zero and marks
    // failure.
    DriverObjectHolder object = std::move(driver_objects_[i]);
    uint64_t entry = 0;
    if (!object.is_valid()) {
      ok = false;
      SetArrayElement<uint64_t>(table, i, entry);
      continue;
    }
    size_t num_bytes = 0;
    size_t num_handles = 0;
    if (!object.GetSerializedDimensions(transport, &num_bytes, &num_handles)) {
      ok = false;
      continue;
    }
    // The entry has 16 bits for the first handle and for the count: a wider
    // value would bind the handles to the wrong objects on the other side.
    const size_t first_handle = handles.size();
    if (first_handle > 0xFFFF || num_handles > 0xFFFF) {
      ok = false;
      continue;
    }
    uint32_t bytes_offset = 0;
    std::span<uint8_t> bytes;
    // An object with no bytes keeps byte offset 0; bytes is taken right after its allocation and
    // filled before the next one.
    if (num_bytes != 0) {
      bytes_offset = AllocateArray<uint8_t>(num_bytes);
      bytes = MutableArrayBytes(bytes_offset).first(num_bytes);
    }
    // This object's handle slots are zero-filled; on failure they are cut off again, so the next
    // object starts at the same index.
    handles.resize(first_handle + num_handles, 0);
    if (!object.Serialize(transport, bytes,
                          std::span(handles).subspan(first_handle))) {
      handles.resize(first_handle);
      ok = false;
      continue;
    }
    // Bits 0..31 hold the byte array offset, bits 32..47 the first handle index, and bits 48..63
    // the count. For offset 64, first handle 2 and one handle, the entry is 64 | 2 << 32 | 1 <<
    // 48.
    entry = bytes_offset | (static_cast<uint64_t>(first_handle) << 32) |
            (static_cast<uint64_t>(num_handles) << 48);
    SetArrayElement<uint64_t>(table, i, entry);
  }
  driver_objects_.clear();
  // transmissible_handles_ is left as it was; zero slots are skipped because no handle was written
  // there.
  if (!ok) {
    // The handles of the objects that did serialize would have travelled;
    // nothing travels now, so they go back to the driver.
    const ZavikDriver* driver = transport.driver_object().driver();
    for (DriverHandle handle : handles) {
      if (handle) driver->table->Close(driver, handle, 0, nullptr);
    }
    return false;
  }
  // Handles go out in this order, which the first-handle indices in the table refer to.
  transmissible_handles_.assign(handles.begin(), handles.end());
  return true;
}

bool Message::CopyAndCheckHeader(std::span<const uint8_t> bytes) {
  received_size_ = bytes.size();
  // At least one byte is allocated, so received_ is non-null, and has_received_data true, even for
  // an empty message.
  received_ = std::make_unique_for_overwrite<uint8_t[]>(
      std::max<size_t>(1, bytes.size()));
  if (!bytes.empty()) CopyBytes(received_.get(), bytes.data(), bytes.size());
  // The methods that CHECK owns_buffer_ now fail, any built bytes are released, and data_ views
  // the copy rather than the caller's bytes.
  owns_buffer_ = false;
  buffer_.Clear();
  data_ = received_.get();
  size_ = received_size_;

  if (size_ < kHeaderSize) return false;
  const uint8_t header_size = data_[0];
  const uint8_t header_version = data_[1];
  // Version 0 needs a header of exactly 24 bytes; a later version may declare a longer one, which
  // params_offset then skips. Version 1 with size 32 puts the parameter block at byte 32.
  if (header_version == 0 ? header_size != kHeaderSize
                          : header_size < kHeaderSize) {
    return false;
  }
  // The header size must keep the 8-byte alignment and lie within the message.
  if (header_size % 8 != 0 || header_size > size_) return false;
  return true;
}

bool Message::DeserializeUnknownType(const RawMessage& raw,
                                     const DriverTransport& transport) {
  // claimed[h] records that handle h is bound to an object; every nonzero handle still unclaimed
  // at the end is closed here.
  absl::InlinedVector<bool, 16> claimed(raw.num_handles, false);
  std::span<const DriverHandle> handles(raw.handles, raw.num_handles);
  bool ok = CopyAndCheckHeader({raw.data, raw.num_bytes});

  if (ok) {
    const uint32_t table_offset = header().driver_object_data_array;
    std::span<const uint8_t> table;
    // A zero offset means no table. A table that fails the array checks leaves table empty, so the
    // loop is skipped, but ok is false.
    if (table_offset != 0 &&
        !CheckArray(data_, size_, table_offset, sizeof(uint64_t), &table)) {
      ok = false;
    }
    const size_t count = table.size() / sizeof(uint64_t);
    driver_objects_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      uint64_t entry;
      std::memcpy(&entry, table.data() + i * sizeof(entry), sizeof(entry));
      const uint32_t bytes_offset = static_cast<uint32_t>(entry);
      // Decoded the way Serialize packs it: bits 32..47 hold the first handle, bits 48..63 the
      // count.
      const size_t first = (entry >> 32) & 0xFFFF;
      const size_t num = entry >> 48;
      std::span<const uint8_t> bytes;
      if (bytes_offset != 0 &&
          !CheckArray(data_, size_, bytes_offset, 1, &bytes)) {
        ok = false;
        continue;
      }
      // Written so first + num cannot wrap: with 3 handles, first 2 and num 2 fail because 2 > 3 -
      // 2.
      if (num > handles.size() || first > handles.size() - num) {
        ok = false;
        continue;
      }
      bool overlap = false;
      // An entry whose handles overlap an earlier entry's is rejected, so no handle goes to two
      // objects.
      for (size_t h = first; h < first + num; ++h) overlap |= claimed[h];
      if (overlap) {
        ok = false;
        continue;
      }
      // Handles are marked before the object is rebuilt, so they are not closed below even when
      // the rebuilt object is invalid.
      for (size_t h = first; h < first + num; ++h) claimed[h] = true;
      DriverObjectHolder object = DriverObjectHolder::Deserialize(
          transport, bytes, handles.subspan(first, num));
      if (!object.is_valid()) {
        ok = false;
        continue;
      }
      driver_objects_.push_back(std::move(object));
    }
  }

  // Handles that no object claimed have no owner but us.
  const ZavikDriver* driver = transport.driver_object().driver();
  // Runs whether or not the header and table passed, so a rejected message still leaves no
  // unclaimed handle open.
  for (size_t h = 0; h < handles.size(); ++h) {
    if (!claimed[h] && handles[h] != 0) {
      driver->table->Close(driver, handles[h], 0, nullptr);
    }
  }
  return ok;
}

bool Message::Deserialize(const RawMessage& raw,
                          const DriverTransport& transport,
                          std::span<const VersionMetadata> versions) {
  // The parameter check runs only after the copy, the header and the objects have all passed.
  return DeserializeUnknownType(raw, transport) && ValidateParameters(versions);
}

bool Message::DeserializeFromRelay(std::span<const uint8_t> bytes,
                                   std::vector<DriverObjectHolder> objects,
                                   std::span<const VersionMetadata> versions) {
  // The objects arrive already rebuilt, so there is no table or handle list to parse; any objects
  // held before are dropped first.
  if (!CopyAndCheckHeader(bytes)) return false;
  driver_objects_.clear();
  for (DriverObjectHolder& object : objects) {
    driver_objects_.push_back(std::move(object));
  }
  return ValidateParameters(versions);
}

bool Message::ValidateParameters(
    std::span<const VersionMetadata> versions) const {
  const size_t header_size = params_offset();
  // The block starts at the offset in header byte 0. Its size field must be a multiple of 8 and
  // fit between there and the message end; the check above keeps size_ - header_size from
  // wrapping.
  if (size_ < header_size + sizeof(StructHeader)) return false;
  const uint32_t block_size = ReadU32(data_ + header_size);
  if (block_size % 8 != 0 || block_size > size_ - header_size) return false;
  // A block too short for its struct header cannot hold any version.
  if (block_size < sizeof(StructHeader)) return false;
  const uint8_t* block = data_ + header_size;

  // claimed[i] lets each driver object be named by at most one parameter across all versions.
  absl::InlinedVector<bool, 16> claimed(driver_objects_.size(), false);
  bool first = true;
  // Versions are checked in the given order. The first must fit the block or the message is
  // rejected; a later one that does not fit ends the check with success. With block_size 16, a
  // version at offset 8 of size 8 fits, and a next version at offset 16 stops the loop with true.
  for (const VersionMetadata& version : versions) {
    if (block_size <= version.offset ||
        block_size - version.offset < version.size) {
      return !first;
    }
    first = false;
    for (const ParamMetadata& param : version.params) {
      const uint8_t* field = block + version.offset + param.offset;
      switch (param.type) {
      case ParamType::kData:
        break;
      case ParamType::kArray: {
        // A zero offset is an absent array; any other must pass the array checks for this
        // parameter's element size.
        const uint32_t offset = ReadU32(field);
        if (offset != 0 && !CheckArray(data_, size_, offset,
                                       param.array_element_size, nullptr)) {
          return false;
        }
        break;
      }
      case ParamType::kDriverObjectArray: {
        DriverObjectArrayData data;
        std::memcpy(&data, field, sizeof(data));
        // Two comparisons keep first index plus count from wrapping; each object in the range may
        // be claimed only once.
        if (data.first_object_index > claimed.size() ||
            data.num_objects > claimed.size() - data.first_object_index) {
          return false;
        }
        for (uint32_t i = 0; i < data.num_objects; ++i) {
          if (claimed[data.first_object_index + i]) return false;
          claimed[data.first_object_index + i] = true;
        }
        break;
      }
      case ParamType::kDriverObject: {
        const uint32_t index = ReadU32(field);
        // The sentinel names no object and claims nothing.
        if (index == kInvalidDriverObjectIndex) break;
        if (index >= claimed.size() || claimed[index]) return false;
        claimed[index] = true;
        break;
      }
      case ParamType::kEnum: {
        // A one-byte enum is read as one byte and any other size as four; the value may not exceed
        // max_value.
        const uint32_t value = param.size == 1 ? field[0] : ReadU32(field);
        if (value > param.max_value) return false;
        break;
      }
      }
    }
  }
  return true;
}

Message::ReceivedData Message::TakeReceivedData() {
  // Only a received message can be taken; afterwards data() is empty and has_received_data() is
  // false.
  CHECK(received_);
  ReceivedData data{std::move(received_), received_size_};
  received_size_ = 0;
  data_ = nullptr;
  size_ = 0;
  return data;
}

}  // namespace zavik
