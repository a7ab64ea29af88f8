/*
 * Tests that each message-only window's callback gets only its own messages, that the callback's
 * return value chooses its result or the default procedure, and that a window is destroyed both by
 * WM_CLOSE and by its object.
 */
#include <vector>

#include "base/at_exit.h"
#include "base/functional/bind.h"
#include "base/win/message_window.h"
#include "gtest/gtest.h"
#include "win32/user32/window_messages.h"

namespace base::win {
namespace {

struct Seen {
  std::vector<win32::UINT> messages;
};

// Records each message; with |handle| true it claims the message with result 42, otherwise the
// default procedure handles it.
MessageWindow::MessageCallback Recorder(Seen* seen, bool handle) {
  return BindRepeating(
      [](Seen* seen, bool handle, win32::UINT message, win32::WPARAM,
         win32::LPARAM, win32::LRESULT* result) {
        seen->messages.push_back(message);
        if (handle) *result = 42;
        return handle;
      },
      seen, handle);
}

class MessageWindowTest : public ::testing::Test {
 protected:
  // Runs the window class's at-exit cleanup when each test ends.
  AtExitManager at_exit_;
};

TEST_F(MessageWindowTest, WindowsGetTheirOwnMessages) {
  Seen first_seen;
  Seen second_seen;
  MessageWindow first;
  MessageWindow second;
  ASSERT_TRUE(first.Create(Recorder(&first_seen, true)));
  ASSERT_TRUE(second.Create(Recorder(&second_seen, true)));
  // Messages before WM_CREATE go to the default procedure.
  EXPECT_EQ(first_seen.messages, (std::vector<win32::UINT>{win32::WM_CREATE}));
  // SendMessageW calls WindowProc at once, so 42 comes straight from the callback.
  EXPECT_EQ(win32::SendMessageW(first.hwnd(), win32::WM_USER, 0, 0), 42);
  win32::PostMessageW(second.hwnd(), win32::WM_USER + 1, 0, 0);
  win32::MSG msg;
  // The posted message reaches its window only when dispatched here.
  while (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
    win32::DispatchMessageW(&msg);
  }
  EXPECT_EQ(first_seen.messages,
            (std::vector<win32::UINT>{win32::WM_CREATE, win32::WM_USER}));
  EXPECT_EQ(second_seen.messages,
            (std::vector<win32::UINT>{win32::WM_CREATE, win32::WM_USER + 1}));
}

// A callback that leaves WM_CLOSE to the default procedure lets it destroy
// the window; destroying the object of a live window destroys that.
TEST_F(MessageWindowTest, DestructionThroughCloseAndThroughTheObject) {
  Seen seen;
  MessageWindow window;
  ASSERT_TRUE(window.Create(Recorder(&seen, false)));
  const win32::HWND hwnd = window.hwnd();
  // The callback returns false, so the default procedure destroys the window on WM_CLOSE.
  win32::SendMessageW(hwnd, win32::WM_CLOSE, 0, 0);
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_FALSE(win32::IsWindow(hwnd));
  EXPECT_EQ(seen.messages.back(), win32::WM_DESTROY);

  win32::HWND second_hwnd;
  {
    MessageWindow second;
    ASSERT_TRUE(second.Create(Recorder(&seen, false)));
    second_hwnd = second.hwnd();
  }
  // The destructor destroyed the window that was still alive.
  EXPECT_FALSE(win32::IsWindow(second_hwnd));
}

}  // namespace
}  // namespace base::win
