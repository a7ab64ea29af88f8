/*
 * Encodes the driver objects into bytes and platform handles, and runs the transport's side of a
 * channel. Each object's GetSerializedDimensions reports how many bytes and handles its Serialize
 * will need, so the caller can size both spans before calling Serialize. Serialize fills them, and
 * in doing so gives up the handles it moves out. PortalAndBuffer nests SharedBuffer's encoding
 * directly after its own header. Transport holds a reference to itself from Activate until
 * OnChannelDestroyed, passes received handles to the core's activity handler as
 * WrappedPlatformHandle objects, and calls its teardown callback once it is destroyed.
 */
#include "zavik/driver/driver_object_kinds.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "win32/kernel32/handles.h"

namespace zavik::driver {

namespace {

// Aborts through CHECK if the value needs more than 32 bits. Writes in native byte order with no
// bounds check of its own, so callers must check the span's size before writing.
void Put32(std::span<uint8_t> data, size_t at, uint64_t value) {
  CHECK(value <= std::numeric_limits<uint32_t>::max());
  const uint32_t v = static_cast<uint32_t>(value);
  std::memcpy(data.data() + at, &v, 4);
}

void Put64(std::span<uint8_t> data, size_t at, uint64_t value) {
  std::memcpy(data.data() + at, &value, 8);
}

}  // namespace

// ---- SharedBuffer

bool SharedBuffer::GetSerializedDimensions(DriverObject*, size_t* num_bytes,
                                           size_t* num_handles) {
  *num_bytes = kHeaderBytes;
  *num_handles = 1;
  return true;
}

bool SharedBuffer::Serialize(DriverObject*, std::span<uint8_t> data,
                             std::span<PlatformHandle> handles) {
  if (!region_.IsValid() || data.size() < kHeaderBytes || handles.empty()) {
    return false;
  }
  Put32(data, 0, kHeaderBytes);
  // Only the low 32 bits of the size are kept; a 8192-byte region writes 8192.
  Put32(data, 4, region_.GetSize() & 0xFFFFFFFFu);
  Put32(data, 8, static_cast<uint32_t>(region_.GetMode()));
  Put32(data, 12, 0);
  // The identifier's low word goes at offset 16 and its high word at 24, which is the order the
  // unit test reads back.
  Put64(data, 16, region_.GetGUID().GetLowForSerialization());
  Put64(data, 24, region_.GetGUID().GetHighForSerialization());
  // This gives up the region's handle, so a second Serialize fails the validity check above.
  handles[0] = PlatformHandle(region_.PassPlatformHandle());
  return true;
}

// ---- TransmissiblePlatformHandle

bool TransmissiblePlatformHandle::Serialize(DriverObject*,
                                            std::span<uint8_t> data,
                                            std::span<PlatformHandle> handles) {
  // The 8-byte field holds the value 8, matching GetSerializedDimensions.
  if (data.size() < 8 || handles.empty()) return false;
  Put64(data, 0, 8);
  // Moving the handle out leaves handle_ invalid, so the handle can go out only once.
  handles[0] = std::move(handle_);
  return true;
}

// ---- PortalAndBuffer

PortalAndBuffer::PortalAndBuffer(uint32_t mode, uint64_t unit_size,
                                 std::shared_ptr<RoutingHandleHolder> portal,
                                 Ref<SharedBuffer> buffer,
                                 Ref<SharedBufferMapping> mapping,
                                 uint64_t position, uint64_t length)
    : mode_(mode), unit_size_(unit_size), portal_(std::move(portal)),
      buffer_(std::move(buffer)), mapping_(std::move(mapping)),
      position_(position), length_(length) {}

PortalAndBuffer::~PortalAndBuffer() {
  // The views point into the mapping; forget them before it goes.
  first_view_.reset();
  second_view_.reset();
}

void PortalAndBuffer::set_views(std::optional<std::span<uint8_t>> first,
                                std::optional<std::span<uint8_t>> second) {
  // Locked because the views share lock_ with Close and Serialize.
  std::lock_guard<std::mutex> guard(lock_);
  first_view_ = first;
  second_view_ = second;
}

void PortalAndBuffer::Close() {
  std::shared_ptr<RoutingHandleHolder> portal;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The holder is moved out under the lock and released only when |portal| leaves scope, after
    // the lock is gone. Another shared owner of the holder keeps the portal open, and the buffer
    // and mapping stay.
    portal = std::move(portal_);
  }
  // The portal closes when the holder's last reference goes.
}

