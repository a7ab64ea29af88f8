/*
 * Exercises a real channel pair within one process. The tests cover delivery of data with working
 * handles, refusal of handles that cannot cross, rollback of damaged packets built byte by byte, a
 * forged file record, and the closed-peer result. Each test gets a fresh pair from the fixture,
 * and the test closes whatever handles it receives.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/path_mapping.h"

namespace win32 {
namespace {

class HandleChannelTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh connected pair: a_ is used for sending and b_ for receiving.
  void SetUp() override { ASSERT_TRUE(CreateHandleChannelPair(&a_, &b_)); }
  void TearDown() override {
    CloseHandle(a_);
    CloseHandle(b_);
  }
  HANDLE a_ = nullptr;
  HANDLE b_ = nullptr;
};

TEST_F(HandleChannelTest, CarriesBytesAndWorkingHandles) {
  // The event is named because an unnamed one may be local to this process and refused, as the
  // next test shows.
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
  // The received handle is a new entry in the table, not the sender's value passed through.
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
  // An unnamed event is an object of this process alone, so the send must fail with
  // ERROR_INVALID_HANDLE.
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
  // Only 3 bytes arrive, below the 8-byte header, so the packet fails the minimum-length check.
  cases.push_back({"shorter than the header", "abc", false});
  {
    std::string s;
    le32(&s, 10);  // data bytes beyond the packet
    le32(&s, 0);
    s += "abc";
    // The header declares 10 data bytes but only 3 follow, so the final length check fails.
    cases.push_back({"data size too large", s, false});
  }
  {
    std::string s;
    le32(&s, 0);
    le32(&s, 1000);
    // The count of 1000 exceeds kHandleChannelMaxHandles. The attached descriptor must still be
    // closed.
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
    // The payload claims 99 bytes when none follow the record.
    cases.push_back({"payload past the end", s, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_fds[2];
    // The socket pair stands in for any descriptor: once the receiver closes the carried end, its
    // peer detects the closure.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_fds), 0);
    ASSERT_TRUE(HandleChannelSendRawForTesting(
        a_, c.bytes.data(), c.bytes.size(), pipe_fds, c.with_fd ? 1 : 0));
    // After the local copy is closed, the descriptor in flight is the only reader left.
    close(pipe_fds[0]);
    // The count is recorded after the send, so an unchanged value shows that receiving left no
    // handle behind.
    const size_t open_before = OpenHandleCountForTesting();
    std::vector<uint8_t> data;
    std::vector<HANDLE> got;
    EXPECT_EQ(HandleChannelReceive(b_, &data, &got),
              HandleChannelResult::kMalformed);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(OpenHandleCountForTesting(), open_before);
    // The carried end was closed: its peer now sees no reader.
    if (c.with_fd) {
      // The send fails only if the receiver closed the carried descriptor when it refused the
      // packet.
      EXPECT_EQ(send(pipe_fds[1], "x", 1, MSG_NOSIGNAL), -1);
    }
    close(pipe_fds[1]);
  }
}

// A file record is the sender's word about the descriptor beside it. One
// that names another file (its path and identity) must not let the
// receiver's delete-on-close remove that other file.
TEST_F(HandleChannelTest, ForgedFileRecordCannotDeleteAnotherFile) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
  for (const char16_t* name :
       {u"C:\\work\\sent.txt", u"C:\\work\\victim.txt"}) {
    HANDLE h =
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  std::string victim_host;
  ASSERT_TRUE(ToHostPath(u"C:\\work\\victim.txt", &victim_host));
  struct stat victim_stat;
  ASSERT_EQ(stat(victim_host.c_str(), &victim_stat), 0);
  std::string sent_host;
  ASSERT_TRUE(ToHostPath(u"C:\\work\\sent.txt", &sent_host));
  const int fd = open(sent_host.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::string payload;
  auto put = [&payload](const auto& v) {
    payload.append(reinterpret_cast<const char*>(&v), sizeof(v));
  };
  // DELETE is included so the receiver is allowed to set delete-on-close.
  put(uint32_t{DELETE | FILE_GENERIC_READ});  // access
  put(uint32_t{0});                           // share
  put(uint32_t{0});                           // flags
  put(uint8_t{0});                            // directory
  put(uint8_t{0});                            // the link itself
  put(uint8_t{0});                            // append only
  put(static_cast<uint64_t>(victim_stat.st_dev));
  put(static_cast<uint64_t>(victim_stat.st_ino));
  put(uint32_t{0});  // no Windows path
  // The host path is the trailing payload bytes, with no length field.
  payload += victim_host;
  std::string packet;
  auto le32 = [&packet](uint32_t v) {
    packet.append(reinterpret_cast<const char*>(&v), 4);
  };
  le32(0);  // data bytes
  le32(1);  // one handle
  le32(4);  // a file
  le32(DELETE | FILE_GENERIC_READ);
  le32(1);  // with a descriptor
  le32(static_cast<uint32_t>(payload.size()));
  packet += payload;
  ASSERT_TRUE(
      HandleChannelSendRawForTesting(a_, packet.data(), packet.size(), &fd, 1));
  // The descriptor already in flight stays valid after this process closes its copy.
  close(fd);

  std::vector<uint8_t> data;
  std::vector<HANDLE> got;
  ASSERT_EQ(HandleChannelReceive(b_, &data, &got),
            HandleChannelResult::kMessage);
  ASSERT_EQ(got.size(), 1u);
  FILE_DISPOSITION_INFO dispose = {TRUE};
  // The result is not checked: the test cares only whether the victim survives once the handle
  // closes.
  SetFileInformationByHandle(got[0], FileDispositionInfo, &dispose,
                             sizeof(dispose));
  CloseHandle(got[0]);
  EXPECT_EQ(access(victim_host.c_str(), F_OK), 0) << "the victim was removed";
}

TEST_F(HandleChannelTest, ClosedPeerEndsReceiving) {
  // Closing a_ ends the pair, so b_ reads zero bytes with no descriptors, which is the closed
  // case.
  CloseHandle(a_);
  a_ = nullptr;
  std::vector<uint8_t> data;
  std::vector<HANDLE> got;
  EXPECT_EQ(HandleChannelReceive(b_, &data, &got),
            HandleChannelResult::kClosed);
}

}  // namespace
}  // namespace win32
