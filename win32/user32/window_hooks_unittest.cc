/*
 * Tests hook order and argument checks. Two hook procedures append their calls to a shared string
 * and chain on through CallNextHookEx, using handles held in globals. The string therefore shows
 * which hooks ran, in what order, and whether each message was only peeked or removed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/user32/window_hooks.h"
#include "win32/user32/window_messages.h"

namespace win32 {
namespace {

// These are globals because a HOOKPROC is a plain function pointer with no context, and each
// procedure needs its own handle to chain on.
std::string g_calls;
HHOOK g_first = nullptr;
HHOOK g_second = nullptr;

LRESULT First(int code, WPARAM wparam, LPARAM lparam) {
  g_calls += "first;";
  return CallNextHookEx(g_first, code, wparam, lparam);
}

LRESULT Second(int code, WPARAM wparam, LPARAM lparam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lparam);
  g_calls += "second " + std::to_string(msg->message) +
             (wparam == PM_REMOVE ? " removed;" : " kept;");
  return CallNextHookEx(g_second, code, wparam, lparam);
}

TEST(WindowHooksTest, NewestHookRunsFirstAndPassesTheMessageOn) {
  g_calls.clear();
  g_first =
      SetWindowsHookExW(WH_GETMESSAGE, &First, nullptr, GetCurrentThreadId());
  g_second =
      SetWindowsHookExW(WH_GETMESSAGE, &Second, nullptr, GetCurrentThreadId());
  ASSERT_NE(nullptr, g_first);
  ASSERT_NE(nullptr, g_second);

  MSG msg;
  // A thread message (null window) goes to the calling thread's own queue, which the peeks below
  // read.
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // An empty queue hands out nothing, so no hook runs.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // 1025 is WM_USER + 1. Each retrieval runs Second, the newest, then First through the chain; the
  // PM_NOREMOVE peek shows as kept.
  EXPECT_EQ("second 1025 kept;first;second 1025 removed;first;", g_calls);

  ASSERT_TRUE(UnhookWindowsHookEx(g_second));
  g_calls.clear();
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // With Second unhooked, First is now the newest and runs alone; its CallNextHookEx finds no
  // earlier hook and returns 0.
  EXPECT_EQ("first;", g_calls);
  ASSERT_TRUE(UnhookWindowsHookEx(g_first));

  // Unhooking the same handle again finds it on no list.
  EXPECT_FALSE(UnhookWindowsHookEx(g_first));
  EXPECT_EQ(ERROR_INVALID_HOOK_HANDLE, GetLastError());
}

TEST(WindowHooksTest, OnlyMessageHooksOfTheCallingThread) {
  struct Case {
    int id;
    DWORD thread_id;
    DWORD error;
  } cases[] = {
      {2 /* keyboard */, GetCurrentThreadId(), ERROR_INVALID_HOOK_FILTER},
      {WH_GETMESSAGE, 0, ERROR_HOOK_NEEDS_HMOD},
      {WH_GETMESSAGE, GetCurrentThreadId() + 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nullptr, SetWindowsHookExW(c.id, &First, nullptr, c.thread_id));
    EXPECT_EQ(c.error, GetLastError());
  }
}

}  // namespace
}  // namespace win32
