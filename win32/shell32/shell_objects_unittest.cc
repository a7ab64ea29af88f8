#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "win32/advapi32/registry.h"
#include "win32/advapi32/user_name.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class ShellObjectsTest : public test::MachineTest {};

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
  EXPECT_EQ("[shell link]\ntarget=C:\\\\x\\\\a.exe\narguments=a\\\\b\\nc\n",
            text.str());

  // A fresh link reads it back; a link without a target says so.
  link = Create<IShellLinkW>(CLSID_ShellLink, IID_IShellLinkW);
  char16_t buffer[8];
  EXPECT_EQ(S_FALSE, link->GetPath(buffer, 8, nullptr, 0));
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  ASSERT_EQ(S_OK, file->Load(u"C:\\Users\\Public\\a.lnk", STGM_READ));
  // Reads are cut to the buffer.
  EXPECT_EQ(S_OK, link->GetPath(buffer, 8, nullptr, 0));
  EXPECT_EQ(u"C:\\x\\a.", std::u16string(buffer));
  EXPECT_NE(S_OK, file->Load(u"C:\\Users\\Public\\none.lnk", STGM_READ));
  file->Release();
  link->Release();

  void* object = nullptr;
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
  ASSERT_EQ(S_OK, registration->QueryCurrentDefault(u"http", AT_URLPROTOCOL,
                                                    AL_EFFECTIVE, &prog_id));
  EXPECT_EQ(value, std::u16string(prog_id));
  CoTaskMemFree(prog_id);
  registration->Release();
}

TEST_F(ShellObjectsTest, UserNameNeedsRoomForItsTerminator) {
  const std::u16string name = machine::UserName();
  char16_t buffer[256];
  DWORD size = static_cast<DWORD>(name.size());
  EXPECT_FALSE(GetUserNameW(buffer, &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(name.size() + 1, size);
  EXPECT_TRUE(GetUserNameW(buffer, &size));
  EXPECT_EQ(name, std::u16string(buffer));
}

}  // namespace
}  // namespace win32
