/*
 * Tests the type-name query: sizing with a null buffer, the reported name, and the failures for a
 * closed handle and an unsupported class.
 */
#include "win32/ntdll/native_object.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/machine/handle_table.h"
#include "win32/kernel32/synch.h"

namespace win32 {
namespace {

TEST(NativeObjectTest, QueriesTheTypeNameOfAHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The null-buffer call reports the size and also sets the thread's last NT status.
  ULONG needed = 0;
  EXPECT_EQ(NtQueryObject(event, ObjectTypeInformation, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_GT(needed, sizeof(PUBLIC_OBJECT_TYPE_INFORMATION));

  alignas(PUBLIC_OBJECT_TYPE_INFORMATION) char buffer[168] = {};
  ASSERT_LE(needed, sizeof(buffer));
  ASSERT_EQ(NtQueryObject(event, ObjectTypeInformation, buffer, sizeof(buffer),
                          &needed),
            STATUS_SUCCESS);
  const auto* info = reinterpret_cast<PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  EXPECT_EQ(std::u16string(info->TypeName.Buffer,
                           info->TypeName.Length / sizeof(char16_t)),
            u"Event");
  CloseHandle(event);

  // After CloseHandle the same handle value no longer looks up.
  EXPECT_EQ(NtQueryObject(event, ObjectTypeInformation, buffer, sizeof(buffer),
                          &needed),
            STATUS_INVALID_HANDLE);
  // The class is checked before the handle, so even the current-thread pseudo-handle fails with
  // the class error.
  EXPECT_EQ(NtQueryObject(GetCurrentThread(), ObjectBasicInformation, buffer,
                          sizeof(buffer), &needed),
            STATUS_INVALID_INFO_CLASS);
}

}  // namespace
}  // namespace win32
