/*
 * Tests the completion port calls from outside. The fixture creates one port and the directory
 * C:\watched for each test, and reads packets back through GetQueuedCompletionStatus. The tests
 * check packets from direct posts, overlapped file reads, job membership and directory-change
 * requests. Each producer is associated with the fixture's port before it starts work, so its
 * packets land there.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/directory_changes.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/io_completion.h"
#include "win32/kernel32/jobs.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class IoCompletionTest : public test::MachineTest {
 protected:
  void SetUp() override {
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port_, nullptr);
    // The directory tests watch this directory, and the read test writes its file inside it.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\watched", nullptr));
  }
  void TearDown() override {
    CloseHandle(port_);
    // Clearing faults in TearDown rather than in a test body means it still happens when a test
    // stops at a failed ASSERT.
    fault::ClearAll();
  }

  // One dequeue outcome: the call's return value and last error next to its three out parameters,
  // so a test can check the whole result.
  struct Packet {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
  };
  Packet Get(DWORD milliseconds) {
    Packet packet{};
    packet.ok = GetQueuedCompletionStatus(port_, &packet.bytes, &packet.key,
                                          &packet.overlapped, milliseconds);
    // The last error is read only on failure; on success the field is 0, whatever the last error
    // holds.
    packet.error = packet.ok ? 0 : GetLastError();
    return packet;
  }

  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and FILE_FLAG_OVERLAPPED
  // lets its change requests complete to a port.
  HANDLE OpenDirectory(const char16_t* path) {
    return CreateFileW(
        path, FILE_LIST_DIRECTORY, test::kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  }

  // The records of a completed directory-change request.
  static std::vector<std::pair<DWORD, std::u16string>>
  Records(const unsigned char* buffer, DWORD bytes) {
    // Walks the FILE_NOTIFY_INFORMATION chain: each NextEntryOffset is relative to the current
    // record, and 0 marks the last. |bytes| only guards an empty buffer; with 0 no record is read.
    std::vector<std::pair<DWORD, std::u16string>> records;
    DWORD offset = 0;
    while (bytes > 0) {
      const auto* info =
          reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
      records.emplace_back(
          info->Action, std::u16string(info->FileName, info->FileNameLength /
                                                           sizeof(char16_t)));
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    return records;
  }

  HANDLE port_ = nullptr;
};

// Packets come back first in, first out, each with the bytes, key and OVERLAPPED pointer it was
// posted with, and a null OVERLAPPED pointer is accepted.
TEST_F(IoCompletionTest, PostedPacketsComeBackInOrderAndGetTimesOut) {
  OVERLAPPED first{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 7, 11, &first));
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 8, 12, nullptr));
  Packet packet = Get(0);
  EXPECT_TRUE(packet.ok);
  EXPECT_EQ(packet.bytes, 7u);
  EXPECT_EQ(packet.key, 11u);
  EXPECT_EQ(packet.overlapped, &first);
  packet = Get(0);
  EXPECT_EQ(packet.key, 12u);
  // With the queue empty, a 20 ms wait ends in FALSE, WAIT_TIMEOUT and a null overlapped.
  packet = Get(20);
  EXPECT_FALSE(packet.ok);
  EXPECT_EQ(packet.error, WAIT_TIMEOUT);
  EXPECT_EQ(packet.overlapped, nullptr);
}

TEST_F(IoCompletionTest, GetWakesForAPacketFromAnotherThread) {
  // The poster sleeps first so that Get is most likely already blocked on an empty queue, which
  // tests the wake-up and not only a packet that was ready. The join comes after Get.
  std::thread poster([this] {
    Sleep(20);
    PostQueuedCompletionStatus(port_, 1, 2, nullptr);
  });
  const Packet packet = Get(INFINITE);
  poster.join();
  EXPECT_TRUE(packet.ok);
  EXPECT_EQ(packet.key, 2u);
}

TEST_F(IoCompletionTest, CreationFailureIsReported) {
  // With a fault injected under the call's name, creation must return null and leave the injected
  // code as the last error.
  fault::Inject("CreateIoCompletionPort", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(IoCompletionTest, OverlappedReadOfAnAssociatedFileCompletesByPacket) {
  ASSERT_TRUE(test::WriteTestFile(u"C:\\watched\\data.bin", "0123456789"));
  HANDLE file =
      CreateFileW(u"C:\\watched\\data.bin", GENERIC_READ, test::kShareAll,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A successful association returns the port itself, and key 42 then tags every packet of this
  // file's requests.
  ASSERT_EQ(CreateIoCompletionPort(file, port_, 42, 1), port_);
  // A second association of one file is refused.
  EXPECT_EQ(CreateIoCompletionPort(file, port_, 43, 1), nullptr);
  char buffer[4];
  OVERLAPPED overlapped{};
  // Offset 3 of "0123456789" with a 4-byte buffer reads "3456", so the packet must carry 4 bytes.
  overlapped.u.s.Offset = 3;
  // The return value is not checked; the outcome is taken from the packet, whose OVERLAPPED
  // pointer names this request.
  ReadFile(file, buffer, sizeof(buffer), nullptr, &overlapped);
  const Packet packet = Get(1000);
  EXPECT_TRUE(packet.ok);
  EXPECT_EQ(packet.key, 42u);
  EXPECT_EQ(packet.bytes, 4u);
  EXPECT_EQ(packet.overlapped, &overlapped);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  CloseHandle(file);
}

TEST_F(IoCompletionTest, JobReportsNewMembersToItsPort) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  // Only the address is used, as a key value that can be compared.
  int key_target = 0;
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{&key_target, port_};
  ASSERT_TRUE(
      SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation,
                              &association, sizeof(association)));
  // The port is associated before the assignment because Add posts the new-process packet only to
  // a port the job already holds. The process id then arrives in the OVERLAPPED pointer slot.
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
  const Packet packet = Get(1000);
  EXPECT_TRUE(packet.ok);
  EXPECT_EQ(packet.bytes, JOB_OBJECT_MSG_NEW_PROCESS);
  EXPECT_EQ(packet.key, reinterpret_cast<ULONG_PTR>(&key_target));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(packet.overlapped),
            GetCurrentProcessId());
  CloseHandle(job);
}

// Changes in the watched directory and below it arrive as records; closing
// the handle ends the pending request with no bytes.
TEST_F(IoCompletionTest, DirectoryChangesArriveAsRecords) {
  // The subdirectory exists before the request, so the change reported is the new file inside it,
  // named relative to the watched directory.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\watched\\sub", nullptr));
  HANDLE directory = OpenDirectory(u"C:\\watched");
  ASSERT_NE(directory, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CreateIoCompletionPort(directory, port_, 5, 1), port_);
  // The records hold DWORDs, so the buffer is aligned for the casts made in Records.
  alignas(4) unsigned char buffer[4096];
  OVERLAPPED overlapped{};
  const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME |
                       FILE_NOTIFY_CHANGE_DIR_NAME |
                       FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
  // TRUE watches the whole subtree; without it, a file created in sub would not be reported.
  ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, sizeof(buffer), TRUE,
                                    filter, nullptr, &overlapped, nullptr));
  ASSERT_TRUE(test::WriteTestFile(u"C:\\watched\\sub\\new.txt", "x"));
  Packet packet = Get(2000);
  ASSERT_TRUE(packet.ok);
  EXPECT_EQ(packet.key, 5u);
  ASSERT_GT(packet.bytes, 0u);
  const auto records = Records(buffer, packet.bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0],
            std::make_pair(FILE_ACTION_ADDED, std::u16string(u"sub\\new.txt")));

  CloseHandle(directory);
}

TEST_F(IoCompletionTest, ClosingADirectoryEndsItsPendingRequest) {
  HANDLE directory = OpenDirectory(u"C:\\watched");
  ASSERT_NE(directory, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CreateIoCompletionPort(directory, port_, 9, 1), port_);
  alignas(4) unsigned char buffer[256];
  OVERLAPPED overlapped{};
  ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, sizeof(buffer), TRUE,
                                    FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                    &overlapped, nullptr));
  // Nothing is queued while the request is pending, so a 50 ms wait fails. The close then
  // completes the request with 0 bytes, the association's key and the request's OVERLAPPED
  // pointer.
  EXPECT_FALSE(Get(50).ok);
  CloseHandle(directory);
  const Packet packet = Get(2000);
  EXPECT_TRUE(packet.ok);
  EXPECT_EQ(packet.bytes, 0u);
  EXPECT_EQ(packet.key, 9u);
  EXPECT_EQ(packet.overlapped, &overlapped);
}

TEST_F(IoCompletionTest, DirectoryChangesOverflowingTheBufferReportNoBytes) {
  HANDLE directory = OpenDirectory(u"C:\\watched");
  ASSERT_NE(directory, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CreateIoCompletionPort(directory, port_, 5, 1), port_);
  alignas(4) unsigned char buffer[64];
  OVERLAPPED overlapped{};
  // Changes made before the first request are not reported; make some
  // after it, more than 64 bytes of records.
  ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, sizeof(buffer), FALSE,
                                    FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                    &overlapped, nullptr));
  // Each name has 25 characters, or 50 bytes, so the 64-byte buffer has no room for two records.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(test::WriteTestFile(
        u"C:\\watched\\a-rather-long-file-name-" +
            std::u16string(1, static_cast<char16_t>(u'a' + i)),
        ""));
  }
  // The first batch may fit; keep asking until the overflow shows.
  bool overflowed = false;
  // Each packet is followed by a new request so that changes still pending can be delivered. The
  // loop runs up to 20 rounds and stops at the first 0-byte packet, which marks the overflow.
  for (int i = 0; i < 20 && !overflowed; ++i) {
    const Packet packet = Get(2000);
    ASSERT_TRUE(packet.ok);
    overflowed = packet.bytes == 0;
    ReadDirectoryChangesW(directory, buffer, sizeof(buffer), FALSE,
                          FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped,
                          nullptr);
  }
  EXPECT_TRUE(overflowed);
  CloseHandle(directory);
}

}  // namespace
}  // namespace win32
