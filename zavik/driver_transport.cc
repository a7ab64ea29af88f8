/*
 * Wraps a driver transport handle as a reference-counted API object that the core can activate,
 * transmit on and listen to. Activate registers OnActivity with this object's address as the
 * context and takes a reference that the driver keeps until it reports deactivation. OnActivity
 * turns the context back into the transport, checks its kind, and routes messages and errors to
 * the listener, which set_listener and listener() guard with a mutex. Transmit first serializes
 * the message's driver objects for this transport, then passes the bytes and handles to the
 * driver. CreatePair asks the driver for two connected handles and wraps each one.
 */
#include "zavik/driver_transport.h"

#include <cstring>

#include "base/check.h"
#include "zavik/message.h"
#include "zavik/node_messages.h"

namespace zavik {

DriverTransport::DriverTransport(DriverObjectHolder transport)
    : ApiObject(kTransport), transport_(std::move(transport)) {}

DriverTransport::~DriverTransport() = default;

Ref<DriverTransport> DriverTransport::Create(DriverObjectHolder transport) {
  return Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport)));
}

std::pair<Ref<DriverTransport>, Ref<DriverTransport>>
DriverTransport::CreatePair(const ZavikDriver* driver, DriverTransport* first,
                            DriverTransport* second) {
  // Either both source transports are given or neither is; a zero handle below stands for a
  // missing one.
  CHECK((first == nullptr) == (second == nullptr));
  DriverHandle new_first = 0;
  DriverHandle new_second = 0;
  const Result result = driver->table->CreateTransports(
      driver, first ? first->transport_.handle() : 0,
      second ? second->transport_.handle() : 0, 0, nullptr, &new_first,
      &new_second);
  // No error path exists here: a failed CreateTransports stops the process.
  CHECK(result == kResultOk);
  return {Create(DriverObjectHolder(driver, new_first)),
          Create(DriverObjectHolder(driver, new_second))};
}

Result DriverTransport::Activate() {
  // The reference is taken before the call so that the object behind the context pointer stays
  // alive for the driver. If activation fails, it is released here so the count stays balanced.
  AddRef();  // Given back when the driver reports deactivation.
  const ZavikDriver* driver = transport_.driver();
  const Result result = driver->table->ActivateTransport(
      driver, transport_.handle(), reinterpret_cast<uintptr_t>(this),
      &DriverTransport::OnActivity, 0, nullptr);
  if (result != kResultOk) Release();
  return result;
}

Result DriverTransport::Deactivate() {
  // After TakeDriverObject the handle is 0, so there is nothing to deactivate.
  if (!transport_.is_valid()) return kResultFailedPrecondition;
  const ZavikDriver* driver = transport_.driver();
  return driver->table->DeactivateTransport(driver, transport_.handle(), 0,
                                            nullptr);
}

Result DriverTransport::Transmit(Message& message) {
  // Serialize fails when one of the message's driver objects cannot be serialized for this
  // transport, and then nothing is sent.
  if (!message.Serialize(*this)) return kResultFailedPrecondition;
  const ZavikDriver* driver = transport_.driver();
  std::span<const uint8_t> bytes = message.data();
  std::span<const DriverHandle> handles = message.transmissible_handles();
  // An empty handle list is passed as nullptr rather than as whatever data pointer the empty span
  // holds.
  return driver->table->Transmit(
      driver, transport_.handle(), bytes.data(), bytes.size(),
      handles.empty() ? nullptr : handles.data(), handles.size(), 0, nullptr);
}

void DriverTransport::set_listener(Ref<NodeMessageListener> listener) {
  // OnActivity reads the listener on the driver's delivery thread, so every access goes through
  // the mutex.
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

Ref<NodeMessageListener> DriverTransport::listener() {
  std::lock_guard lock(mutex_);
  // The Ref is returned by copy, so the caller keeps the listener alive even if it is replaced
  // meanwhile.
  return listener_;
}

// Closing a transport through the API object interface is always refused.
Result DriverTransport::Close() { return kResultInvalidArgument; }

// static
Result DriverTransport::OnActivity(uint64_t context, const void* data,
                                   size_t num_bytes,
                                   const DriverHandle* handles,
                                   size_t num_handles, uint32_t flags,
                                   const void* options) {
  // The context is the pointer Activate passed in. A context of 0, or one that points to any other
  // kind of API object, is rejected.
  auto* object = reinterpret_cast<ApiObject*>(static_cast<uintptr_t>(context));
  if (!object || object->kind() != kTransport) return kResultInvalidArgument;
  auto* transport = static_cast<DriverTransport*>(object);

  // Deactivation is tested before error, so flags with both bits set count as a deactivation. The
  // listener is cleared first because the Release below may delete the transport.
  if (flags & kTransportActivityDeactivated) {
    transport->set_listener(nullptr);
    transport->Release();  // The reference Activate took; may delete.
    return kResultOk;
  }

  // Without a listener there is nobody to hand anything to: a message is
  // refused, an error has nobody to tell.
  Ref<NodeMessageListener> listener = transport->listener();
  if (flags & kTransportActivityError) {
    if (listener) listener->OnTransportError();
    return kResultOk;
  }
  if (!listener) return kResultInvalidArgument;

  // The envelope handle is copied from the options block when one is given, and stays 0 otherwise;
  // memcpy avoids an unaligned read.
  DriverHandle envelope = 0;
  if (options)
    std::memcpy(&envelope, static_cast<const uint8_t*>(options) + 8,
                sizeof(envelope));
  RawMessage raw{static_cast<const uint8_t*>(data), num_bytes, handles,
                 num_handles};
  // A nonzero count with a null pointer is refused before the listener sees the message.
  if (num_bytes != 0 && data == nullptr) return kResultInvalidArgument;
  if (num_handles != 0 && handles == nullptr) return kResultInvalidArgument;
  // The listener's bool result becomes the driver result: false is reported as
  // kResultInvalidArgument.
  return listener->OnTransportMessage(raw, *transport, envelope)
             ? kResultOk
             : kResultInvalidArgument;
}

}  // namespace zavik
