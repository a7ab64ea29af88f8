/*
 * Tests that DuplicateHandle toward a child process goes through the handle service. SetUp starts
 * the service in this process, and each test launches children that serve text commands over a
 * handle channel. A test duplicates objects into a child, then asks it to use, open or claim the
 * values it got, or checks how a refused duplication fails. Handle counts taken before and after
 * show that duplication leaves nothing open here. A child must be ended, through End or its
 * destructor, before its process handle is closed.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handle_service.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/text.h"
#include "win32/ntdll/native_object.h"
#include "win32/shell32/command_line_to_argv.h"

namespace win32 {
namespace {

// A child that serves requests on a handle channel (see
// handle_service_child_main.cc).
class Child {
 public:
  // The child gets its end of the channel as a decimal number on its command line; that value is
  // only valid there because the handle is made inheritable and CreateProcessW is told to inherit
  // handles.
  explicit Child(bool with_service = true) {
    HANDLE theirs = nullptr;
    EXPECT_TRUE(CreateHandleChannelPair(&channel_, &theirs));
    EXPECT_TRUE(
        SetHandleInformation(theirs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    std::u16string text =
        QuoteArgument(ToWindowsPath(WIN32_HANDLE_SERVICE_CHILD_PATH)) + u" " +
        Utf8ToUtf16(std::to_string(reinterpret_cast<uintptr_t>(theirs))) +
        (with_service ? u"" : u" no-service");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    // The child holds its own inherited copy, so closing ours leaves the channel open between the
    // two processes.
    CloseHandle(theirs);
    process_ = info.hProcess;
    // Waits for the child's first message, so no test duplicates into a child that is not yet set
    // up.
    EXPECT_EQ(Read(), "ready");
  }
  ~Child() {
    // End nulls channel_, so a child already ended is only waited for once.
    if (channel_) End();
    CloseHandle(process_);
  }

  HANDLE process() const { return process_; }

  // The request is the command text followed directly by each handle as 8 raw bytes, with no
  // separator; "use" with three handles is 3 + 24 = 27 bytes.
  std::string Ask(const std::string& command,
                  const std::vector<HANDLE>& values = {}) {
    std::string request = command;
    for (HANDLE h : values) {
      const uint64_t value = reinterpret_cast<uintptr_t>(h);
      request.append(reinterpret_cast<const char*>(&value), 8);
    }
    EXPECT_TRUE(HandleChannelSend(channel_, request.data(), request.size(),
                                  nullptr, 0));
    return Read();
  }

  // Closes the channel and waits for the child to end; its exit code.
  DWORD End() {
    // Closing our end is what lets the child finish; the wait allows it 20 seconds.
    CloseHandle(channel_);
    channel_ = nullptr;
    EXPECT_EQ(WaitForSingleObject(process_, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process_, &code));
    return code;
  }

 private:
  // Any result other than a message becomes "<no answer>", so the string comparisons in the tests
  // fail with a readable value; handles that arrive are dropped.
  std::string Read() {
    std::vector<uint8_t> data;
    std::vector<HANDLE> handles;
    if (HandleChannelReceive(channel_, &data, &handles) !=
        HandleChannelResult::kMessage) {
      return "<no answer>";
    }
    return std::string(data.begin(), data.end());
  }

  HANDLE channel_ = nullptr;
  HANDLE process_ = nullptr;
};

class HandleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartHandleService()); }
  // Later tests of this process expect unnamed events to stay local.
  void TearDown() override { SetUnnamedEventsShareable(false); }

  // Returns the value the object got in the child's handle table, or null with the last error
  // logged when the duplication fails.
  static HANDLE ToChild(const Child& child, HANDLE handle,
                        DWORD options = DUPLICATE_SAME_ACCESS) {
    HANDLE remote = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, child.process(),
                                &remote, 0, FALSE, options))
        << GetLastError();
    return remote;
  }
};

TEST_F(HandleServiceTest, DuplicatedHandlesWorkInTheOtherProcess) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
  HANDLE file =
      CreateFileW(u"C:\\work\\shared.txt", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_TRUE(event && section);

  Child child;
  // Counted after the child starts, so only the three duplications are measured.
  const size_t open_here = OpenHandleCountForTesting();
  std::vector<HANDLE> remote;
  for (HANDLE h : {event, section, file}) remote.push_back(ToChild(child, h));
  EXPECT_EQ(OpenHandleCountForTesting(), open_here);  // nothing left behind
  EXPECT_EQ(child.Ask("use", remote), "done");

  // The child's "use" must have signaled the event and written "child" into both the section and
  // the file.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  auto* view = static_cast<char*>(
      MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "child");
  UnmapViewOfFile(view);
  // The file's position is shared with the child's handle: it moved.
  LARGE_INTEGER position = {};
  // Moving by zero from FILE_CURRENT reads the position without changing it; 5 is the length of
  // "child".
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 5);
  char bytes[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(file, bytes, sizeof(bytes), &read, nullptr));
  EXPECT_EQ(std::string(bytes, read), "child");
  EXPECT_EQ(child.End(), 0u);
  for (HANDLE h : {file, event, section}) CloseHandle(h);
}

// A placed handle is the peer's to claim once; the sender may take it back
// only while it is unclaimed, and nobody can claim what was never placed.
TEST_F(HandleServiceTest, PlacedHandlesAreClaimedOrTakenBackOnce) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Child child;

  HANDLE taken_back = ToChild(child, event);
  EXPECT_EQ(child.Ask("open", {taken_back}), "yes");
  // With no target process this closes the value in the child; it is allowed because the value was
  // placed there and is still unclaimed.
  ASSERT_TRUE(DuplicateHandle(child.process(), taken_back, nullptr, nullptr, 0,
                              FALSE, DUPLICATE_CLOSE_SOURCE));
  // After being taken back the value is neither open in the child nor claimable there.
  EXPECT_EQ(child.Ask("open", {taken_back}), "no");
  EXPECT_EQ(child.Ask("claim", {taken_back}), "no");

  HANDLE claimed = ToChild(child, event);
  EXPECT_EQ(child.Ask("claim", {claimed}), "yes");
  // A placed value can be claimed once; the second claim is refused.
  EXPECT_EQ(child.Ask("claim", {claimed}), "no");
  // Once claimed it is no longer the sender's to close.
  EXPECT_FALSE(DuplicateHandle(child.process(), claimed, nullptr, nullptr, 0,
                               FALSE, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(child.Ask("open", {claimed}), "no");  // the child closed it

  // With DUPLICATE_CLOSE_SOURCE the sender's handle goes.
  HANDLE moved =
      ToChild(child, event, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE);
  // DUPLICATE_CLOSE_SOURCE already closed our handle, so closing it again fails.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(child.Ask("use", {moved}), "done");
  EXPECT_EQ(child.End(), 0u);
}

TEST_F(HandleServiceTest, RefusalsCarryTheirErrorKinds) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Only events created after this stay local: event, made earlier, can still cross, while
  // local_event cannot; TearDown resets the setting.
  SetUnnamedEventsShareable(false);
  HANDLE local_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Child child;
  Child without_service(/*with_service=*/false);
  Child ended;
  // Ending this child first gives a target that has already terminated.
  ASSERT_EQ(ended.End(), 0u);
  // A real handle to this thread, so the source is valid but of a kind that cannot cross.
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                              GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  // The NT status is compared only when nonzero, because only the cases with an ended target set
  // one.
  struct Case {
    const char* what;
    HANDLE source;
    HANDLE target_process;
    DWORD error;
    NTSTATUS status;  // checked when not 0
  } cases[] = {
      {"bad source", reinterpret_cast<HANDLE>(0x7FFFFF00), child.process(),
       ERROR_INVALID_HANDLE, 0},
      {"target not a process", event, event, ERROR_INVALID_HANDLE, 0},
      {"thread of this process", thread, child.process(), ERROR_NOT_SUPPORTED,
       0},
      {"event made to stay here", local_event, child.process(),
       ERROR_NOT_SUPPORTED, 0},
      {"target without a service", event, without_service.process(),
       ERROR_NOT_SUPPORTED, 0},
      {"target that has ended", event, ended.process(), ERROR_ACCESS_DENIED,
       STATUS_PROCESS_IS_TERMINATING},
      // What is offered does not matter once the target has ended.
      {"event made to stay here, target that has ended", local_event,
       ended.process(), ERROR_ACCESS_DENIED, STATUS_PROCESS_IS_TERMINATING},
  };
  // None of the refused duplications may leave a handle open here.
  const size_t open_here = OpenHandleCountForTesting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that a status left over from an earlier case cannot satisfy the check.
    SetLastNtStatus(0);
    HANDLE out = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), c.source,
                                 c.target_process, &out, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), c.error);
    if (c.status) {
      EXPECT_EQ(RtlGetLastNtStatus(), c.status);
    }
  }
  EXPECT_EQ(OpenHandleCountForTesting(), open_here);
  // A refused duplication still closes the source when asked to.
  HANDLE doomed = nullptr;
  // A fresh copy, so the close below does not lose event.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                              &doomed, 0, FALSE, DUPLICATE_SAME_ACCESS));
  HANDLE out = nullptr;
  // The target is an event rather than a process, yet DUPLICATE_CLOSE_SOURCE still closes doomed;
  // that is why the CloseHandle that follows fails.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), doomed, event, &out, 0,
                               FALSE,
                               DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(doomed));
  // Closing in another process what it was never given.
  EXPECT_FALSE(DuplicateHandle(child.process(), event, nullptr, nullptr, 0,
                               FALSE, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {event, local_event, thread}) CloseHandle(h);
}

}  // namespace
}  // namespace win32
