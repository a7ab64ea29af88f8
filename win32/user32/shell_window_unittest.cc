// The desktop shell's window: named by the shell process, seen by every
// other process of the machine while the shell runs, and by none after it.
#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_desktop_shell.h"
#include "win32/test/scoped_machine.h"
#include "win32/user32/shell_window.h"
#include "win32/user32/window_messages.h"

namespace win32 {
namespace {

LRESULT PlainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

class ShellWindowTest : public test::MachineTest {
 protected:
  void SetUp() override {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &PlainProc;
    window_class.lpszClassName = u"ShellTestWindow";
    atom_ = RegisterClassExW(&window_class);
    ASSERT_NE(atom_, 0);
    window_ = CreateWindowExW(0, u"ShellTestWindow", nullptr, 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    SetShellWindow(nullptr);
    DestroyWindow(window_);
    UnregisterClassW(MakeIntAtom(atom_), nullptr);
  }

  ATOM atom_ = 0;
  HWND window_ = nullptr;
};

TEST_F(ShellWindowTest, AnotherProcessIsTheShellWhileItRuns) {
  EXPECT_EQ(GetShellWindow(), nullptr);
  {
    test::ScopedDesktopShell shell(WIN32_DESKTOP_SHELL_PATH);
    ASSERT_TRUE(shell.ok());
    const HWND seen = GetShellWindow();
    ASSERT_NE(seen, nullptr);
    // The handle names the shell's window, not one of this process's.
    EXPECT_NE(seen, window_);
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(seen, &pid), 0u);
    EXPECT_EQ(pid, shell.pid());
    // One shell at a time.
    EXPECT_FALSE(SetShellWindow(window_));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // A shell that ended leaves no shell window, and its handle names nothing.
  EXPECT_EQ(GetShellWindow(), nullptr);
  DWORD pid = 1;
  SetLastError(0);
  EXPECT_EQ(
      GetWindowThreadProcessId(
          reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0001)), &pid),
      0u);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(ShellWindowTest, OwnWindowOnlyAndGivenUpWithNull) {
  // A window that is not this process's cannot be the shell window.
  EXPECT_FALSE(
      SetShellWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x20000))));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(GetShellWindow(), nullptr);

  ASSERT_TRUE(SetShellWindow(window_));
  EXPECT_EQ(GetShellWindow(), window_);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(GetShellWindow(), &pid),
            GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  // While this process is the shell, another cannot become it.
  {
    test::ScopedDesktopShell shell(WIN32_DESKTOP_SHELL_PATH);
    EXPECT_FALSE(shell.ok());
  }
  EXPECT_EQ(GetShellWindow(), window_);
  EXPECT_TRUE(SetShellWindow(nullptr));
  EXPECT_EQ(GetShellWindow(), nullptr);
}

}  // namespace
}  // namespace win32
