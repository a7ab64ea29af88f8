#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace win32 {
namespace {

class HandleChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateHandleChannelPair(&a_, &b_)); }
  void TearDown() override {
    CloseHandle(a_);
    CloseHandle(b_);
  }
  HANDLE a_ = nullptr;
  HANDLE b_ = nullptr;
};

TEST_F(HandleChannelTest, CarriesBytesAndWorkingHandles) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"channel-test-event");
  ASSERT_NE(event, nullptr);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(mapping, nullptr);
  HANDLE sent[] = {event, mapping};
  ASSERT_TRUE(HandleChannelSend(a_, "hello", 5, sent, 2));

  std::vector<uint8_t> data;
  std::vector<HANDLE> got;
  ASSERT_EQ(HandleChannelReceive(b_, &data, &got),
            HandleChannelResult::kMessage);
  EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], event);

  // The received event is the same event.
  ASSERT_TRUE(SetEvent(got[0]));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The received section shares its bytes.
  auto* mine = static_cast<char*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  auto* theirs = static_cast<char*>(
      MapViewOfFile(got[1], FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  std::strcpy(mine, "shared");
  EXPECT_STREQ(theirs, "shared");
  UnmapViewOfFile(mine);
  UnmapViewOfFile(theirs);
  for (HANDLE h : {event, mapping, got[0], got[1]}) CloseHandle(h);
}

TEST_F(HandleChannelTest, HandlesThatCannotCrossAreRefused) {
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(HandleChannelSend(a_, "x", 1, &local, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(local);
}

TEST_F(HandleChannelTest, DamagedPacketsAreRefusedAndCloseWhatTheyCarry) {
  auto le32 = [](std::string* s, uint32_t v) {
    s->append(reinterpret_cast<const char*>(&v), 4);
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool with_fd;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the header", "abc", false});
  {
    std::string s;
    le32(&s, 10);  // data bytes beyond the packet
    le32(&s, 0);
    s += "abc";
    cases.push_back({"data size too large", s, false});
  }
  {
    std::string s;
    le32(&s, 0);
    le32(&s, 1000);
    cases.push_back({"too many handles", s, true});
  }
  {
    std::string s;
    le32(&s, 0);
    le32(&s, 1);
    le32(&s, static_cast<uint32_t>(5));  // a mapping...
    le32(&s, 0);
    le32(&s, 0);  // ...that claims no descriptor while one came
    le32(&s, 0);
    cases.push_back({"descriptor count differs", s, true});
  }
  {
    std::string s;
    le32(&s, 0);
    le32(&s, 1);
    le32(&s, 5);
    le32(&s, 0);
    le32(&s, 1);
    le32(&s, 99);  // payload past the end
    cases.push_back({"payload past the end", s, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_fds), 0);
    ASSERT_TRUE(HandleChannelSendRawForTesting(
        a_, c.bytes.data(), c.bytes.size(), pipe_fds, c.with_fd ? 1 : 0));
    close(pipe_fds[0]);
    const size_t open_before = OpenHandleCountForTesting();
    std::vector<uint8_t> data;
    std::vector<HANDLE> got;
    EXPECT_EQ(HandleChannelReceive(b_, &data, &got),
              HandleChannelResult::kMalformed);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(OpenHandleCountForTesting(), open_before);
    // The carried end was closed: its peer now sees no reader.
    if (c.with_fd) {
      EXPECT_EQ(send(pipe_fds[1], "x", 1, MSG_NOSIGNAL), -1);
    }
    close(pipe_fds[1]);
  }
}

TEST_F(HandleChannelTest, ClosedPeerEndsReceiving) {
  CloseHandle(a_);
  a_ = nullptr;
  std::vector<uint8_t> data;
  std::vector<HANDLE> got;
  EXPECT_EQ(HandleChannelReceive(b_, &data, &got),
            HandleChannelResult::kClosed);
}

}  // namespace
}  // namespace win32
