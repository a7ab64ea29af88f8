/*
 * Builds, grows and parses channel messages held in one byte buffer laid out as header, optional
 * handle table, then payload. The constructor fixes the header kind and table size. header_bytes,
 * Payload and PayloadCapacity re-read the header bytes instead of storing offsets. Handles live in
 * handles_, and their wire values reach the table only when AttachHandlesInTransit runs.
 * Deserialize checks received bytes before copying them into a newly built message, and
 * ShutDownChannel is the one place that reaches Channel's private delegate and pending queue.
 */
#include "zavik/driver/channel_message.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"

namespace zavik::driver {

namespace {

uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The CHECK stops rather than truncating a value that does not fit the field.
void Write16(uint8_t* p, size_t v) {
  CHECK(v <= std::numeric_limits<uint16_t>::max());
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}
void Write32(uint8_t* p, size_t v) {
  CHECK(v <= std::numeric_limits<uint32_t>::max());
  const uint32_t w = static_cast<uint32_t>(v);
  std::memcpy(p, &w, 4);
}

// Four bytes per slot, rounded up to a multiple of 8: 1 slot gives 8, 2 give 8, 3 give 16 and 0
// gives 0.
size_t HandleTableBytes(size_t max_handles) {
  CHECK(max_handles <= std::numeric_limits<uint16_t>::max());
  return (max_handles * 4 + 7) & ~size_t{7};
}

}  // namespace

ChannelMessage::ChannelMessage(size_t capacity, size_t payload_size,
                               size_t max_handles, uint16_t message_type)
    : max_handles_(max_handles) {
  // A legacy header has no room for an in-band table; nothing makes one.
  CHECK(message_type != 0 || max_handles == 0);
  const size_t header =
      (message_type == 0 ? kLegacyHeaderBytes : kNormalHeaderBytes) +
      HandleTableBytes(max_handles);
  CHECK(capacity <= std::numeric_limits<uint32_t>::max() - header);
  CHECK(payload_size <= std::numeric_limits<uint32_t>::max() - header);
  capacity_ = std::max(capacity, payload_size) + header;
  size_ = payload_size + header;
  CHECK(capacity_ != 0);
  // make_unique of an array zero-fills it, so the handle count at offset 8, the reserved bytes and
  // the payload all start at zero.
  buffer_ = std::make_unique<uint8_t[]>(capacity_);
  uint8_t* b = buffer_.get();
  Write32(b, size_);
  if (message_type == 0) {
    Write16(b + 4, max_handles);
    Write16(b + 6, 0);
  } else {
    Write16(b + 4, header);
    Write16(b + 6, message_type);
  }
  if (max_handles != 0) {
    handle_table_ = b + kNormalHeaderBytes;
    // Only the slots get 0xFF, not the padding, so an unused slot reads 0xFFFFFFFF until handles
    // are attached. With one slot, bytes 20 to 23 stay zero.
    std::memset(handle_table_, 0xFF, max_handles * 4);
  }
}

ChannelMessage::~ChannelMessage() = default;

uint16_t ChannelMessage::message_type() const {
  return Read16(buffer_.get() + 6);
}

bool ChannelMessage::IsLegacy() const { return message_type() == 0; }

size_t ChannelMessage::header_bytes() const {
  return IsLegacy() ? kLegacyHeaderBytes : Read16(buffer_.get() + 4);
}

uint8_t* ChannelMessage::Payload() {
  const size_t offset = header_bytes();
  CHECK(capacity_ >= offset);
  return buffer_.get() + offset;
}

size_t ChannelMessage::PayloadCapacity() const {
  return capacity_ - header_bytes();
}

bool ChannelMessage::HasHandles() const {
  return Read16(buffer_.get() + (IsLegacy() ? 4 : 8)) != 0;
}

std::span<const uint8_t> ChannelMessage::Data() const {
  return {buffer_.get(), size_};
}
std::span<uint8_t> ChannelMessage::MutableData() {
  return {buffer_.get(), size_};
}
uint8_t* ChannelMessage::Header() { return buffer_.get(); }
uint8_t* ChannelMessage::LegacyHeader() { return buffer_.get(); }

bool ChannelMessage::GrowPayload(size_t payload_size) {
  const size_t header = header_bytes();
  const size_t room = PayloadCapacity();
  // Example: header 24 and room 8. A request for 6 only moves size_, one for 9 makes room max(9,
  // 16) = 16, and one for 100 then makes room 100.
  if (payload_size > room) {
    CHECK(room <= std::numeric_limits<uint32_t>::max() / 2);
    const size_t new_capacity = header + std::max(payload_size, 2 * room);
    CHECK(new_capacity <= std::numeric_limits<uint32_t>::max());
    auto grown = std::make_unique<uint8_t[]>(new_capacity);
    // The whole old buffer is copied, header and table included. handle_table_ is rebased because
    // it pointed into the freed buffer.
    std::memcpy(grown.get(), buffer_.get(), capacity_);
    buffer_ = std::move(grown);
    capacity_ = new_capacity;
    if (max_handles_ != 0) handle_table_ = buffer_.get() + kNormalHeaderBytes;
  }
  size_ = header + payload_size;
  Write32(buffer_.get(), size_);
  return true;
}

void ChannelMessage::AttachHandlesInTransit(
    std::vector<PlatformHandleInTransit> handles) {
  // A legacy header has no table. The handles must match the count already at offset 4, which is 0
  // for a built legacy message and the received count for a deserialized one.
  if (IsLegacy()) {
    const uint16_t count = Read16(buffer_.get() + 4);
    CHECK(handles.size() == count);
    handles_ = std::move(handles);
    return;
  }
  CHECK(handles.size() <= max_handles_);
  Write16(buffer_.get() + 8, handles.size());
  handles_ = std::move(handles);
  if (max_handles_ == 0) return;
  // The whole table, padding included, is zeroed first, so slots past the attached handles read 0,
  // not 0xFFFFFFFF. Any handles held before are replaced.
  std::memset(handle_table_, 0, HandleTableBytes(max_handles_));
  for (size_t i = 0; i < handles_.size(); ++i) {
    const uint32_t value = handles_[i].WireValue();
    std::memcpy(handle_table_ + 4 * i, &value, 4);
  }
}

void ChannelMessage::AttachHandles(std::vector<PlatformHandle> handles) {
  std::vector<PlatformHandleInTransit> wrapped;
  wrapped.reserve(handles.size());
  for (PlatformHandle& h : handles) wrapped.emplace_back(std::move(h));
  AttachHandlesInTransit(std::move(wrapped));
}

std::vector<PlatformHandleInTransit> ChannelMessage::TakeHandles() {
  return std::exchange(handles_, {});
}

void ChannelMessage::DisownTransferredHandles() {
  for (PlatformHandleInTransit& h : handles_) h.Disown();
}

std::unique_ptr<ChannelMessage>
ChannelMessage::Deserialize(std::span<const uint8_t> bytes,
                            std::vector<PlatformHandle> handles) {
  // Any refusal drops |handles| on return, closing every received handle.
  if (bytes.size() < kLegacyHeaderBytes) return nullptr;
  // Read from a private copy: the sender may still be changing shared bytes.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  const uint8_t* b = copy.data();
  const uint32_t total = Read32(b);
  const uint16_t type = Read16(b + 6);
  // An exact match refuses both a total past the bytes and trailing bytes past the total.
  if (total != copy.size()) return nullptr;
  std::unique_ptr<ChannelMessage> message;
  if (type == 0) {
    const uint16_t count = Read16(b + 4);
    if (count != handles.size()) return nullptr;
    message = std::make_unique<ChannelMessage>(
        total - kLegacyHeaderBytes, total - kLegacyHeaderBytes, 0, 0);
    // Copying over the constructed header keeps the received handle count at offset 4.
    std::memcpy(message->buffer_.get(), b, total);
    // The count at offset 4 is the handles', not table slots.
    message->handles_.reserve(handles.size());
    for (PlatformHandle& h : handles) {
      message->handles_.emplace_back(std::move(h));
    }
    return message;
  }
  if (copy.size() < kNormalHeaderBytes) return nullptr;
  const uint16_t header = Read16(b + 4);
  const uint16_t count = Read16(b + 8);
  if (header < kNormalHeaderBytes || header > total) return nullptr;
  const size_t table_bytes = header - kNormalHeaderBytes;
  if (table_bytes % 8 != 0) return nullptr;
  // Example: a header of 24 leaves an 8-byte table of 2 slots, so a count of 3 is refused.
  if (count > table_bytes / 4 || count != handles.size()) return nullptr;
  // Bytes 10 to 15 are reserved and must be zero.
  for (size_t i = 10; i < kNormalHeaderBytes; ++i) {
    if (b[i] != 0) return nullptr;
  }
  // Total minus header serves as both payload size and capacity, so the rebuilt buffer is exactly
  // total bytes and the memcpy below fills it.
  message = std::make_unique<ChannelMessage>(total - header, total - header,
                                             table_bytes / 4, type);
  // The table may be one slot larger than the count rounds to; keep the
  // received header as it is.
  if (message->header_bytes() != header) return nullptr;
  std::memcpy(message->buffer_.get(), b, total);
  message->handles_.reserve(handles.size());
  for (PlatformHandle& h : handles)
    message->handles_.emplace_back(std::move(h));
  return message;
}

bool ChannelMessage::ReadHandleValues(std::span<const uint8_t> bytes,
                                      std::vector<uint32_t>* values) {
  values->clear();
  if (bytes.size() < kLegacyHeaderBytes) return false;
  if (Read16(bytes.data() + 6) == 0) return true;  // legacy: no table
  if (bytes.size() < kNormalHeaderBytes) return false;
  const size_t header = Read16(bytes.data() + 4);
  const size_t count = Read16(bytes.data() + 8);
  // Example: header 24 with count 2 reads entries at 16 and 20, while count 3 needs a 28-byte
  // header and is refused. Only the header and count are checked, not the total at offset 0.
  if (header > bytes.size() || header < kNormalHeaderBytes + 4 * count) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    values->push_back(Read32(bytes.data() + kNormalHeaderBytes + 4 * i));
  }
  return true;
}

std::unique_ptr<ChannelMessage> CreateChannelMessage(size_t payload_size,
                                                     size_t max_handles) {
  return std::make_unique<ChannelMessage>(payload_size, payload_size,
                                          max_handles, 1);
}

// ShutDownImpl runs first, and the delegate pointer is cleared unless set_keep_delegate asked to
// keep it.
void ShutDownChannel(Channel* channel) {
  channel->ShutDownImpl();
  if (!channel->keep_delegate_) channel->delegate_ = nullptr;
  // Moving the pending entries into a local destroys them on return, dropping their bytes, handles
  // and companions.
  std::vector<Channel::PendingEntry> pending =
      std::exchange(channel->pending_, {});
}

}  // namespace zavik::driver