bool PortalAndBuffer::IsSerializable() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Stays true until one Serialize has succeeded.
  return !sent_;
}

bool PortalAndBuffer::GetSerializedDimensions(DriverObject* transmitter,
                                              size_t* num_bytes,
                                              size_t* num_handles) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t buffer_bytes = 0;
  size_t buffer_handles = 0;
  // After a successful send buffer_ is null, so only the 24-byte header is counted, with no
  // handles. Before the send, a 4096-byte buffer gives 24 + 32 = 56 bytes and 1 handle.
  if (buffer_) {
    buffer_->GetSerializedDimensions(transmitter, &buffer_bytes,
                                     &buffer_handles);
  }
  // Guards the sum against size_t overflow.
  CHECK(buffer_bytes <= std::numeric_limits<size_t>::max() - kHeaderBytes);
  *num_bytes = kHeaderBytes + buffer_bytes;
  *num_handles = buffer_handles;
  return true;
}

bool PortalAndBuffer::Serialize(DriverObject* transmitter,
                                std::span<uint8_t> data,
                                std::span<PlatformHandle> handles) {
  std::lock_guard<std::mutex> guard(lock_);
  // The handles span is not checked here; the nested SharedBuffer::Serialize checks it.
  if (sent_ || !buffer_ || data.size() < kHeaderBytes) return false;
  Put32(data, 0, kHeaderBytes);
  Put32(data, 4, mode_);
  // unit_size_, position_ and length_ are 64-bit, so Put32 aborts if any of them is above 2^32-1.
  Put32(data, 8, unit_size_);
  Put32(data, 12, 0);
  Put32(data, 16, position_);
  Put32(data, 20, length_);
  // The buffer writes its 32-byte form right after the header and its handle into handles[0]. If
  // it fails, the header bytes are already written but sent_ stays false, so a later attempt is
  // possible.
  if (!buffer_->Serialize(transmitter, data.subspan(kHeaderBytes), handles)) {
    return false;
  }
  // Dropping the buffer and setting sent_ makes the object one-shot: IsSerializable and Serialize
  // both refuse from here on.
  buffer_.reset();
  sent_ = true;
  return true;
}

// ---- HandleBundle

HandleBundle::HandleBundle(uint64_t word, std::array<uint64_t, 7> handles)
    : word_(word), holders_{RoutingHandleHolder(handles[0]),
                            RoutingHandleHolder(handles[1]),
                            RoutingHandleHolder(handles[2]),
                            RoutingHandleHolder(handles[3]),
                            RoutingHandleHolder(handles[4]),
                            RoutingHandleHolder(handles[5]),
                            RoutingHandleHolder(handles[6])} {}

// ---- Transport

Transport::Transport(NodeType destination, base::Process remote_process,
                     PlatformHandle inactive_endpoint, bool trusted_peer,
                     bool second_trust)
    : destination_(destination), remote_process_(std::move(remote_process)),
      trusted_peer_(trusted_peer), second_trust_(second_trust),
      inactive_endpoint_(std::move(inactive_endpoint)) {}

Transport::~Transport() {
  if (teardown_) {
    // The record always reads {24, 0, 1}, and the callback gets it before any member is released.
    static constexpr TeardownRecord kRecord = {sizeof(TeardownRecord), 0, 1};
    teardown_(teardown_context_, &kRecord);
  }
  task_runner_ = nullptr;
  self_.reset();
  channel_.reset();
  queue_.clear();
  inactive_endpoint_.Close();
  remote_process_.Close();
}

void Transport::Activate(Ref<Channel> channel, uint64_t listener,
                         TransportActivityHandler handler,
                         scoped_refptr<base::SequencedTaskRunner> task_runner) {
  std::lock_guard<std::mutex> guard(lock_);
  channel_ = std::move(channel);
  listener_ = listener;
  handler_ = handler;
  task_runner_ = std::move(task_runner);
  // This self-reference keeps the transport alive even after every outside reference is dropped;
  // only OnChannelDestroyed releases it. handler_ is called later without a null check, so
  // Activate must come before any channel callback.
  self_ = WrapRefCounted(this);
}

