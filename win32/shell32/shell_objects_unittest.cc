/*
 * Exercises the shell objects and the user-name call on a test machine. Links are created, saved
 * as text files and checked as host files, then loaded back into a fresh link. The default URL
 * handler is read from the user's registry choice. Links are pinned and unpinned in the taskbar
 * pins folder. GetUserNameW is checked for reporting the room its terminator needs. Each test runs
 * under the MachineTest fixture, and objects come from Create over CoCreateInstance.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/advapi32/registry.h"
#include "win32/advapi32/user_name.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/known_folders.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class ShellObjectsTest : public test::MachineTest {};

// Records a failure when creation doesn't return S_OK, but still returns whatever pointer was
// written, which stays null on failure, so callers check it with ASSERT_TRUE.
template <typename T>
T* Create(const GUID& clsid, const IID& iid) {
  void* object = nullptr;
  EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid,
                                   &object));
  return static_cast<T*>(object);
}

TEST_F(ShellObjectsTest, LinkFilesAreReadableText) {
  IShellLinkW* link = Create<IShellLinkW>(CLSID_ShellLink, IID_IShellLinkW);
  ASSERT_TRUE(link);
  ASSERT_EQ(S_OK, link->SetPath(u"C:\\x\\a.exe"));
  ASSERT_EQ(S_OK, link->SetArguments(u"a\\b\nc"));
  IPersistFile* file = nullptr;
  ASSERT_EQ(S_OK, link->QueryInterface(IID_IPersistFile,
                                       reinterpret_cast<void**>(&file)));
  ASSERT_EQ(S_OK, file->Save(u"C:\\Users\\Public\\a.lnk", TRUE));
  file->Release();
  link->Release();

  std::string host_path;
  ASSERT_TRUE(ToHostPath(u"C:\\Users\\Public\\a.lnk", &host_path));
  std::ifstream in(host_path);
  std::stringstream text;
  text << in.rdbuf();
  // The text form doubles each backslash and writes a newline as backslash-n: the argument a,
  // backslash, b, newline, c is saved as a\\b\nc.
  EXPECT_EQ("[shell link]\ntarget=C:\\\\x\\\\a.exe\narguments=a\\\\b\\nc\n",
            text.str());

  // A fresh link reads it back; a link without a target says so.
  link = Create<IShellLinkW>(CLSID_ShellLink, IID_IShellLinkW);
  char16_t buffer[8];
  // A fresh link has no target yet, and GetPath answers S_FALSE rather than failing.
  EXPECT_EQ(S_FALSE, link->GetPath(buffer, 8, nullptr, 0));
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  ASSERT_EQ(S_OK, file->Load(u"C:\\Users\\Public\\a.lnk", STGM_READ));
  // Reads are cut to the buffer.
  EXPECT_EQ(S_OK, link->GetPath(buffer, 8, nullptr, 0));
  EXPECT_EQ(u"C:\\x\\a.", std::u16string(buffer));
  // Loading a file that doesn't exist must not succeed.
  EXPECT_NE(S_OK, file->Load(u"C:\\Users\\Public\\none.lnk", STGM_READ));
  file->Release();
  link->Release();

  void* object = nullptr;
  // IID_IUnknown used as a class ID is not registered, so creation reports REGDB_E_CLASSNOTREG.
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IUnknown, &object));
}

TEST_F(ShellObjectsTest, DefaultHandlerIsTheUsersChoice) {
  IApplicationAssociationRegistration* registration = nullptr;
  ASSERT_EQ(S_OK, SHCreateAssociationRegistration(
                      IID_IApplicationAssociationRegistration,
                      reinterpret_cast<void**>(&registration)));
  LPWSTR prog_id = nullptr;
  // With no UserChoice value written yet, there is no association for http.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION),
            registration->QueryCurrentDefault(u"http", AT_URLPROTOCOL,
                                              AL_EFFECTIVE, &prog_id));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CURRENT_USER,
                            u"Software\\Microsoft\\Windows\\Shell\\Associations"
                            u"\\UrlAssociations\\http\\UserChoice",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr));
  const std::u16string value = u"SomeHTM";
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, u"ProgId", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           (value.size() + 1) * 2));
  RegCloseKey(key);
  // The ProgId under UserChoice is now the answer; the returned string is task memory, freed below
  // with CoTaskMemFree.
  ASSERT_EQ(S_OK, registration->QueryCurrentDefault(u"http", AT_URLPROTOCOL,
                                                    AL_EFFECTIVE, &prog_id));
  EXPECT_EQ(value, std::u16string(prog_id));
  CoTaskMemFree(prog_id);
  registration->Release();
}

// The pinned list as the taskbar keeps it: a pin places a copy of the link
// in the user's pins folder, and an unpin by that link or by the pinned
// path takes the copy away with the pin.
TEST_F(ShellObjectsTest, PinsAreLinksInThePinsFolder) {
  // The pins folder lies under the roaming application-data folder.
  char16_t roaming[MAX_PATH];
  ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr,
                                   SHGFP_TYPE_CURRENT, roaming));
  const std::u16string pins =
      std::u16string(roaming) +
      u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
  const std::u16string start_menu = u"C:\\Users\\Public\\Browser.lnk";
  const std::u16string other = u"C:\\ProgramData\\Browser.lnk";
  const std::u16string in_folder = pins + u"\\Own.lnk";
  const std::u16string stray = pins + u"\\Stray.lnk";
  for (const std::u16string* path : {&start_menu, &other, &in_folder, &stray}) {
    std::string host;
    ASSERT_TRUE(ToHostPath(*path, &host));
    // Each file is a minimal link in the text form, with only a target.
    std::ofstream(host) << "[shell link]\ntarget=C:\\\\x.exe\n";
  }
  auto exists = [](const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  IPinnedList* list =
      Create<IPinnedList>(CLSID_TaskbarPinnedList, IID_IPinnedList);
  ASSERT_TRUE(list);
  // An empty path stands for no ID list on that side of Modify, so one helper both pins and
  // unpins.
  auto modify = [list](const std::u16string& remove,
                       const std::u16string& add) {
    ITEMIDLIST* removed =
        remove.empty() ? nullptr : ILCreateFromPathW(remove.c_str());
    ITEMIDLIST* added = add.empty() ? nullptr : ILCreateFromPathW(add.c_str());
    const HRESULT result = list->Modify(removed, added, 4);
    ILFree(removed);
    ILFree(added);
    return result;
  };

  // A link from elsewhere is copied in; pinning it again changes nothing;
  // another link of the same name takes the next free name.
  ASSERT_EQ(S_OK, modify(u"", start_menu));
  // Pinning the same link again adds no second copy.
  ASSERT_EQ(S_OK, modify(u"", start_menu));
  // This link has the same file name as the one already copied in, so its copy becomes "Browser
  // (2).lnk".
  ASSERT_EQ(S_OK, modify(u"", other));
  // A link already inside the pins folder is pinned in place, with no copy made.
  ASSERT_EQ(S_OK, modify(u"", in_folder));
  const std::u16string first = pins + u"\\Browser.lnk";
  const std::u16string second = pins + u"\\Browser (2).lnk";
  EXPECT_TRUE(exists(first));
  EXPECT_TRUE(exists(second));
  std::vector<std::u16string> links = TaskbarPinnedLinks();
  // Sorted, "Browser (2).lnk" comes before "Browser.lnk" because a space (0x20) sorts below a dot
  // (0x2E).
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::u16string>{second, first, in_folder}));
  // TaskbarPinnedPaths gives the paths that were pinned, not the copies inside the folder.
  std::vector<std::u16string> paths = TaskbarPinnedPaths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::u16string>{other, start_menu, in_folder}));

  // Unpinning by the link in the folder (as after the pinned link itself
  // was deleted), by the pinned path, and of a link pinned where it lay.
  ASSERT_TRUE(DeleteFileW(start_menu.c_str()));
  EXPECT_EQ(S_OK, modify(first, u""));
  EXPECT_FALSE(exists(first));
  // Unpinning by the pinned path removes the copy "Browser (2).lnk" and leaves the source file in
  // place.
  EXPECT_EQ(S_OK, modify(other, u""));
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(exists(other));
  // A link that was pinned where it lay is itself removed when it is unpinned.
  EXPECT_EQ(S_OK, modify(in_folder, u""));
  EXPECT_FALSE(exists(in_folder));
  EXPECT_TRUE(TaskbarPinnedLinks().empty());
  EXPECT_TRUE(TaskbarPinnedPaths().empty());

  // A link in the folder that is no pin cannot be unpinned, and stays.
  EXPECT_EQ(E_FAIL, modify(stray, u""));
  EXPECT_TRUE(exists(stray));
  list->Release();
}

TEST_F(ShellObjectsTest, UserNameNeedsRoomForItsTerminator) {
  const std::u16string name = machine::UserName();
  char16_t buffer[256];
  // The size passed is the name's length without the terminator. For a 5-character name the call
  // fails with ERROR_INSUFFICIENT_BUFFER and sets size to 6, and the retry with that size
  // succeeds.
  DWORD size = static_cast<DWORD>(name.size());
  EXPECT_FALSE(GetUserNameW(buffer, &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(name.size() + 1, size);
  EXPECT_TRUE(GetUserNameW(buffer, &size));
  EXPECT_EQ(name, std::u16string(buffer));
}

}  // namespace
}  // namespace win32
