/*
 * Checks FormatMessageW's system message texts through the allocate-buffer path and a caller's
 * fixed buffer, and checks the last error each failing call leaves. Allocated turns a failure into
 * a sentinel string, so texts and failures compare in one expression.
 */
#include "win32/kernel32/format_message.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"

namespace win32 {
namespace {

// Inserts are ignored by default, because a system text holding an insert marker fails without
// this flag.
constexpr DWORD kSystem =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Passes the address of |text| as the buffer with size 0, so the function allocates. It frees the
// block with LocalFree after copying exactly |length| units. Any failure becomes "(failed)", which
// no system text equals.
std::u16string Allocated(DWORD code, DWORD flags = kSystem) {
  char16_t* text = nullptr;
  const DWORD length =
      FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length == 0) return u"(failed)";
  std::u16string result(text, length);
  LocalFree(text);
  return result;
}

TEST(FormatMessageTest, SystemTexts) {
  EXPECT_EQ(Allocated(ERROR_ACCESS_DENIED), u"Access is denied.\r\n");
  EXPECT_EQ(Allocated(ERROR_FILE_NOT_FOUND),
            u"The system cannot find the file specified.\r\n");
  EXPECT_EQ(Allocated(ERROR_SHARING_VIOLATION),
            u"The process cannot access the file because it is being used by "
            u"another process.\r\n");
  // The insert marker comes back verbatim, since inserts are never filled in.
  EXPECT_EQ(Allocated(ERROR_BAD_EXE_FORMAT),
            u"%1 is not a valid Win32 application.\r\n");
  // Every code the program names has a text.
  for (DWORD code :
       {ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_DISK_FULL, ERROR_CANCELLED,
        ERROR_INVALID_STATE, ERROR_MORE_DATA, ERROR_MR_MID_NOT_FOUND,
        ERROR_NOT_A_REPARSE_POINT, DWORD{24}, DWORD{1361}}) {
    // Each listed code must produce a real text ending in a period and "\r\n", so none of them may
    // fail.
    const std::u16string text = Allocated(code);
    EXPECT_NE(text, u"(failed)") << code;
    EXPECT_TRUE(text.ends_with(u".\r\n")) << code;
  }
}

TEST(FormatMessageTest, Failures) {
  struct {
    DWORD flags;
    DWORD code;
    DWORD error;
  } cases[] = {
      {kSystem, 0x1234567, ERROR_MR_MID_NOT_FOUND},
      {kSystem, 0x80070005, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, 5,
       ERROR_INVALID_PARAMETER},
      // Inserts are never filled in, so they must be ignored.
      {FORMAT_MESSAGE_FROM_SYSTEM, ERROR_BAD_EXE_FORMAT,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Clears the last error first, so a value left by an earlier call cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_EQ(Allocated(c.code, c.flags), u"(failed)") << c.code;
    EXPECT_EQ(GetLastError(), c.error) << c.code;
  }
  // Without insert markers the flag does not matter.
  EXPECT_EQ(Allocated(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_FROM_SYSTEM),
            u"Access is denied.\r\n");
}

// "Access is denied.\r\n" is 19 units. With 20 units it fits with its terminator and 19 is
// returned. With 19 units there is no room for the terminator, so the call fails with
// ERROR_INSUFFICIENT_BUFFER.
TEST(FormatMessageTest, CallersBuffer) {
  char16_t buffer[20];
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 20,
                           nullptr),
            19u);
  EXPECT_EQ(std::u16string(buffer), u"Access is denied.\r\n");
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 19,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace win32