bool Transport::RemoteIsCurrent() const {
  // This matches either the current-process pseudo-handle or a separately opened handle that has
  // this process's id.
  return remote_process_.IsValid() &&
         (remote_process_.IsCurrent() ||
          remote_process_.Pid() == base::Process::Current().Pid());
}

bool Transport::SendsRemoteProcess(DriverObject* transmitter) const {
  // There is nothing to pass on if there is no process or if it is this one.
  if (!remote_process_.IsValid() || RemoteIsCurrent()) return false;
  // Only a transport may transmit another; anything else counts as no
  // reason to pass the process on.
  auto* via = dynamic_cast<Transport*>(transmitter);
  return via &&
         (via->destination() == NodeType::kBroker || via->trusted_peer());
}

bool Transport::GetSerializedDimensions(DriverObject* transmitter,
                                        size_t* num_bytes,
                                        size_t* num_handles) {
  *num_bytes = kSerializedBytes;
  *num_handles = SendsRemoteProcess(transmitter) ? 2 : 1;
  return true;
}

bool Transport::Serialize(DriverObject* transmitter, std::span<uint8_t> data,
                          std::span<PlatformHandle> handles) {
  const bool with_process = SendsRemoteProcess(transmitter);
  if (data.size() < kSerializedBytes ||
      handles.size() < (with_process ? 2u : 1u)) {
    return false;
  }
  // The layout is: bytes 0-3 the destination type, byte 4 remote-is-current, byte 5 trusted, byte
  // 6 second trust. Byte 7 is never written.
  Put32(data, 0, static_cast<uint32_t>(destination_));
  data[4] = RemoteIsCurrent() ? 1 : 0;
  data[5] = trusted_peer_ ? 1 : 0;
  data[6] = second_trust_ ? 1 : 0;
  // The endpoint is moved out below, so serializing a second time aborts here.
  CHECK(inactive_endpoint_.is_valid());
  handles[0] = std::move(inactive_endpoint_);
  if (with_process) {
    // A duplicate is sent, so the transport keeps its own process handle.
    base::Process duplicate = remote_process_.Duplicate();
    CHECK(duplicate.IsValid());
    handles[1] = PlatformHandle(base::win::ScopedHandle(duplicate.Release()));
  }
  return true;
}

void Transport::OnChannelMessage(const void* payload, size_t payload_size,
                                 std::vector<PlatformHandle> handles,
                                 Ref<RefCounted> companion) {
  std::vector<DriverHandle> objects;
  objects.reserve(handles.size());
  for (PlatformHandle& h : handles) {
    // The core owns the new object's one reference through its address.
    objects.push_back(reinterpret_cast<DriverHandle>(
        new WrappedPlatformHandle(std::move(h))));
  }
  handles.clear();
  // The options are always non-null, even when |companion| is null.
  const ActivityOptions options = {sizeof(ActivityOptions), companion.get()};
  const Result result = handler_(listener_, payload, payload_size,
                                 objects.data(), objects.size(), 0, &options);
  // Any other result becomes an error report, so the handler is called a second time, this time
  // with kTransportActivityError.
  if (result != kResultOk && result != kResultUnimplemented) {
    OnChannelError(ChannelError::kReceivedMalformedData);
  }
}

void Transport::OnChannelError(ChannelError) {
  // Error notices carry no data, no handles and no options.
  handler_(listener_, nullptr, 0, nullptr, 0, kTransportActivityError, nullptr);
}

void Transport::OnChannelDestroyed() {
  handler_(listener_, nullptr, 0, nullptr, 0, kTransportActivityDeactivated,
           nullptr);
  Ref<Transport> self;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The self-reference is moved out under the lock, but it is released after the lock goes,
    // because dropping it may run the destructor and its teardown callback.
    self = std::move(self_);
  }
  // |self| may have been the last reference.
}

void Transport::Close() {
  Ref<Channel> channel;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second Close finds channel_ null and shuts nothing down.
    channel = std::move(channel_);
  }
  if (channel) ShutDownChannel(channel.get());
}

}  // namespace zavik::driver
