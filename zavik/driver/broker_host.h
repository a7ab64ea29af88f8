// The privileged side of the shared-memory request protocol: a client that
// may not create shared memory itself asks for a buffer of some size, and
// the host creates a writable region, sends its handle into the client and
// replies with the region's identifier.
//
// Broker messages are the payload of a type-1 channel message and begin
// with an 8-byte header: kind (u32) and 4 zero bytes. Kind 1 (buffer
// request, 12 bytes) carries the requested size (u32); kind 2 (buffer
// response, 24 bytes) carries the region's 16-byte identifier, all zero
// when creation failed, with one handle attached on success.
#ifndef ZAVIK_DRIVER_BROKER_HOST_H_
#define ZAVIK_DRIVER_BROKER_HOST_H_

#include <cstdint>
#include <string>

#include "base/functional/callback.h"
#include "base/process/process.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "zavik/driver/channel_message.h"

namespace zavik::driver {

inline constexpr uint32_t kBrokerBufferRequest = 1;
inline constexpr uint32_t kBrokerBufferResponse = 2;

class BrokerHost : public ChannelDelegate,
                   public base::sequence_manager::DestructionObserver {
 public:
  using ErrorCallback = base::RepeatingCallback<void(const std::string&)>;

  // Deletes itself when its channel fails or its thread's sequence manager
  // goes away.
  BrokerHost(base::Process client, Ref<Channel> channel,
             ErrorCallback on_error);

  // ChannelDelegate:
  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<PlatformHandle> handles,
                        Ref<RefCounted> companion) override;
  void OnChannelError(ChannelError error) override;
  void OnChannelDestroyed() override {}

  // DestructionObserver:
  void OnSequenceManagerDestroyed() override;

 private:
  ~BrokerHost() override;

  void OnBufferRequest(uint32_t size);

  ErrorCallback on_error_;
  base::Process client_;
  Ref<Channel> channel_;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_BROKER_HOST_H_
