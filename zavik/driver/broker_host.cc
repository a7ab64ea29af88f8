/*
 * Serves buffer requests from a channel: OnChannelMessage picks out 12-byte request payloads, and
 * OnBufferRequest replies with a 24-byte response carrying a new writable region's GUID and, on
 * success, its handle. The host deletes itself on a channel error or when the sequence manager
 * goes away. Its destructor then shuts the channel down and closes the client process.
 */
#include "zavik/driver/broker_host.h"

#include <cstring>
#include <utility>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/writable_shared_memory_region.h"

namespace zavik::driver {

BrokerHost::BrokerHost(base::Process client, Ref<Channel> channel,
                       ErrorCallback on_error)
    : on_error_(std::move(on_error)), client_(std::move(client)),
      channel_(std::move(channel)) {}

BrokerHost::~BrokerHost() {
  if (channel_) {
    ShutDownChannel(channel_.get());
    channel_.reset();
  }
  client_.Close();
}

void BrokerHost::OnChannelMessage(const void* payload, size_t payload_size,
                                  std::vector<PlatformHandle> handles,
                                  Ref<RefCounted> companion) {
  // Only an exact 12-byte payload is read, and bytes 4 to 7 are not looked at. Any other kind or
  // length gets no reply.
  if (payload_size == 12) {
    uint32_t kind;
    uint32_t size;
    std::memcpy(&kind, payload, 4);
    std::memcpy(&size, static_cast<const uint8_t*>(payload) + 8, 4);
    if (kind == kBrokerBufferRequest) OnBufferRequest(size);
  }
  // Received handles and the companion go in every case.
  handles.clear();
  companion.reset();
}

void BrokerHost::OnBufferRequest(uint32_t size) {
  base::WritableSharedMemoryRegion region =
      base::WritableSharedMemoryRegion::Create(size);
  std::vector<PlatformHandleInTransit> handles;
  // Stays all zero when creation fails, as with a size of 0, so the client still gets a response,
  // with no handle attached.
  uint64_t guid[2] = {0, 0};
  if (region.IsValid()) {
    guid[0] = region.GetGUID().GetHighForSerialization();
    guid[1] = region.GetGUID().GetLowForSerialization();
    base::PlatformSharedMemoryRegion platform =
        base::WritableSharedMemoryRegion::TakeHandleForSerialization(
            std::move(region));
    handles.emplace_back(PlatformHandle(platform.PassPlatformHandle()));
  }
  std::unique_ptr<ChannelMessage> message =
      CreateChannelMessage(24, handles.size());
  uint8_t* out = message->Payload();
  const uint32_t kind = kBrokerBufferResponse;
  std::memset(out, 0, 24);
  std::memcpy(out, &kind, 4);
  std::memcpy(out + 8, guid, 16);
  // The transfer comes before attaching because AttachHandlesInTransit copies each handle's
  // WireValue into the table at that moment.
  if (!handles.empty() && client_.IsValid() && !client_.IsCurrent()) {
    for (PlatformHandleInTransit& h : handles) {
      h.TransferToProcess(client_.Duplicate(), false);
    }
  }
  message->AttachHandlesInTransit(std::move(handles));
  channel_->Write(std::move(message));
}

void BrokerHost::OnChannelError(ChannelError error) {
  if (error == ChannelError::kReceivedMalformedData && on_error_) {
    on_error_.Run("Broker host received malformed message");
  }
  // Members must not be touched after this; the destructor also shuts the channel down.
  delete this;
}

void BrokerHost::OnSequenceManagerDestroyed() { delete this; }

}  // namespace zavik::driver
