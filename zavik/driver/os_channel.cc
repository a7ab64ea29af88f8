#include "zavik/driver/os_channel.h"

#include <utility>
#include <vector>

#include "win32/kernel32/handle_channel.h"

namespace zavik::driver {

OsChannel::OsChannel(base::win::ScopedHandle endpoint,
                     ChannelDelegate* delegate)
    : Channel(delegate), endpoint_(std::move(endpoint)) {}

OsChannel::~OsChannel() { ShutDownImpl(); }

void OsChannel::Start() {
  AddRef();  // the reader keeps the channel alive until it ends
  reader_ = std::thread([this] {
    ReadLoop();
    Release();
  });
}

void OsChannel::ReadLoop() {
  for (;;) {
    std::vector<uint8_t> bytes;
    std::vector<win32::HANDLE> raw;
    const win32::HandleChannelResult result =
        win32::HandleChannelReceive(endpoint_.Get(), &bytes, &raw);
    if (shut_down_.load()) {
      for (win32::HANDLE h : raw) base::win::ScopedHandle closer(h);
      return;
    }
    ChannelDelegate* target = delegate();
    if (result == win32::HandleChannelResult::kMalformed) {
      if (target) target->OnChannelError(ChannelError::kReceivedMalformedData);
      continue;
    }
    if (result != win32::HandleChannelResult::kMessage) {
      if (target) target->OnChannelError(ChannelError::kDisconnected);
      return;
    }
    std::vector<PlatformHandle> handles;
    for (win32::HANDLE h : raw) {
      handles.emplace_back(base::win::ScopedHandle(h));
    }
    std::unique_ptr<ChannelMessage> message =
        ChannelMessage::Deserialize(bytes, std::move(handles));
    if (!message) {
      if (target) target->OnChannelError(ChannelError::kReceivedMalformedData);
      continue;
    }
    std::vector<PlatformHandleInTransit> in_transit = message->TakeHandles();
    std::vector<PlatformHandle> received;
    received.reserve(in_transit.size());
    for (PlatformHandleInTransit& h : in_transit) {
      received.push_back(std::move(h.local_handle()));
    }
    if (target) {
      target->OnChannelMessage(message->Payload(), message->PayloadSize(),
                               std::move(received), nullptr);
    }
  }
}

void OsChannel::ShutDownImpl() {
  if (shut_down_.exchange(true)) return;
  win32::HandleChannelShutdown(endpoint_.Get());
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void OsChannel::Write(std::unique_ptr<ChannelMessage> message) {
  std::vector<win32::HANDLE> values;
  for (const PlatformHandleInTransit& h : message->handles()) {
    // A duplicate already placed in the receiver travels by its value in
    // the table; only handles still held here ride on the packet.
    if (h.local_handle().is_valid()) values.push_back(h.local_handle().value());
  }
  const auto data = message->Data();
  std::lock_guard<std::mutex> guard(write_lock_);
  last_write_ok_ = win32::HandleChannelSend(
      endpoint_.Get(), data.data(), data.size(), values.data(), values.size());
  if (last_write_ok_) message->DisownTransferredHandles();
}

}  // namespace zavik::driver
