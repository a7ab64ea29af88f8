/*
 * Moves ChannelMessages over one endpoint of a handle channel. Start keeps a reference for a
 * reader thread whose loop receives packets, rebuilds messages with their handles and reports
 * messages or errors to the delegate. ShutDownImpl sets the shut-down flag, shuts the endpoint
 * down, and joins the reader, or detaches it when called on the reader itself. Write runs under
 * write_lock_ and either places the handles in the known remote process and sends only the bytes,
 * or sends the handles on the packet.
 */
#include "zavik/driver/os_channel.h"

#include <utility>
#include <vector>

#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handle_service.h"

namespace zavik::driver {

OsChannel::OsChannel(base::win::ScopedHandle endpoint,
                     ChannelDelegate* delegate)
    : Channel(delegate), endpoint_(std::move(endpoint)) {}

OsChannel::~OsChannel() { ShutDownImpl(); }

void OsChannel::Start() {
  // The matching Release runs on the reader thread after ReadLoop returns, so the object outlives
  // the loop even if the owner drops its reference first.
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
    // After shutdown, each handle that came with the last packet is closed at once by a
    // short-lived ScopedHandle, and the delegate hears nothing.
    if (shut_down_.load()) {
      for (win32::HANDLE h : raw) base::win::ScopedHandle closer(h);
      return;
    }
    ChannelDelegate* target = delegate();
    if (result == win32::HandleChannelResult::kMalformed) {
      if (target) target->OnChannelError(ChannelError::kReceivedMalformedData);
      // Malformed data does not end the loop; only results other than a message or malformed data
      // count as a disconnect.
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
    // With no handles on the packet, handles can only come from the message's table, whose values
    // must each have been placed here by the peer. A packet that carries handles skips the claim.
    if (raw.empty() && !ClaimPlacedHandles(bytes, &handles)) {
      if (target) target->OnChannelError(ChannelError::kReceivedMalformedData);
      continue;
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
      // Moves each local handle out of its wrapper so that the delegate owns the plain handles.
      received.push_back(std::move(h.local_handle()));
    }
    if (target) {
      target->OnChannelMessage(message->Payload(), message->PayloadSize(),
                               std::move(received), nullptr);
    }
  }
}

bool OsChannel::ClaimPlacedHandles(std::span<const uint8_t> bytes,
                                   std::vector<PlatformHandle>* handles) {
  std::vector<uint32_t> values;
  if (!ChannelMessage::ReadHandleValues(bytes, &values)) return false;
  for (uint32_t value : values) {
    const auto handle =
        reinterpret_cast<win32::HANDLE>(static_cast<uintptr_t>(value));
    if (!win32::ClaimPlacedHandle(handle)) {
      handles->clear();  // closes those claimed so far
      return false;
    }
    handles->emplace_back(base::win::ScopedHandle(handle));
  }
  return true;
}

void OsChannel::SetRemoteProcess(base::Process process) {
  std::lock_guard<std::mutex> guard(write_lock_);
  remote_process_ = std::move(process);
}

void OsChannel::ShutDownImpl() {
  // exchange makes the shutdown steps run once, even when the destructor follows an explicit
  // shutdown.
  if (shut_down_.exchange(true)) return;
  win32::HandleChannelShutdown(endpoint_.Get());
  if (reader_.joinable()) {
    // std::thread treats joining its own thread as an error. This path is taken when shutdown runs
    // on the reader, for example from a delegate callback or from the last Release there.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void OsChannel::Write(std::unique_ptr<ChannelMessage> message) {
  std::lock_guard<std::mutex> guard(write_lock_);
  if (remote_process_.IsValid() && !message->IsLegacy() &&
      message->HasHandles()) {
    std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
    for (PlatformHandleInTransit& h : handles) {
      // Invalid local handles are skipped and stay unplaced.
      if (!h.local_handle().is_valid()) continue;
      if (!h.TransferToProcess(remote_process_.Duplicate(),
                               /*untrusted=*/false)) {
        // The handle is gone; the message cannot go without it. Dropping
        // it takes back the duplicates already placed.
        last_write_ok_ = false;
        return;
      }
    }
    // Rewrites the table with the values placed in the peer.
    message->AttachHandlesInTransit(std::move(handles));
  }
  // A message's handles go one way: all placed in the receiver (the values
  // in its table are what travels), or all on the packet.
  std::vector<win32::HANDLE> values;
  size_t placed = 0;
  for (const PlatformHandleInTransit& h : message->handles()) {
    if (h.transferred()) {
      ++placed;
    } else if (h.local_handle().is_valid()) {
      values.push_back(h.local_handle().value());
    }
  }
  // Placed and packet handles must not mix. For example, with 3 handles of which 2 are placed and
  // 1 is invalid, placed is 2 and values is empty, but 2 != 3, so the write is refused.
  if (placed != 0 && (!values.empty() || placed != message->handles().size())) {
    last_write_ok_ = false;
    return;
  }
  const auto data = message->Data();
  last_write_ok_ = win32::HandleChannelSend(
      endpoint_.Get(), data.data(), data.size(), values.data(), values.size());
  // After a successful send, the placed handles are left to the peer rather than closed in it when
  // the message goes.
  if (last_write_ok_) message->DisownTransferredHandles();
}

}  // namespace zavik::driver
