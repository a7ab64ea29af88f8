/*
 * Drives a heap-allocated BrokerHost that has no client process, through a FakeChannel that
 * records written messages and counts shutdowns. Hand-built payloads go straight into
 * OnChannelMessage. Because the host deletes itself, the tests end it only through
 * OnSequenceManagerDestroyed or OnChannelError and then stop using the pointer.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "win32/kernel32/handles.h"
#include "zavik/driver/broker_host.h"

namespace zavik::driver {
namespace {

class FakeChannel : public Channel {
 public:
  FakeChannel() : Channel(nullptr) {}
  void ShutDownImpl() override { ++shutdowns; }
  void Write(std::unique_ptr<ChannelMessage> message) override {
    written.push_back(std::move(message));
  }
  int shutdowns = 0;
  std::vector<std::unique_ptr<ChannelMessage>> written;
};

// Points at the fixture's vector between SetUp and TearDown, since the error callback is a plain
// function.
std::vector<std::string>* g_errors = nullptr;
void RecordError(const std::string& text) { g_errors->push_back(text); }

class BrokerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_errors = &errors_;
    host_ = new BrokerHost(base::Process(), channel_,
                           base::BindRepeating(&RecordError));
  }
  void TearDown() override {
    if (host_) host_->OnSequenceManagerDestroyed();
    g_errors = nullptr;
  }
  // Kind goes at offset 0 and size at offset 8, and every other byte stays zero. A payload_bytes
  // other than 12 makes a message the host must ignore.
  void Request(uint32_t kind, uint32_t size, size_t payload_bytes = 12) {
    std::vector<uint8_t> payload(payload_bytes);
    std::memcpy(payload.data(), &kind, 4);
    std::memcpy(payload.data() + 8, &size, 4);
    host_->OnChannelMessage(payload.data(), payload.size(), {}, nullptr);
  }

  std::vector<std::string> errors_;
  // The Ref keeps the fake channel alive after the host deletes itself, so shutdowns and written
  // can still be read.
  Ref<FakeChannel> channel_ = MakeRefCounted<FakeChannel>();
  BrokerHost* host_ = nullptr;
};

TEST_F(BrokerHostTest, AnswersABufferRequest) {
  Request(kBrokerBufferRequest, 4096);
  ASSERT_EQ(channel_->written.size(), 1u);
  ChannelMessage& m = *channel_->written[0];
  ASSERT_EQ(m.PayloadSize(), 24u);
  uint32_t kind;
  uint64_t guid[2];
  std::memcpy(&kind, m.Payload(), 4);
  std::memcpy(guid, m.Payload() + 8, 16);
  EXPECT_EQ(kind, kBrokerBufferResponse);
  // The failure reply carries an all-zero GUID, so a non-zero half shows a region was made.
  EXPECT_TRUE(guid[0] || guid[1]);
  ASSERT_EQ(m.handles().size(), 1u);
  // No client to place the handle in: the table holds the host's value.
  uint32_t entry;
  // Offset 16 is the first handle-table slot, right after the 16-byte normal header.
  std::memcpy(&entry, m.Header() + 16, 4);
  EXPECT_EQ(entry, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                       m.handles()[0].local_handle().value())));
}

TEST_F(BrokerHostTest, FailedCreationIsStillAnswered) {
  Request(kBrokerBufferRequest, 0);
  ASSERT_EQ(channel_->written.size(), 1u);
  ChannelMessage& m = *channel_->written[0];
  EXPECT_EQ(m.PayloadSize(), 24u);
  EXPECT_TRUE(m.handles().empty());
  const std::vector<uint8_t> zero(16);
  EXPECT_EQ(std::memcmp(m.Payload() + 8, zero.data(), 16), 0);
}

TEST_F(BrokerHostTest, OtherMessagesAreIgnored) {
  // A valid request kind in a 16-byte payload and kind 3 in a 12-byte one both get no reply.
  Request(kBrokerBufferRequest, 4096, 16);
  Request(3, 4096);
  EXPECT_TRUE(channel_->written.empty());
}

TEST_F(BrokerHostTest, ChannelErrorsDeleteTheHost) {
  struct Case {
    ChannelError error;
    bool reported;
  } cases[] = {{ChannelError::kDisconnected, false},
               {ChannelError::kReceivedMalformedData, true}};
  for (const Case& c : cases) {
    errors_.clear();
    const int shutdowns = channel_->shutdowns;
    host_->OnChannelError(c.error);
    // The host is gone after OnChannelError, and its destructor is what raised the shutdown count
    // by one. Nulling the pointer keeps TearDown from using it until the next host is made.
    host_ = nullptr;
    EXPECT_EQ(channel_->shutdowns, shutdowns + 1);
    if (c.reported) {
      EXPECT_EQ(errors_, std::vector<std::string>{
                             "Broker host received malformed message"});
    } else {
      EXPECT_TRUE(errors_.empty());
    }
    host_ = new BrokerHost(base::Process(), channel_,
                           base::BindRepeating(&RecordError));
  }
}

}  // namespace
}  // namespace zavik::driver
