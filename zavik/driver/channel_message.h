// The unit an operating-system channel carries: one buffer holding a
// header, an in-band table of handle values and the payload, plus the
// handles themselves, kept out of band until the channel sends them.
//
// Normal header (16 bytes, little-endian): total bytes (32), header bytes
// including the handle table (16), message type (16, not 0), handle count
// (16), six zero bytes; then one 32-bit entry per handle slot, padded to a
// multiple of 8. Legacy header (type 0, 8 bytes): total bytes (32), handle
// count (16), type (16); its handles travel only out of band.
#ifndef ZAVIK_DRIVER_CHANNEL_MESSAGE_H_
#define ZAVIK_DRIVER_CHANNEL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zavik/driver/platform_handle.h"
#include "zavik/ref_counted.h"

namespace zavik::driver {

class ChannelMessage {
 public:
  static constexpr size_t kNormalHeaderBytes = 16;
  static constexpr size_t kLegacyHeaderBytes = 8;

  // A message of |message_type| (0 selects the legacy header). The payload
  // holds |payload_size| bytes in a buffer with room for |capacity|.
  ChannelMessage(size_t capacity, size_t payload_size, size_t max_handles,
                 uint16_t message_type);
  ChannelMessage(const ChannelMessage&) = delete;
  ChannelMessage& operator=(const ChannelMessage&) = delete;
  virtual ~ChannelMessage();

  // Makes the payload |payload_size| bytes long, growing the buffer to at
  // least twice its payload room when needed. Never shrinks the buffer.
  virtual bool GrowPayload(size_t payload_size);
  virtual std::span<const uint8_t> Data() const;
  virtual std::span<uint8_t> MutableData();
  virtual size_t PayloadCapacity() const;
  virtual bool HasHandles() const;
  virtual bool IsLegacy() const;
  virtual uint8_t* Header();
  virtual uint8_t* LegacyHeader();
  virtual void
  AttachHandlesInTransit(std::vector<PlatformHandleInTransit> handles);
  virtual void AttachHandles(std::vector<PlatformHandle> handles);
  virtual std::vector<PlatformHandleInTransit> TakeHandles();

  uint8_t* Payload();
  size_t PayloadSize() const { return size_ - header_bytes(); }
  uint16_t message_type() const;
  size_t header_bytes() const;
  size_t max_handles() const { return max_handles_; }
  const std::vector<PlatformHandleInTransit>& handles() const {
    return handles_;
  }

  // Called by a channel once the message is written: the receiver owns the
  // duplicates now, so destroying the message must not close them.
  void DisownTransferredHandles();

  // The handle values in the in-band table of the message in |bytes| (none
  // for a legacy message); false when the header does not hold the table
  // it announces.
  static bool ReadHandleValues(std::span<const uint8_t> bytes,
                               std::vector<uint32_t>* values);

  // A message rebuilt from received bytes and handles, or null when the
  // bytes do not form a well-made message (then the handles are closed).
  static std::unique_ptr<ChannelMessage>
  Deserialize(std::span<const uint8_t> bytes,
              std::vector<PlatformHandle> handles);

 private:
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  const size_t max_handles_;
  std::vector<PlatformHandleInTransit> handles_;
  uint8_t* handle_table_ = nullptr;
};

// A normal message (type 1) whose payload and payload room are both
// |payload_size|.
std::unique_ptr<ChannelMessage> CreateChannelMessage(size_t payload_size,
                                                     size_t max_handles);

// Error kinds a channel reports to its delegate.
enum class ChannelError : uint32_t {
  kDisconnected = 0,
  kReceivedMalformedData = 2,
};

// The receiver of what arrives on a channel.
class ChannelDelegate {
 public:
  virtual ~ChannelDelegate() = default;
  virtual bool ShouldKeepHandlesForTesting() { return false; }
  virtual void OnChannelMessage(const void* payload, size_t payload_size,
                                std::vector<PlatformHandle> handles,
                                Ref<RefCounted> companion) = 0;
  virtual void OnChannelError(ChannelError error) = 0;
  virtual void OnChannelDestroyed() = 0;
};

// An operating-system channel, used through this interface only.
class Channel : public RefCounted {
 public:
  // Stops the channel's I/O; the delegate hears nothing afterwards unless
  // the channel was asked to keep it.
  virtual void ShutDownImpl() = 0;
  // Takes ownership of |message|.
  virtual void Write(std::unique_ptr<ChannelMessage> message) = 0;

  ChannelDelegate* delegate() const { return delegate_; }
  void set_delegate(ChannelDelegate* delegate) { delegate_ = delegate; }
  void set_keep_delegate(bool keep) { keep_delegate_ = keep; }

  struct PendingEntry {
    std::vector<uint8_t> bytes;
    std::vector<PlatformHandle> handles;
    Ref<RefCounted> companion;
  };
  std::vector<PendingEntry>& pending_entries() { return pending_; }

 protected:
  explicit Channel(ChannelDelegate* delegate) : delegate_(delegate) {}

 private:
  friend void ShutDownChannel(Channel* channel);
  ChannelDelegate* delegate_;
  bool keep_delegate_ = false;
  std::vector<PendingEntry> pending_;
};

void ShutDownChannel(Channel* channel);

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_CHANNEL_MESSAGE_H_
