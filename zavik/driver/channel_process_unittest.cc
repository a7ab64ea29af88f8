// Two processes exchanging channel messages with handles, and a broker host
// in the far process answering a buffer request.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "zavik/driver/broker_host.h"
#include "zavik/driver/os_channel.h"

namespace zavik::driver {
namespace {

struct Received {
  std::string payload;
  std::vector<PlatformHandle> handles;
};

class Collector : public ChannelDelegate {
 public:
  void OnChannelMessage(const void* payload, size_t size,
                        std::vector<PlatformHandle> handles,
                        Ref<RefCounted>) override {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back({std::string(static_cast<const char*>(payload), size),
                         std::move(handles)});
    changed_.notify_all();
  }
  void OnChannelError(ChannelError) override {}
  void OnChannelDestroyed() override {}

  bool Next(Received* out) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !messages_.empty(); })) {
      return false;
    }
    *out = std::move(messages_.front());
    messages_.pop_front();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Received> messages_;
};

class ChannelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    child_ = fork();
    if (child_ == 0) {
      dup2(fds[1], 3);  // without close-on-exec
      execl(ZAVIK_CHANNEL_CHILD_PATH, ZAVIK_CHANNEL_CHILD_PATH, "3", nullptr);
      _exit(127);
    }
    close(fds[1]);
    channel_ = MakeRefCounted<OsChannel>(
        base::win::ScopedHandle(win32::HandleChannelFromDescriptor(fds[0])),
        &collector_);
    channel_->Start();
  }
  void TearDown() override {
    ShutDownChannel(channel_.get());
    channel_.reset();
    int status = 0;
    // The child ends once its channel closes.
    waitpid(child_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  pid_t child_ = -1;
  Collector collector_;
  Ref<OsChannel> channel_;
};

TEST_F(ChannelProcessTest, HandlesWorkOnTheOtherSide) {
  PlatformHandle event(base::win::ScopedHandle(win32::CreateEventW(
      nullptr, win32::TRUE, win32::FALSE, u"zavik-channel-event")));
  PlatformHandle section(base::win::ScopedHandle(
      win32::CreateFileMappingW(win32::INVALID_HANDLE_VALUE, nullptr,
                                win32::PAGE_READWRITE, 0, 4096, nullptr)));
  ASSERT_TRUE(event.is_valid());
  ASSERT_TRUE(section.is_valid());
  const win32::HANDLE event_value = event.value();
  const win32::HANDLE section_value = section.value();
  // Duplicates travel; the originals stay here to check the effects.
  win32::HANDLE dup_event = nullptr, dup_section = nullptr;
  ASSERT_TRUE(win32::DuplicateHandle(
      win32::GetCurrentProcess(), event_value, win32::GetCurrentProcess(),
      &dup_event, 0, win32::FALSE, win32::DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(win32::DuplicateHandle(
      win32::GetCurrentProcess(), section_value, win32::GetCurrentProcess(),
      &dup_section, 0, win32::FALSE, win32::DUPLICATE_SAME_ACCESS));

  const size_t open_before = win32::OpenHandleCountForTesting();
  auto message = CreateChannelMessage(5, 2);
  std::memcpy(message->Payload(), "touch", 5);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::win::ScopedHandle(dup_event));
  handles.emplace_back(base::win::ScopedHandle(dup_section));
  message->AttachHandles(std::move(handles));
  channel_->Write(std::move(message));
  ASSERT_TRUE(channel_->last_write_ok());
  // Sent handles are the far side's now; this side's copies are gone.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before - 2);

  Received reply;
  ASSERT_TRUE(collector_.Next(&reply));
  EXPECT_EQ(reply.payload, "touched");
  EXPECT_EQ(win32::WaitForSingleObject(event_value, 0), win32::WAIT_OBJECT_0);
  auto* view = static_cast<char*>(win32::MapViewOfFile(
      section_value, win32::FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "child");
  win32::UnmapViewOfFile(view);
}

TEST_F(ChannelProcessTest, BrokerHostAnswersBufferRequest) {
  auto request = CreateChannelMessage(12, 0);
  const uint32_t words[3] = {kBrokerBufferRequest, 0, 8192};
  std::memcpy(request->Payload(), words, 12);
  channel_->Write(std::move(request));

  Received response;
  ASSERT_TRUE(collector_.Next(&response));
  ASSERT_EQ(response.payload.size(), 24u);
  uint32_t kind;
  uint64_t guid[2];
  std::memcpy(&kind, response.payload.data(), 4);
  std::memcpy(guid, response.payload.data() + 8, 16);
  EXPECT_EQ(kind, kBrokerBufferResponse);
  EXPECT_TRUE(guid[0] != 0 || guid[1] != 0);
  ASSERT_EQ(response.handles.size(), 1u);
  auto* view = static_cast<char*>(win32::MapViewOfFile(
      response.handles[0].value(), win32::FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(view, nullptr);
  view[8191] = 'z';
  EXPECT_EQ(view[8191], 'z');
  win32::UnmapViewOfFile(view);
}

}  // namespace
}  // namespace zavik::driver
