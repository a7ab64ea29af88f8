// A Channel over the platform's handle channel: a reader thread turns each
// packet into a ChannelMessage for the delegate, and writes send the
// message's bytes with its handles.
#ifndef ZAVIK_DRIVER_OS_CHANNEL_H_
#define ZAVIK_DRIVER_OS_CHANNEL_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "base/win/scoped_handle.h"
#include "zavik/driver/channel_message.h"

namespace zavik::driver {

class OsChannel : public Channel {
 public:
  // |endpoint| is one end of a handle channel pair.
  OsChannel(base::win::ScopedHandle endpoint, ChannelDelegate* delegate);

  // Starts reading; the delegate is called on the reader thread.
  void Start();

  // Channel:
  void ShutDownImpl() override;
  void Write(std::unique_ptr<ChannelMessage> message) override;

  // False when the last write failed.
  bool last_write_ok() const { return last_write_ok_; }

 private:
  ~OsChannel() override;
  void ReadLoop();

  base::win::ScopedHandle endpoint_;
  std::mutex write_lock_;
  std::thread reader_;
  std::atomic<bool> shut_down_{false};
  bool last_write_ok_ = true;
};

}  // namespace zavik::driver

#endif  // ZAVIK_DRIVER_OS_CHANNEL_H_
