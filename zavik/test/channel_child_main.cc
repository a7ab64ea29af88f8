// The far end of the cross-process channel tests.
//
//   zavik_channel_child <socket descriptor> [transfer]
//
// Serves a broker host on the inherited channel and first answers
// "ready". With "transfer" the child starts its handle service and places
// every handle it sends in its parent (the broker's client) beforehand.
// A message whose payload is "touch" sets every event it carries, writes
// "child" at the start of every section and into every file it carries,
// then answers "touched". The process ends when the channel closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handle_service.h"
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
        continue;
      }
      win32::DWORD written = 0;
      win32::WriteFile(h.value(), "child", 5, &written, nullptr);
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
  if (argc != 2 && argc != 3) return 2;
  const bool transfer = argc == 3 && std::strcmp(argv[2], "transfer") == 0;
  if (transfer && !win32::StartHandleService()) return 3;
  ChildDelegate delegate;
  auto channel = zavik::MakeRefCounted<OsChannel>(
      base::win::ScopedHandle(
          win32::HandleChannelFromDescriptor(std::atoi(argv[1]))),
      &delegate);
  delegate.set_channel(channel.get());
  // Without a client process the host's handles ride on the channel
  // instead of being placed in the client beforehand.
  base::Process client;
  if (transfer) {
    client = base::Process::Open(static_cast<base::ProcessId>(getppid()));
    if (!client.IsValid()) return 4;
    channel->SetRemoteProcess(client.Duplicate());
  }
  delegate.set_broker(
      new BrokerHost(std::move(client), channel, BrokerHost::ErrorCallback()));
  std::future<void> done = delegate.done();
  channel->Start();
  auto ready = CreateChannelMessage(5, 0);
  std::memcpy(ready->Payload(), "ready", 5);
  channel->Write(std::move(ready));
  done.wait();
  std::fflush(stdout);
  std::_Exit(0);
}
