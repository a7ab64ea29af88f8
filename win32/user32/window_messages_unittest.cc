/*
 * Tests for the message-only window API, run on the test thread. The fixture registers a class
 * whose procedure records every message into `seen_` through the global `g_seen`, then creates one
 * window owned by the test thread. `Pump` drains and dispatches whatever is queued. Other threads
 * post, destroy or signal only to show what crosses threads and what does not. `TearDown` destroys
 * the window if it still exists before unregistering its class, because a class with windows
 * cannot be unregistered.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/user32/shell_window.h"
#include "win32/user32/window_messages.h"

namespace win32 {
namespace {

// Records what the window procedure saw.
std::vector<UINT>* g_seen = nullptr;

// Records the message, then forwards it to `DefWindowProcW` so `WM_NCCREATE` still answers TRUE
// and `WM_CLOSE` still destroys the window; returning 0 for `WM_NCCREATE` would fail the creation
// in `SetUp`.
LRESULT CALLBACK_Record(HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) {
  if (g_seen) g_seen->push_back(message);
  return DefWindowProcW(window, message, wparam, lparam);
}

class WindowMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before `CreateWindowExW` so the `WM_NCCREATE` and `WM_CREATE` sent during creation are
    // recorded; `CreationAndDestructionMessages` checks exactly those two.
    g_seen = &seen_;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &CALLBACK_Record;
    window_class.lpszClassName = u"TestWindowClass";
    atom_ = RegisterClassExW(&window_class);
    ASSERT_NE(atom_, 0);
    // The lowercase name still finds the class registered as "TestWindowClass", since class names
    // compare without case.
    window_ = CreateWindowExW(0, u"testwindowclass", nullptr, 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // A test may already have destroyed the window (through `WM_CLOSE`); the class can only be
    // unregistered once it has no windows.
    if (IsWindow(window_)) DestroyWindow(window_);
    UnregisterClassW(MakeIntAtom(atom_), nullptr);
    // The fixture and its `seen_` are gone after this, so the pointer must not outlive them.
    g_seen = nullptr;
  }

  // Takes every message now in the queue and dispatches it.
  int Pump() {
    // Counts only messages actually taken; with no quit or due timer pending, that is the number
    // of posted messages.
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
      ++count;
    }
    return count;
  }

  std::vector<UINT> seen_;
  ATOM atom_ = 0;
  HWND window_ = nullptr;
};

TEST_F(WindowMessagesTest, CreationAndDestructionMessages) {
  EXPECT_EQ(seen_, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window_, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  // The class has a window: it cannot go yet. A second class of the name
  // is refused.
  EXPECT_FALSE(UnregisterClassW(u"TestWindowClass", nullptr));
  WNDCLASSEXW again{};
  again.cbSize = sizeof(again);
  again.lpfnWndProc = &CALLBACK_Record;
  again.lpszClassName = u"TESTWINDOWCLASS";
  // The uppercase name collides with the existing class because names compare without case.
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  // Cleared so only the messages caused by `WM_CLOSE` are compared below.
  seen_.clear();
  // WM_CLOSE through the default procedure destroys the window.
  SendMessageW(window_, WM_CLOSE, 0, 0);
  EXPECT_EQ(seen_, (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(window_));
  // The handle no longer names a window, so posting to it fails.
  EXPECT_FALSE(PostMessageW(window_, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowMessagesTest, MessagesPostedFromOtherThreadsAreDispatchedHere) {
  seen_.clear();
  std::thread poster([this] {
    // Posted from another thread, the messages still go to the queue of the thread owning the
    // window, in posting order.
    for (UINT i = 0; i < 3; ++i) PostMessageW(window_, WM_USER + i, 0, 0);
  });
  poster.join();
  // The join guarantees all three messages are queued before `Pump` drains them.
  EXPECT_EQ(Pump(), 3);
  EXPECT_EQ(seen_, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_USER + 2}));
}

TEST_F(WindowMessagesTest, QuitComesAfterThePostedMessages) {
  // The quit request is made first, yet `WM_QUIT` is only delivered after the posted message.
  PostQuitMessage(7);
  PostMessageW(window_, WM_USER, 0, 0);
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER);
  // FALSE marks `WM_QUIT`, and its `wParam` carries the exit code 7.
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  // `WM_QUIT` is handed out once; nothing remains afterwards.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

// A short timer is raised to the 10 ms minimum and repeats until killed.
TEST_F(WindowMessagesTest, TimersHaveATenMillisecondMinimum) {
  const auto start = std::chrono::steady_clock::now();
  // With a window the caller's id comes back unchanged; the 1 ms period is raised to 10 ms.
  ASSERT_EQ(SetTimer(window_, 77, 1, nullptr), 77u);
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, window_);
  EXPECT_EQ(msg.wParam, 77u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(10));
  // A second `WM_TIMER` shows the timer repeats until killed.
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_TRUE(KillTimer(window_, 77));
  // The timer is already gone, so a second kill fails.
  EXPECT_FALSE(KillTimer(window_, 77));
  // With `MWMO_INPUTAVAILABLE`, any queued input would end the wait; a timeout after 40 ms shows
  // that no timer message is left or arrives.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 40, QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE),
            WAIT_TIMEOUT);
}

// Input counts for a wait only when it is new since the queue was last
// looked at, unless the wait asks for input already there.
TEST_F(WindowMessagesTest, WaitSeesOnlyNewInputUnlessAskedForAvailable) {
  PostMessageW(window_, WM_USER, 0, 0);
  // A zero timeout still reports the new post; with no handles, input is `WAIT_OBJECT_0 + 0`.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0),
            WAIT_OBJECT_0);
  MSG msg;
  // A non-removing peek leaves the message queued but counts as a look, so the message stops being
  // new.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // Seen now: no longer new.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_ALLINPUT, 0),
            WAIT_TIMEOUT);
  // The same message, still queued, ends this wait because the flag counts any input present.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0);
  // The high word lists the kinds in the queue: here only the one posted message.
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT) >> 16, QS_POSTMESSAGE);
}

TEST_F(WindowMessagesTest, WaitEndsForAHandleOrForInputFromAnotherThread) {
  // Auto-reset and initially unsignalled, so a successful wait consumes the signal.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread signaller([event] {
    Sleep(20);
    SetEvent(event);
  });
  // Index 0 of the handles gives `WAIT_OBJECT_0`.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 5000, QS_ALLINPUT, 0),
            WAIT_OBJECT_0);
  signaller.join();
  std::thread poster([this] {
    Sleep(20);
    PostMessageW(window_, WM_USER, 0, 0);
  });
  // The event was reset by the first wait, so only the post can end this one: `WAIT_OBJECT_0 +
  // count`, with count 1.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 5000, QS_ALLINPUT, 0),
            WAIT_OBJECT_0 + 1);
  poster.join();
  CloseHandle(event);
}

TEST_F(WindowMessagesTest, WindowsBelongToTheirThread) {
  std::thread other([this] {
    // Only the owning thread may destroy a window; the window survives, as checked after the join.
    EXPECT_FALSE(DestroyWindow(window_));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  });
  other.join();
  EXPECT_TRUE(IsWindow(window_));
}

}  // namespace
}  // namespace win32
