// The far end of the cross-process channel tests.
//
//   zavik_channel_child <socket descriptor>
//
// Serves a broker host on the inherited channel. A message whose payload
// is "touch" sets every event it carries and writes "child" at the start of
// every section it carries, then answers "touched". The process ends when
// the channel closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "base/win/scoped_handle.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/synch.h"
#include "zavik/driver/broker_host.h"
#include "zavik/driver/os_channel.h"

namespace {

using namespace zavik::driver;

class ChildDelegate : public ChannelDelegate {
 public:
  void set_channel(OsChannel* channel) { channel_ = channel; }
  void set_broker(BrokerHost* broker) { broker_ = broker; }
  std::future<void> done() { return done_.get_future(); }

  void OnChannelMessage(const void* payload, size_t size,
                        std::vector<PlatformHandle> handles,
                        zavik::Ref<zavik::RefCounted> companion) override {
    const std::string text(static_cast<const char*>(payload), size);
    if (text != "touch") {
      broker_->OnChannelMessage(payload, size, std::move(handles),
                                std::move(companion));
      return;
    }
    for (PlatformHandle& h : handles) {
      if (win32::SetEvent(h.value())) continue;
      void* view =
          win32::MapViewOfFile(h.value(), win32::FILE_MAP_ALL_ACCESS, 0, 0, 0);
      if (view) {
        std::memcpy(view, "child", 6);
        win32::UnmapViewOfFile(view);
      }
    }
    auto reply = CreateChannelMessage(7, 0);
    std::memcpy(reply->Payload(), "touched", 7);
    channel_->Write(std::move(reply));
  }
  void OnChannelError(ChannelError) override { done_.set_value(); }
  void OnChannelDestroyed() override {}

 private:
  OsChannel* channel_ = nullptr;
  BrokerHost* broker_ = nullptr;
  std::promise<void> done_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ChildDelegate delegate;
  auto channel = zavik::MakeRefCounted<OsChannel>(
      base::win::ScopedHandle(
          win32::HandleChannelFromDescriptor(std::atoi(argv[1]))),
      &delegate);
  delegate.set_channel(channel.get());
  // The client is this host's own peer, which it cannot name: its handles
  // ride on the channel instead of being placed beforehand.
  delegate.set_broker(
      new BrokerHost(base::Process(), channel, BrokerHost::ErrorCallback()));
  std::future<void> done = delegate.done();
  channel->Start();
  done.wait();
  std::fflush(stdout);
  std::_Exit(0);
}
