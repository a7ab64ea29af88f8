/*
 * Tests for the handle wrapper, the in-transit record and cross-process duplication. Most tests
 * send a handle to the current process itself, so the duplicate lives here too, and
 * OpenHandleCountForTesting shows exactly which handles a step closed or left open. Death tests
 * cover the refusals that end the process.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/test/machine_access.h"
#include "zavik/driver/platform_handle.h"

namespace zavik::driver {
namespace {

// A manual-reset event created unsignaled, wrapped as a PlatformHandle of kind kHandle.
PlatformHandle NewEvent() {
  return PlatformHandle(base::win::ScopedHandle(
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr)));
}

// Turns a remote value back into a HANDLE through intptr_t; the result can be used here only
// because the target process in these tests is this one.
win32::HANDLE AsHandle(int64_t value) {
  return reinterpret_cast<win32::HANDLE>(static_cast<intptr_t>(value));
}

TEST(PlatformHandleTest, MoveLeavesSourceEmpty) {
  PlatformHandle a = NewEvent();
  EXPECT_EQ(a.kind(), PlatformHandle::Kind::kHandle);
  PlatformHandle b = std::move(a);
  EXPECT_EQ(a.kind(), PlatformHandle::Kind::kNone);
  EXPECT_FALSE(a.is_valid());
  EXPECT_TRUE(b.is_valid());
  // Reset closes the handle but keeps kHandle; only Close also forgets the kind.
  b.Reset();
  EXPECT_EQ(b.kind(), PlatformHandle::Kind::kHandle);
  b.Close();
  EXPECT_EQ(b.kind(), PlatformHandle::Kind::kNone);
}

TEST(PlatformHandleInTransitTest, TransferredDuplicateIsClosedInTheOwner) {
  // Counted before the event exists. A count back at this number after the scope means both
  // handles were closed: the transfer closes the original in this process, and destroying the
  // record that holds the duplicate closes the duplicate.
  const size_t open_before = win32::OpenHandleCountForTesting();
  int64_t remote = -1;
  {
    PlatformHandleInTransit in_transit(NewEvent());
    EXPECT_EQ(in_transit.remote_value(), -1);
    ASSERT_TRUE(in_transit.TransferToProcess(base::Process::Current(), false));
    remote = in_transit.remote_value();
    EXPECT_NE(remote, -1);
    // The local handle is empty after a transfer, because duplication closes it in the source.
    EXPECT_FALSE(in_transit.local_handle().is_valid());
    EXPECT_EQ(in_transit.WireValue(), static_cast<uint32_t>(remote));
    // The duplicate is a working event.
    EXPECT_TRUE(win32::SetEvent(AsHandle(remote)));

    // Moving leaves the source with nothing remote to close.
    PlatformHandleInTransit moved(std::move(in_transit));
    // The source now holds -1, so its destructor closes nothing and the duplicate is closed once,
    // by |moved|.
    EXPECT_EQ(in_transit.remote_value(), -1);
    EXPECT_EQ(moved.remote_value(), remote);
  }
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
}

TEST(PlatformHandleInTransitTest, DisownedDuplicateSurvives) {
  const size_t open_before = win32::OpenHandleCountForTesting();
  int64_t remote = -1;
  {
    PlatformHandleInTransit in_transit(NewEvent());
    ASSERT_TRUE(in_transit.TransferToProcess(base::Process::Current(), false));
    remote = in_transit.remote_value();
    in_transit.Disown();
  }
  // Disown left the duplicate open, so the count stays one higher until the test closes it by
  // hand.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before + 1);
  EXPECT_TRUE(win32::CloseHandle(AsHandle(remote)));
}

TEST(PlatformHandleInTransitTest, UntransferredClosesOnlyLocal) {
  const size_t open_before = win32::OpenHandleCountForTesting();
  { PlatformHandleInTransit in_transit(NewEvent()); }
  // Never transferred, so destruction closes just the local event.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
}

TEST(DuplicateHandleToProcessTest, InvalidHandleYieldsMinusOne) {
  // 0x1000 names nothing: a trusted target still gets -1, not a crash.
  EXPECT_EQ(DuplicateHandleToProcess(AsHandle(0x1000),
                                     win32::GetCurrentProcess(),
                                     win32::GetCurrentProcess(), false),
            -1);
}

TEST(DuplicateHandleToProcessTest, EndedTargetYieldsMinusOneEvenWhenTrusted) {
  // A process that ends at once (the channel child without arguments).
  std::u16string text =
      win32::QuoteArgument(win32::ToWindowsPath(ZAVIK_CHANNEL_CHILD_PATH));
  win32::STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  win32::PROCESS_INFORMATION info = {};
  ASSERT_TRUE(win32::CreateProcessW(nullptr, text.data(), nullptr, nullptr,
                                    win32::FALSE, 0, nullptr, nullptr, &startup,
                                    &info));
  win32::CloseHandle(info.hThread);
  base::Process ended(info.hProcess);
  // The child gets up to 20 seconds to exit, so the duplication below targets a process that has
  // already ended. Its thread handle was closed above because only the process handle is used.
  ASSERT_EQ(win32::WaitForSingleObject(ended.Handle(), 20000),
            win32::WAIT_OBJECT_0);

  // Counted after the child exists, so only the event is tracked. The call returns -1 instead of
  // crashing, and the unchanged count shows the event was closed here anyway.
  const size_t open_before = win32::OpenHandleCountForTesting();
  PlatformHandle event = NewEvent();
  EXPECT_EQ(DuplicateHandleToProcess(event.Take(), win32::GetCurrentProcess(),
                                     ended.Handle(), /*untrusted=*/false),
            -1);
  // The handle is gone from this process all the same.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_before);
}

// An empty pattern matches any output, so only the death of the process is checked.
// GetCurrentProcess returns a pseudo-handle, used both as the handle sent and as source and
// target.
TEST(DuplicateHandleToProcessDeathTest, Refusals) {
  // Events may not go to an untrusted process.
  EXPECT_DEATH(
      {
        PlatformHandle event = NewEvent();
        DuplicateHandleToProcess(event.Take(), win32::GetCurrentProcess(),
                                 win32::GetCurrentProcess(), true);
      },
      "");
  // Pseudo-handles never travel.
  EXPECT_DEATH(DuplicateHandleToProcess(win32::GetCurrentProcess(),
                                        win32::GetCurrentProcess(),
                                        win32::GetCurrentProcess(), false),
               "");
}

}  // namespace
}  // namespace zavik::driver
