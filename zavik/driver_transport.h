// A transport of the driver, as the core holds it: the driver object, and
// the listener that receives what arrives on it.
#ifndef ZAVIK_DRIVER_TRANSPORT_H_
#define ZAVIK_DRIVER_TRANSPORT_H_

#include <mutex>
#include <utility>

#include "zavik/api_object.h"
#include "zavik/driver_object_holder.h"

namespace zavik {

class Message;
class NodeMessageListener;

class DriverTransport : public ApiObject {
 public:
  static Ref<DriverTransport> Create(DriverObjectHolder transport);
  // Two new connected transports, made from the two given ones (or from
  // none). A driver that cannot make them is a fatal error.
  static std::pair<Ref<DriverTransport>, Ref<DriverTransport>>
  CreatePair(const ZavikDriver* driver, DriverTransport* first,
             DriverTransport* second);

  // The driver holds a reference on the transport until it reports
  // deactivation.
  Result Activate();
  Result Deactivate();
  // Serializes the message's driver objects for this transport and hands
  // the bytes to the driver; 9 when an object cannot be serialized.
  Result Transmit(Message& message);

  void set_listener(Ref<NodeMessageListener> listener);
  Ref<NodeMessageListener> listener();

  const DriverObjectHolder& driver_object() const { return transport_; }
  DriverObjectHolder TakeDriverObject() { return std::move(transport_); }

  // ApiObject:
  Result Close() override;

  // The function the driver calls with this transport's activity.
  static Result OnActivity(uint64_t context, const void* data, size_t num_bytes,
                           const DriverHandle* handles, size_t num_handles,
                           uint32_t flags, const void* options);

 private:
  explicit DriverTransport(DriverObjectHolder transport);
  ~DriverTransport() override;

  DriverObjectHolder transport_;
  std::mutex mutex_;
  Ref<NodeMessageListener> listener_;
};

}  // namespace zavik

#endif  // ZAVIK_DRIVER_TRANSPORT_H_
