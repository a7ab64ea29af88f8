// A Channel over the platform's handle channel: a reader thread turns each
// packet into a ChannelMessage for the delegate, and writes send the
// message's bytes with its handles.
//
// Handles cross in one of two ways, one per message. Without a known peer
// process they ride on the packet. Once the peer process is known, every
// handle is first duplicated into it (through its handle service) and only
// the values in the message's handle table travel; the receiver claims
// exactly those values, so a peer cannot make it adopt handles it was not
// given.
#ifndef ZAVIK_DRIVER_OS_CHANNEL_H_
#define ZAVIK_DRIVER_OS_CHANNEL_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "zavik/driver/channel_message.h"

namespace zavik::driver {

class OsChannel : public Channel {
 public:
  // |endpoint| is one end of a handle channel pair.
  OsChannel(base::win::ScopedHandle endpoint, ChannelDelegate* delegate);

  // Starts reading; the delegate is called on the reader thread.
  void Start();

  // The process at the other end; from now on written handles are placed
  // in it before the message goes.
  void SetRemoteProcess(base::Process process);

  // Channel:
  void ShutDownImpl() override;
  void Write(std::unique_ptr<ChannelMessage> message) override;

  // False when the last write failed.
  bool last_write_ok() const { return last_write_ok_; }

 private:
  ~OsChannel() override;
  void ReadLoop();

  // The handles of a message whose handles were placed here by the peer;
  // false (closing those already claimed) when a value was not placed.
  static bool ClaimPlacedHandles(std::span<const uint8_t> bytes,
                                 std::vector<PlatformHandle>* handles);

  base::win::ScopedHandle endpoint_;
  std::mutex write_lock_;
  base::Process remote_process_;  // guarded by |write_lock_|
  std::thread reader_;
  std::atomic<bool> shut_down_{false};
  bool last_write_ok_ = true;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_OS_CHANNEL_H_
