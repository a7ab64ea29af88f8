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
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handle_service.h"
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

// How handles cross: on the packet, or placed in the receiving process
// through its handle service before the message goes.
enum class Crossing { kOnPacket, kPlaced };

class ChannelProcessTest : public ::testing::TestWithParam<Crossing> {
 protected:
  void SetUp() override {
    // Makes this process's unnamed events shareable, and lets the child
    // place handles here.
    ASSERT_TRUE(win32::StartHandleService());
    const bool placed = GetParam() == Crossing::kPlaced;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    child_ = fork();
    if (child_ == 0) {
      dup2(fds[1], 3);  // without close-on-exec
      execl(ZAVIK_CHANNEL_CHILD_PATH, ZAVIK_CHANNEL_CHILD_PATH, "3",
            placed ? "transfer" : nullptr, nullptr);
      _exit(127);
    }
    close(fds[1]);
    channel_ = MakeRefCounted<OsChannel>(
        base::win::ScopedHandle(win32::HandleChannelFromDescriptor(fds[0])),
        &collector_);
    channel_->Start();
    Received ready;
    ASSERT_TRUE(collector_.Next(&ready));
    ASSERT_EQ(ready.payload, "ready");
    if (placed) {
      // The child is in the process table once its service runs.
      base::Process process = base::Process::Open(child_);
      ASSERT_TRUE(process.IsValid());
      channel_->SetRemoteProcess(std::move(process));
    }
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

INSTANTIATE_TEST_SUITE_P(, ChannelProcessTest,
                         ::testing::Values(Crossing::kOnPacket,
                                           Crossing::kPlaced),
                         [](const auto& info) {
                           return info.param == Crossing::kPlaced ? "Placed"
                                                                  : "OnPacket";
                         });

// A duplicate of |handle| of this process, to send while |handle| stays
// here to look at the effects.
PlatformHandle DuplicateOf(win32::HANDLE handle) {
  win32::HANDLE duplicate = nullptr;
  EXPECT_TRUE(win32::DuplicateHandle(
      win32::GetCurrentProcess(), handle, win32::GetCurrentProcess(),
      &duplicate, 0, win32::FALSE, win32::DUPLICATE_SAME_ACCESS));
  return PlatformHandle(base::win::ScopedHandle(duplicate));
}

TEST_P(ChannelProcessTest, HandlesWorkOnTheOtherSide) {
  // The cases of one run share its machine (this process's handle service
  // is bound to it), so each makes a folder of its own.
  const std::u16string folder = GetParam() == Crossing::kPlaced
                                    ? u"C:\\work-placed"
                                    : u"C:\\work-on-packet";
  ASSERT_TRUE(win32::CreateDirectoryW(folder.c_str(), nullptr));
  base::win::ScopedHandle file(
      win32::CreateFileW((folder + u"\\sent.txt").c_str(),
                         win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                         win32::CREATE_NEW, 0, nullptr));
  // Unnamed: it crosses because this process runs a handle service.
  base::win::ScopedHandle event(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
  base::win::ScopedHandle section(
      win32::CreateFileMappingW(win32::INVALID_HANDLE_VALUE, nullptr,
                                win32::PAGE_READWRITE, 0, 4096, nullptr));
  ASSERT_TRUE(file.IsValid() && event.IsValid() && section.IsValid());

  const size_t open_before = win32::OpenHandleCountForTesting();
  auto message = CreateChannelMessage(5, 3);
  std::memcpy(message->Payload(), "touch", 5);
  std::vector<PlatformHandle> handles;
  for (win32::HANDLE h : {event.Get(), section.Get(), file.Get()}) {
    handles.push_back(DuplicateOf(h));
  }
  message->AttachHandles(std::move(handles));
  channel_->Write(std::move(message));
  ASSERT_TRUE(channel_->last_write_ok());
  // Sent handles are the far side's now; this side's copies are gone.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);

  Received reply;
  ASSERT_TRUE(collector_.Next(&reply));
  EXPECT_EQ(reply.payload, "touched");
  EXPECT_EQ(win32::WaitForSingleObject(event.Get(), 0), win32::WAIT_OBJECT_0);
  auto* view = static_cast<char*>(win32::MapViewOfFile(
      section.Get(), win32::FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "child");
  win32::UnmapViewOfFile(view);
  char bytes[8] = {};
  win32::DWORD read = 0;
  ASSERT_TRUE(win32::SetFilePointerEx(file.Get(), win32::LARGE_INTEGER{},
                                      nullptr, win32::FILE_BEGIN));
  ASSERT_TRUE(
      win32::ReadFile(file.Get(), bytes, sizeof(bytes), &read, nullptr));
  EXPECT_EQ(std::string(bytes, read), "child");
}

TEST_P(ChannelProcessTest, BrokerHostAnswersBufferRequest) {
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

  // A request the host cannot meet is answered all the same: the same 24
  // bytes with an all-zero identifier, and no handle.
  auto impossible = CreateChannelMessage(12, 0);
  const uint32_t zero_size[3] = {kBrokerBufferRequest, 0, 0};
  std::memcpy(impossible->Payload(), zero_size, 12);
  channel_->Write(std::move(impossible));
  Received refusal;
  ASSERT_TRUE(collector_.Next(&refusal));
  std::string expected(24, '\0');
  expected[0] = static_cast<char>(kBrokerBufferResponse);
  EXPECT_EQ(refusal.payload, expected);
  EXPECT_TRUE(refusal.handles.empty());
}

}  // namespace
}  // namespace zavik::driver
