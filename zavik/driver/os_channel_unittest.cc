/*
 * Drives an OsChannel from the other end of a handle channel pair using hand-built message bytes.
 * Recorder turns delegate calls into strings in a queue that the test waits on. MessageBytes
 * builds a valid message and then overwrites its handle count and table entries. The test sends
 * damaged messages, some with events on the packet, and expects one malformed-data error per
 * message while the process's open-handle count stays the same. It then checks that a bystander
 * event named by one message is still open and that a good message still arrives.
 */
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "zavik/driver/os_channel.h"

namespace zavik::driver {
namespace {

// What the reader reported: "message:<payload>" or "error:<kind>".
class Recorder : public ChannelDelegate {
 public:
  void OnChannelMessage(const void* payload, size_t size,
                        std::vector<PlatformHandle>, Ref<RefCounted>) override {
    Add("message:" + std::string(static_cast<const char*>(payload), size));
  }
  void OnChannelError(ChannelError error) override {
    Add("error:" + std::to_string(static_cast<uint32_t>(error)));
  }
  void OnChannelDestroyed() override {}

  std::string Next() {
    std::unique_lock<std::mutex> lock(lock_);
    // Waits at most 20 seconds, so a missing event shows up as "<nothing>" in a failed comparison
    // instead of a hang.
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !events_.empty(); })) {
      return "<nothing>";
    }
    std::string next = events_.front();
    events_.pop_front();
    return next;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
};

// A message with |values| in its table, which has room for |slots|; the
// count says |count| (the number of values when -1).
std::vector<uint8_t> MessageBytes(const char* payload, size_t slots,
                                  const std::vector<uint32_t>& values,
                                  int count = -1) {
  // Starts from a real message so that the header and total agree; only the count and table are
  // changed afterward.
  auto message = CreateChannelMessage(std::strlen(payload), slots);
  std::memcpy(message->Payload(), payload, std::strlen(payload));
  const auto data = message->Data();
  std::vector<uint8_t> bytes(data.begin(), data.end());
  const uint16_t announced =
      static_cast<uint16_t>(count < 0 ? values.size() : count);
  // The count is two bytes at offset 8, and table entries are four bytes each from offset 16.
  // Values past slots are not written, so a count larger than the table can be announced.
  std::memcpy(bytes.data() + 8, &announced, 2);
  for (size_t i = 0; i < values.size() && i < slots; ++i) {
    std::memcpy(bytes.data() + 16 + 4 * i, &values[i], 4);
  }
  return bytes;
}

// Damaged traffic is reported as malformed data (kind 2), leaves nothing
// open, and never touches handles of this process that a damaged message
// names; the channel goes on reading.
TEST(OsChannelTest, DamagedMessagesAreReportedAndLeakNothing) {
  win32::HANDLE ours = nullptr, theirs = nullptr;
  ASSERT_TRUE(win32::CreateHandleChannelPair(&ours, &theirs));
  Recorder recorder;
  auto channel =
      MakeRefCounted<OsChannel>(base::win::ScopedHandle(ours), &recorder);
  channel->Start();
  // A live handle of this process that a peer might try to make us adopt.
  base::win::ScopedHandle bystander(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr));
  const uint32_t bystander_value =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bystander.Get()));

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t packet_handles;  // events that ride along
  };
  auto short_total = MessageBytes("abc", 0, {});
  // Lowering the first byte makes the total disagree with the bytes that are actually sent.
  short_total[0] -= 1;
  const Case cases[] = {
      {"names a handle it did not place",
       MessageBytes("abc", 1, {bystander_value}), 0},
      {"fewer table entries than handles", MessageBytes("abc", 1, {0}), 2},
      {"count beyond the table", MessageBytes("abc", 0, {}, 3), 0},
      {"total does not match", short_total, 0},
      {"a few stray bytes", {1, 2, 3}, 1},
  };
  const size_t open_before = win32::OpenHandleCountForTesting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<win32::HANDLE> events;
    for (size_t i = 0; i < c.packet_handles; ++i) {
      events.push_back(
          win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, u"zv-sent"));
    }
    ASSERT_TRUE(win32::HandleChannelSend(theirs, c.bytes.data(), c.bytes.size(),
                                         events.data(), events.size()));
    // The sender's copies are closed right away, so any copy the reader keeps would show in the
    // open-handle count.
    for (win32::HANDLE e : events) win32::CloseHandle(e);
    EXPECT_EQ(recorder.Next(), "error:2");
    EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
  }
  // A packet the handle channel itself cannot parse.
  const uint32_t garbage[2] = {1000, 0};
  ASSERT_TRUE(win32::HandleChannelSendRawForTesting(
      theirs, garbage, sizeof(garbage), nullptr, 0));
  EXPECT_EQ(recorder.Next(), "error:2");

  // The event is manual-reset and was never signalled, so a zero-timeout wait returns WAIT_TIMEOUT
  // for as long as the handle stays valid.
  EXPECT_EQ(win32::WaitForSingleObject(bystander.Get(), 0), win32::WAIT_TIMEOUT)
      << "the bystander must still be open and untouched";
  const auto good = MessageBytes("fine", 0, {});
  ASSERT_TRUE(
      win32::HandleChannelSend(theirs, good.data(), good.size(), nullptr, 0));
  EXPECT_EQ(recorder.Next(), "message:fine");
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
  ShutDownChannel(channel.get());
  win32::CloseHandle(theirs);
}

}  // namespace
}  // namespace zavik::driver
