/*
 * Checks TakeStartupEventHandle against an inheritable event, a non-inheritable event, an
 * inheritable mutex, and a set of numbers and texts. Only the inheritable event is expected to be
 * taken into the holder.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "base/win/scoped_handle.h"
#include "installer/setup/operation_dispatch.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/synch.h"

namespace installer {
namespace {

// Decimal text of the handle's value, the form TakeStartupEventHandle parses.
std::u16string Number(win32::HANDLE handle) {
  return base::ASCIIToWide(std::to_string(reinterpret_cast<uintptr_t>(handle)));
}

// Only an inherited event is taken; every other value is refused without
// being used as a handle.
TEST(StartupEventHandleTest, TakesOnlyAnInheritedEvent) {
  win32::SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, win32::TRUE};
  win32::HANDLE event =
      win32::CreateEventW(&inherit, win32::TRUE, win32::FALSE, nullptr);
  win32::HANDLE own_event =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  // Inheritable like event but of another type, so only the type check can refuse it.
  win32::HANDLE mutex = win32::CreateMutexW(&inherit, win32::FALSE, nullptr);
  ASSERT_TRUE(event && own_event && mutex);

  // "4294967295" parses and is widened to -1, while "4294967296" does not fit 32 bits and fails to
  // parse. "-4" and "12ab" are not unsigned numbers at all.
  struct {
    std::u16string value;
    win32::DWORD result;
    bool taken;
  } const kCases[] = {
      {u"", win32::ERROR_SUCCESS, false},
      {u"0", win32::ERROR_SUCCESS, false},
      {Number(event), win32::ERROR_SUCCESS, true},
      {Number(own_event), win32::ERROR_INVALID_HANDLE, false},
      {Number(mutex), win32::ERROR_INVALID_HANDLE, false},
      {u"1", win32::ERROR_INVALID_HANDLE, false},
      {u"2", win32::ERROR_INVALID_HANDLE, false},
      {u"4294967295", win32::ERROR_INVALID_HANDLE, false},
      {u"4294967296", win32::ERROR_INVALID_HANDLE, false},
      {u"12ab", win32::ERROR_INVALID_HANDLE, false},
      {u"-4", win32::ERROR_INVALID_HANDLE, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.value));
    base::win::ScopedHandle taken;
    EXPECT_EQ(TakeStartupEventHandle(c.value, &taken), c.result);
    EXPECT_EQ(taken.IsValid(), c.taken);
    if (taken.IsValid()) {
      EXPECT_EQ(taken.Get(), event);
      // The holder owns the handle now.
      event = nullptr;
    }
  }
  // event is not closed here, since the holder that took it closes it when it goes out of scope.
  win32::CloseHandle(own_event);
  win32::CloseHandle(mutex);
}

}  // namespace
}  // namespace installer
