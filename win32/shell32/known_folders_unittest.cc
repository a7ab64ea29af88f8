/*
 * Checks the shell and system folder queries against the test machine's layout under C:\Users and
 * the user's name, including the sizes reported for short or null buffers, and the page size and
 * allocation granularity from GetSystemInfo.
 */
#include "win32/kernel32/system_directories.h"
#include "win32/shell32/known_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/machine/machine.h"
#include "win32/kernel32/system_info.h"
#include "win32/ole32/task_memory.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

using KnownFoldersTest = test::MachineTest;

// Mirrors the profile path the implementation builds from the machine's user name.
std::u16string Profile() { return u"C:\\Users\\" + machine::UserName(); }

TEST_F(KnownFoldersTest, AnswersFromTheMachine) {
  char16_t path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(std::u16string(path), Profile() + u"\\AppData\\Local");
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(std::u16string(path),
            u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  // 0x7F matches no case in the CSIDL lookup, so the call fails.
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
  // With CSIDL_FLAG_CREATE the Music folder is made, which GetFileAttributesW then finds.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYMUSIC | CSIDL_FLAG_CREATE,
                             nullptr, 0, path),
            S_OK);
  EXPECT_EQ(std::u16string(path), Profile() + u"\\Music");
  EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);

  LPWSTR known = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
  EXPECT_EQ(std::u16string(known), Profile() + u"\\Downloads");
  CoTaskMemFree(known);
  // The test machine has no OneDrive folder, so the query fails and leaves |known| null.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_SkyDrive, 0, nullptr, &known),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(known, nullptr);

  const DWORD length = GetTempPathW(MAX_PATH, path);
  EXPECT_EQ(std::u16string(path, length),
            Profile() + u"\\AppData\\Local\\Temp\\");
  // A 4-unit buffer is too short, so the call returns the needed size: the earlier length plus the
  // NUL.
  EXPECT_EQ(GetTempPathW(4, path), length + 1);
  // 19 is the length of C:\Windows\system32 without its NUL.
  EXPECT_EQ(GetSystemDirectoryW(path, MAX_PATH), 19u);
  EXPECT_EQ(std::u16string(path), u"C:\\Windows\\system32");
  // A null buffer returns the needed size: 10 characters plus the NUL.
  EXPECT_EQ(GetWindowsDirectoryW(nullptr, 0), 11u);

  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  EXPECT_EQ(info.dwPageSize, 4096u);
}

}  // namespace
}  // namespace win32
