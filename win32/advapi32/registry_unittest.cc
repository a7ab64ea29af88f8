/*
 * Tests the registry calls on the machine that the MachineTest fixture provides. They cover seeded
 * contents, exact value round trips, size queries, case folding, deletion, enumeration order and
 * index stability, buffer and size limits, the 32-bit view, elevation and handle rights, the
 * merged classes root, links, volatile keys, hive loading, old-hive upgrade and processes sharing
 * the hives. Small helpers hold handles in ScopedRegKey so they close at the end of scope.
 * RunInChild forks to get a second process with its own databases. TearDown undoes the
 * process-wide elevation and fault settings that tests change.
 */
#include "win32/advapi32/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/registry_hive.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"

namespace win32 {
namespace {

class RegistryTest : public test::MachineTest {
 protected:
  // Elevation and injected faults are process-wide settings. Resetting them here stops one test's
  // settings from reaching the next, even when an ASSERT ends the test part-way.
  void TearDown() override {
    SetCurrentProcessElevatedForTesting(false);
    fault::ClearAll();
  }
};

using Key = ScopedRegKey;

// Full access is the default, so the returned key can write values and create children; receive()
// hands the call the key's out-pointer.
LONG Create(HKEY root, const char16_t* path, Key* key,
            REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr,
            DWORD options = 0) {
  return RegCreateKeyExW(root, path, 0, nullptr, options, access, nullptr,
                         key->receive(), disposition);
}

LONG Open(HKEY root, const char16_t* path, Key* key, REGSAM access = KEY_READ,
          DWORD options = 0) {
  return RegOpenKeyExW(root, path, options, access, key->receive());
}

// |view| is OR'd into KEY_READ so a caller can choose KEY_WOW64_32KEY or KEY_WOW64_64KEY; zero
// uses the default view.
bool Exists(HKEY root, const char16_t* path, REGSAM view = 0) {
  Key key;
  return Open(root, path, &key, KEY_READ | view) == ERROR_SUCCESS;
}

// The size includes the terminator, (units + 1) * 2 bytes: "abc" stores 8 bytes.
LONG SetString(HKEY key, const char16_t* name, std::u16string_view text,
               DWORD type = REG_SZ) {
  const std::u16string data(text);
  return RegSetValueExW(key, name, 0, type,
                        reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * 2));
}

LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), 4);
}

// The value's raw bytes, or an empty optional-like marker through |error|.
std::string Read(HKEY key, const char16_t* name, DWORD* type = nullptr,
                 LONG* error = nullptr) {
  // 4096 bytes is enough for every value these tests read; a larger value fails with a non-success
  // code and reads as empty.
  BYTE buffer[4096];
  DWORD size = sizeof(buffer);
  DWORD value_type = 0;
  const LONG result =
      RegQueryValueExW(key, name, nullptr, &value_type, buffer, &size);
  if (error) *error = result;
  if (type) *type = value_type;
  // Failure also gives an empty string, so a caller that cares must pass |error| to tell a failed
  // read from an empty value such as REG_NONE.
  return result == ERROR_SUCCESS
             ? std::string(reinterpret_cast<char*>(buffer), size)
             : std::string();
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  const std::string bytes = Read(key, name);
  // An odd final byte is dropped by the division. Trailing nulls are trimmed, so values stored
  // with or without their terminator compare equal.
  std::u16string text(bytes.size() / 2, u'\0');
  memcpy(text.data(), bytes.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

DWORD ReadDword(HKEY key, const char16_t* name) {
  const std::string bytes = Read(key, name);
  // Returned when the value is missing or not exactly 4 bytes, so a failed read does not pass for
  // 0.
  DWORD value = 0xDEADBEEF;
  if (bytes.size() == 4) memcpy(&value, bytes.data(), 4);
  return value;
}

std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> names;
  // Counts up from index 0 with a fresh 256-unit buffer each time, and stops at the first error.
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD size = 256;
    const LONG error =
        RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
      // The list must end with ERROR_NO_MORE_ITEMS; any other error fails the calling test, though
      // the names read so far are still returned.
      EXPECT_EQ(ERROR_NO_MORE_ITEMS, static_cast<DWORD>(error));
      break;
    }
    names.emplace_back(name, size);
  }
  return names;
}

// Runs |body| in a forked child, which opens databases of its own, and
// returns its exit code.
int RunInChild(const std::function<int()>& body) {
  // The child leaves through _exit with body's result, so it never returns into the test framework
  // or runs the parent's exit handlers. A child killed by a signal yields -1.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, SeededMachine) {
  Key version;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_LOCAL_MACHINE,
                 u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &version,
                 KEY_QUERY_VALUE));
  EXPECT_EQ(10u, ReadDword(version.get(), u"CurrentMajorVersionNumber"));
  EXPECT_EQ(0u, ReadDword(version.get(), u"CurrentMinorVersionNumber"));
  EXPECT_EQ(u"22631", ReadString(version.get(), u"CurrentBuildNumber"));
  EXPECT_EQ(u"23H2", ReadString(version.get(), u"DisplayVersion"));
  EXPECT_EQ(u"Client", ReadString(version.get(), u"InstallationType"));

  // The seeded interactive user has a SID under S-1-5-21- and is the current user.
  const std::u16string sid = InteractiveUserSid();
  EXPECT_EQ(0u, sid.rfind(u"S-1-5-21-", 0));
  EXPECT_EQ(sid, CurrentUserSid());
  Key profile;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_LOCAL_MACHINE,
                 (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\"
                  u"ProfileList\\" +
                  sid)
                     .c_str(),
                 &profile));
  DWORD type = 0;
  Read(profile.get(), u"ProfileImagePath", &type);
  EXPECT_EQ(REG_EXPAND_SZ, type);
  EXPECT_EQ(u"C:\\Users\\" + machine::UserName(),
            ReadString(profile.get(), u"ProfileImagePath"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE,
                     u"SYSTEM\\CurrentControlSet\\Control\\Session Manager"));

  // The current user's hive is HKEY_USERS\<SID>, kept in the profile folder.
  Key user;
  // Written through HKEY_CURRENT_USER and read back through HKEY_USERS\<SID>: getting the same
  // data shows both roots reach one hive.
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Quisk", &user));
  ASSERT_EQ(ERROR_SUCCESS, SetString(user.get(), u"v", u"in the user hive"));
  Key same;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_USERS, (sid + u"\\Software\\Quisk").c_str(), &same));
  EXPECT_EQ(u"in the user hive", ReadString(same.get(), u"v"));
  std::string hive_file;
  // The user hive must exist as a host file under the profile folder.
  ASSERT_TRUE(ToHostPath(u"C:\\Users\\" + machine::UserName() + u"\\NTUSER.DAT",
                         &hive_file));
  struct stat info;
  EXPECT_EQ(0, stat(hive_file.c_str(), &info));
}

TEST_F(RegistryTest, ValuesRoundTripExactly) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Values", &key));
  const char16_t multi[] = u"one\0two\0";
  const uint64_t qword = 0x0123456789ABCDEFull;
  const DWORD dword = 0xCAFEF00D;
  const char16_t odd[] = u"ab";  // Written without its terminator, plus one.
  // Each byte string is written with its exact length. "text" is 10 bytes (4 units and the
  // terminator) and "%TEMP%\\x" is 18 (8 units and the terminator). "odd" is 5 bytes: the two
  // units of "ab" and one byte of the terminator. The empty name writes the default value.
  struct Case {
    const char16_t* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {u"sz", REG_SZ, std::string(reinterpret_cast<const char*>(u"text"), 10)},
      {u"expand", REG_EXPAND_SZ,
       std::string(reinterpret_cast<const char*>(u"%TEMP%\\x"), 18)},
      {u"multi", REG_MULTI_SZ,
       std::string(reinterpret_cast<const char*>(multi), sizeof(multi))},
      {u"dword", REG_DWORD,
       std::string(reinterpret_cast<const char*>(&dword), 4)},
      {u"qword", REG_QWORD,
       std::string(reinterpret_cast<const char*>(&qword), 8)},
      {u"binary", REG_BINARY, std::string("\0\x01\xFF\x80", 4)},
      {u"none", REG_NONE, std::string()},
      {u"odd", REG_SZ, std::string(reinterpret_cast<const char*>(odd), 5)},
      {u"", REG_SZ, std::string(reinterpret_cast<const char*>(u"dflt"), 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key.get(), c.name, 0, c.type,
                             reinterpret_cast<const BYTE*>(c.bytes.data()),
                             static_cast<DWORD>(c.bytes.size())));
  }
  // A second handle opened by path, so the reads do not depend on the handle that wrote.
  Key reopened;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_CURRENT_USER, u"Software\\Values", &reopened));
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    // 99 is not a type any case uses, so a read that leaves the type alone fails the check.
    DWORD type = 99;
    LONG error = 0;
    EXPECT_EQ(c.bytes, Read(reopened.get(), c.name, &type, &error));
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(error));
    EXPECT_EQ(c.type, type);
  }
  // A null value name is the default value.
  EXPECT_EQ(u"dflt", ReadString(reopened.get(), nullptr));
}

TEST_F(RegistryTest, QueryValueSizes) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Sizes", &key));
  ASSERT_EQ(ERROR_SUCCESS, SetString(key.get(), u"abc", u"abc"));
  // Writing "abc" stores 8 bytes.
  DWORD type = 0;
  DWORD size = 0;
  // A null data pointer asks only for type and size.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"abc", nullptr, &type,
                                            nullptr, &size));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(REG_SZ, type);
  // Existence only.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"ABC", nullptr, nullptr,
                                            nullptr, nullptr));
  // A buffer too small reports the size needed and leaves the buffer alone.
  BYTE small[4] = {7, 7, 7, 7};
  // The buffer offers 4 of the 8 bytes needed.
  size = sizeof(small);
  EXPECT_EQ(ERROR_MORE_DATA,
            RegQueryValueExW(key.get(), u"abc", nullptr, &type, small, &size));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(7, small[0]);
  // Querying or deleting a name that was never written is ERROR_FILE_NOT_FOUND, as is the query
  // after the value is deleted under another casing.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegQueryValueExW(key.get(), u"missing", nullptr, nullptr, nullptr,
                             nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key.get(), u"missing"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), u"ABC"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.get(), u"abc", nullptr,
                                                   nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
  Key key;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\MixedCase",
                                  &key, KEY_ALL_ACCESS, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  Key again;
  // A different casing and a trailing separator still open the key made above.
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\",
                                  &again, KEY_ALL_ACCESS, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, SetString(key.get(), u"ValueName", u"first"));
  // Value names compare case-insensitively, so this replaces "ValueName" rather than adding a
  // second value.
  ASSERT_EQ(ERROR_SUCCESS, SetString(again.get(), u"VALUENAME", u"second"));
  EXPECT_EQ(u"second", ReadString(key.get(), u"valuename"));
  char16_t name[64];
  DWORD name_size = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key.get(), 0, name, &name_size,
                                         nullptr, nullptr, nullptr, nullptr));
  // The name keeps the casing it was first written with, though the data came from the second
  // write.
  EXPECT_EQ(u"ValueName", std::u16string(name, name_size));
  Key software;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"software", &software));
  const std::vector<std::u16string> names = SubKeys(software.get());
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), u"MixedCase"));
}

// None of these calls may leave a key behind.
TEST_F(RegistryTest, OpenNeverCreates) {
  Key key;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            Open(HKEY_CURRENT_USER, u"Software\\Absent\\Deeper", &key));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Absent"));
  EXPECT_EQ(ERROR_BAD_PATHNAME,
            Create(HKEY_CURRENT_USER, u"\\Software\\Lead", &key));
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            Open(reinterpret_cast<HKEY>(0x4444), u"x", &key));
  // Closing an unknown handle fails, but closing a predefined root is accepted.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x4444)));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST_F(RegistryTest, DeletingKeys) {
  Key leaf;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Tree\\Mid\\Leaf", &leaf));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(leaf.get(), u"n", 1));
  // A key with sub-keys stays.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Tree\\Mid\\Leaf"));
  // A key opened for deletion deletes itself with an empty name.
  Key mid;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Tree\\Mid", &mid,
                                DELETE | KEY_QUERY_VALUE));
  // A handle with DELETE access and an empty sub-key name targets the key itself. That is refused
  // while LEAF still exists and allowed once it is gone; the LEAF delete also shows that names
  // match case-insensitively.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyExW(mid.get(), u"", 0, 0));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(mid.get(), u"LEAF", 0, 0));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(mid.get(), u"", 0, 0));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Tree\\Mid"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree\\Mid"));

  Key deep;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Tree\\A\\B\\C", &deep));
  Key tree;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_CURRENT_USER, u"Software\\Tree", &tree, KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(tree.get(), u"kept", 1));
  // Deleting everything below keeps the key itself.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(tree.get(), nullptr));
  EXPECT_TRUE(SubKeys(tree.get()).empty());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(tree.get(), u"kept", nullptr,
                                                   nullptr, nullptr, nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Tree\\A\\B", &deep));
  // With a path, the named key goes too, and a second call finds nothing.
  EXPECT_EQ(ERROR_SUCCESS,
            RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Tree"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Tree"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Tree"));
  // A hive's root or a predefined key is never deleted.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CLASSES_ROOT, u""));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Classes"));
}

TEST_F(RegistryTest, EnumerationWhileDeletingFromTheTop) {
  Key parent;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Walk", &parent));
  for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) {
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, Create(parent.get(), name, &child));
    // The values are written on the parent under the children's names, in this loop's order:
    // delta, Alpha, charlie, Bravo.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(parent.get(), name, 1));
  }
  // Sub-keys come in the order of their upper-cased names, values in the
  // order they were written.
  EXPECT_EQ(
      (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}),
      SubKeys(parent.get()));
  DWORD sub_keys = 0, values = 0, max_name = 0, max_value_name = 0,
        max_data = 0;
  // "charlie" is the longest key and value name at 7 units. The largest data is one DWORD, 4
  // bytes.
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, &sub_keys,
                             &max_name, nullptr, &values, &max_value_name,
                             &max_data, nullptr, nullptr));
  EXPECT_EQ(4u, sub_keys);
  EXPECT_EQ(4u, values);
  EXPECT_EQ(7u, max_name);
  EXPECT_EQ(7u, max_value_name);
  EXPECT_EQ(4u, max_data);

  std::vector<std::u16string> value_order;
  // Walking down from the last index means each deletion removes an entry that no later read
  // needs. The names come back as the reverse of the write order. The index is a signed LONG so
  // the loop ends below zero rather than wrapping.
  for (LONG index = values - 1; index >= 0; --index) {
    char16_t name[32];
    DWORD size = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(parent.get(), index, name, &size,
                                           nullptr, nullptr, nullptr, nullptr));
    value_order.emplace_back(name, size);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(parent.get(), name));
  }
  EXPECT_EQ(
      (std::vector<std::u16string>{u"Bravo", u"charlie", u"Alpha", u"delta"}),
      value_order);
  // Same walk for the sub-keys: each delete removes the last entry, so the remaining indexes stay
  // valid.
  for (LONG index = sub_keys - 1; index >= 0; --index) {
    char16_t name[32];
    DWORD size = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(parent.get(), index, name, &size,
                                           nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(parent.get(), name));
  }
  char16_t name[32];
  DWORD size = 32;
  // With every value and sub-key gone, index 0 is past the end for both lists.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            RegEnumKeyExW(parent.get(), 0, name, &size, nullptr, nullptr,
                          nullptr, nullptr));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            RegEnumValueW(parent.get(), 0, name, &size, nullptr, nullptr,
                          nullptr, nullptr));
}

// A pass that goes forward remembers where it stopped; a change to the key
// between two calls must give what counting from the start gives, and a pass
// that jumps around must too.
TEST_F(RegistryTest, EnumerationByIndexUnderChanges) {
  Key parent;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Cursor", &parent));
  // Upper-cased, the names sort as A B C D E, which is also the write order, so keys and values
  // list in the same order.
  const char16_t* const kNames[] = {u"a", u"B", u"c", u"D", u"e"};
  for (const char16_t* name : kNames) {
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, Create(parent.get(), name, &child));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(parent.get(), name, 1));
  }
  auto value_at = [&](DWORD index) {
    char16_t name[32];
    DWORD size = 32;
    const LONG error = RegEnumValueW(parent.get(), index, name, &size, nullptr,
                                     nullptr, nullptr, nullptr);
    return error == ERROR_SUCCESS
               ? std::u16string(name, size)
               : u"error " + Utf8ToUtf16(std::to_string(error));
  };
  auto key_at = [&](DWORD index) {
    char16_t name[32];
    DWORD size = 32;
    const LONG error = RegEnumKeyExW(parent.get(), index, name, &size, nullptr,
                                     nullptr, nullptr, nullptr);
    return error == ERROR_SUCCESS
               ? std::u16string(name, size)
               : u"error " + Utf8ToUtf16(std::to_string(error));
  };
  // Forward, the same index twice, backward and skipping ahead.
  for (const std::function<std::u16string(DWORD)>& at :
       {std::function<std::u16string(DWORD)>(value_at),
        std::function<std::u16string(DWORD)>(key_at)}) {
    EXPECT_EQ(u"a", at(0));
    EXPECT_EQ(u"B", at(1));
    EXPECT_EQ(u"B", at(1));
    EXPECT_EQ(u"c", at(2));
    EXPECT_EQ(u"a", at(0));
    EXPECT_EQ(u"D", at(3));
    EXPECT_EQ(u"e", at(4));
    // One past the last entry gives ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(u"error 259", at(5));
  }

  // Deleting an entry before the position shifts what later indexes name,
  // as it does for a pass that counts from the start each time.
  EXPECT_EQ(u"a", value_at(0));
  EXPECT_EQ(u"B", value_at(1));
  // After "a" is removed the values are B c D e, so index 2 is D rather than c.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(parent.get(), u"a"));
  EXPECT_EQ(u"D", value_at(2));
  EXPECT_EQ(u"a", key_at(0));
  EXPECT_EQ(u"B", key_at(1));
  // The same applies to sub-keys.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(parent.get(), u"a"));
  EXPECT_EQ(u"D", key_at(2));

  // So does adding one before it, and a change made through another handle.
  Key other;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Cursor", &other,
                                KEY_ALL_ACCESS));
  // After "a" is deleted, the keys are B c D e.
  EXPECT_EQ(u"B", key_at(0));
  EXPECT_EQ(u"c", key_at(1));
  {
    Key child;
    // "0" sorts before B, so adding it through |other| makes the keys 0 B c D e. Index 2 then
    // names c again, not D.
    ASSERT_EQ(ERROR_SUCCESS, Create(other.get(), u"0", &child));
  }
  EXPECT_EQ(u"c", key_at(2));
  EXPECT_EQ(u"B", value_at(0));
  EXPECT_EQ(u"c", value_at(1));
  // Deleting B through the other handle leaves the values c D e, so index 2 becomes e.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(other.get(), u"B"));
  EXPECT_EQ(u"e", value_at(2));
}

// A pass over many entries sees each once, in order.
TEST_F(RegistryTest, LongEnumerationPass) {
  Key parent;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Many", &parent));
  constexpr int kCount = 300;
  // Entries are written from i = 299 down to 0, each value holding its i. Values list in write
  // order, so index i holds 299 - i. Sub-keys sort by name, so they come back from v1000 up.
  for (int i = kCount - 1; i >= 0; --i) {
    const std::u16string name = Utf8ToUtf16("v" + std::to_string(1000 + i));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(parent.get(), name.c_str(), i));
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, Create(parent.get(), name.c_str(), &child));
  }
  for (DWORD i = 0; i < kCount; ++i) {
    char16_t name[32];
    DWORD size = 32, type = 0, data = 0, data_size = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumValueW(parent.get(), i, name, &size, nullptr, &type,
                            reinterpret_cast<BYTE*>(&data), &data_size));
    EXPECT_EQ(kCount - 1 - i, data);
  }
  const std::vector<std::u16string> keys = SubKeys(parent.get());
  ASSERT_EQ(static_cast<size_t>(kCount), keys.size());
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(Utf8ToUtf16("v" + std::to_string(1000 + i)), keys[i]);
  }
}

// A size past what the store takes is refused before the data is read: the
// buffer here is far smaller than the size claims.
TEST_F(RegistryTest, HugeValueSizeIsRefused) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Huge", &key));
  const BYTE small[8] = {};
  // 2 GiB and 4 GiB minus one are both refused, for binary and string types, with
  // ERROR_NOT_ENOUGH_MEMORY.
  for (DWORD size : {0x80000000u, 0xFFFFFFFFu}) {
    for (DWORD type : {REG_BINARY, REG_SZ}) {
      EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY,
                RegSetValueExW(key.get(), u"v", 0, type, small, size));
    }
  }
  // None of the refused writes created the value.
  LONG error = 0;
  Read(key.get(), u"v", nullptr, &error);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(error));
}

TEST_F(RegistryTest, EnumerationBuffersTooSmall) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Small", &key));
  const std::u16string long_data(300, u'x');
  // 300 units and the terminator are stored: 602 bytes.
  ASSERT_EQ(ERROR_SUCCESS, SetString(key.get(), u"LongName", long_data));
  Key child;
  ASSERT_EQ(ERROR_SUCCESS, Create(key.get(), u"LongChildName", &child));

  // The name does not fit: its size stays as offered.
  char16_t name[4];
  DWORD name_size = 4;
  BYTE data[1024];
  DWORD data_size = sizeof(data);
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key.get(), 0, name, &name_size,
                                           nullptr, nullptr, data, &data_size));
  // "LongName" needs 9 units with its terminator. Offered 4, the call fails and leaves the count
  // at 4.
  EXPECT_EQ(4u, name_size);
  // The data does not fit: the name is read and the size needed reported.
  char16_t full_name[32];
  name_size = 32;
  data_size = 10;
  DWORD type = 0;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key.get(), 0, full_name, &name_size,
                                           nullptr, &type, data, &data_size));
  // The count returned leaves out the terminator: 8 for "LongName".
  EXPECT_EQ(8u, name_size);
  EXPECT_EQ(602u, data_size);
  EXPECT_EQ(REG_SZ, type);
  // Size-only enumeration.
  name_size = 32;
  data_size = 0;
  EXPECT_EQ(ERROR_SUCCESS,
            RegEnumValueW(key.get(), 0, full_name, &name_size, nullptr, nullptr,
                          nullptr, &data_size));
  EXPECT_EQ(602u, data_size);

  // "LongChildName" is 13 units. It needs 14 with the terminator, and 14 is enough.
  name_size = 13;  // No room for the terminator.
  char16_t key_name[32];
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key.get(), 0, key_name, &name_size,
                                           nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(13u, name_size);
  name_size = 14;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key.get(), 0, key_name, &name_size,
                                         nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u"LongChildName", std::u16string(key_name));
}

TEST_F(RegistryTest, HandleToDeletedKey) {
  Key first;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Gone", &first));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(first.get(), u"v", 1));
  // Deleted by another process, then made again under the same name.
  ASSERT_EQ(0, RunInChild([] {
              return RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Gone") ==
                             ERROR_SUCCESS
                         ? 0
                         : 1;
            }));
  Key recreated;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Gone", &recreated));

  char16_t name[32];
  DWORD size = 32;
  Key sub;
  // The old handle still refers to the deleted key, not the new one of the same name: every call
  // through it gives ERROR_KEY_DELETED. The new key has none of the old key's values.
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(first.get(), u"v", nullptr,
                                                nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_KEY_DELETED, SetDword(first.get(), u"v", 2));
  EXPECT_EQ(ERROR_KEY_DELETED,
            RegEnumKeyExW(first.get(), 0, name, &size, nullptr, nullptr,
                          nullptr, nullptr));
  EXPECT_EQ(ERROR_KEY_DELETED, Create(first.get(), u"Sub", &sub));
  EXPECT_EQ(ERROR_KEY_DELETED, RegFlushKey(first.get()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegQueryValueExW(recreated.get(), u"v", nullptr, nullptr, nullptr,
                             nullptr));
}

TEST_F(RegistryTest, ThirtyTwoBitView) {
  // Elevation is needed because most cases write the machine hive.
  SetCurrentProcessElevatedForTesting(true);
  struct Case {
    HKEY root;
    const char16_t* path;
    const char16_t* stored_at;  // Where the 64-bit view sees it.
  } cases[] = {
      {HKEY_LOCAL_MACHINE, u"Software\\Quisk\\State",
       u"Software\\Wow6432Node\\Quisk\\State"},
      {HKEY_LOCAL_MACHINE,
       u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{X}",
       u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\"
       u"Uninstall\\{X}"},
      {HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{C}",
       u"Software\\Classes\\Wow6432Node\\CLSID\\{C}"},
      {HKEY_LOCAL_MACHINE, u"Software\\Classes\\.quisk",
       u"Software\\Classes\\.quisk"},
      {HKEY_LOCAL_MACHINE, u"Software\\Clients\\StartMenuInternet\\Q",
       u"Software\\Clients\\StartMenuInternet\\Q"},
      {HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Direct",
       u"Software\\Wow6432Node\\Direct"},
      {HKEY_CURRENT_USER, u"Software\\Quisk\\State", u"Software\\Quisk\\State"},
      {HKEY_CURRENT_USER, u"Software\\Classes\\Interface\\{I}",
       u"Software\\Classes\\Wow6432Node\\Interface\\{I}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    Key key;
    ASSERT_EQ(ERROR_SUCCESS,
              Create(c.root, c.path, &key, KEY_SET_VALUE | KEY_WOW64_32KEY));
    // Each key is created through the 32-bit view. It must then be found at |stored_at| from the
    // 64-bit view, and at its own path from the 32-bit view. In these rows, machine Software
    // paths, CLSID and Interface move under Wow6432Node; file extensions, Clients, paths already
    // under Wow6432Node, and user Software do not.
    EXPECT_TRUE(Exists(c.root, c.stored_at, KEY_WOW64_64KEY));
    EXPECT_TRUE(Exists(c.root, c.path, KEY_WOW64_32KEY));
    // From the 64-bit view, the plain path shows the key only where it is not moved.
    EXPECT_EQ(std::u16string(c.path) == c.stored_at,
              Exists(c.root, c.path, KEY_WOW64_64KEY));
    // Deleting through the 32-bit view removes the copy that the 64-bit view sees at |stored_at|.
    EXPECT_EQ(ERROR_SUCCESS,
              RegDeleteKeyExW(c.root, c.path, KEY_WOW64_32KEY, 0));
    EXPECT_FALSE(Exists(c.root, c.stored_at));
  }
  // Relative to a key of the shared part, the view still applies.
  Key software;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_LOCAL_MACHINE, u"Software", &software, KEY_READ));
  Key relative;
  // |software| was opened with no view flag, yet the 32-bit flag on this create still moves
  // "Relative" under Wow6432Node.
  ASSERT_EQ(ERROR_SUCCESS, Create(software.get(), u"Relative", &relative,
                                  KEY_WRITE | KEY_WOW64_32KEY));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Relative"));
  // Asking for both views at once is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            Open(HKEY_LOCAL_MACHINE, u"Software", &relative,
                 KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, MachineWritesNeedElevation) {
  Key key;
  // Not elevated: the machine hive and other users' hives are read-only.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Create(HKEY_LOCAL_MACHINE, u"Software\\Quisk",
                                        &key, KEY_SET_VALUE));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Quisk"));
  // The key exists, but opening it for writing is refused without elevation.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Open(HKEY_LOCAL_MACHINE, u"Software", &key, KEY_SET_VALUE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(HKEY_LOCAL_MACHINE, u"Direct", 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services"));
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Create(HKEY_USERS, u".DEFAULT\\Software\\Quisk", &key));
  Key readable;
  // MAXIMUM_ALLOWED succeeds but grants only what the caller may have, so the write through it is
  // still refused.
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_LOCAL_MACHINE, u"Software", &readable, MAXIMUM_ALLOWED));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(readable.get(), u"x", 1));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft"));
  // The user's own hive is writable.
  Key user;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Quisk", &user,
                                  KEY_SET_VALUE));
  EXPECT_EQ(ERROR_SUCCESS, SetDword(user.get(), u"x", 1));

  SetCurrentProcessElevatedForTesting(true);
  Key machine;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_LOCAL_MACHINE, u"Software\\Quisk",
                                  &machine, KEY_SET_VALUE));
  EXPECT_EQ(ERROR_SUCCESS, SetDword(machine.get(), u"x", 1));
  // Children inherit the elevation through the environment.
  EXPECT_EQ(0, RunInChild([] {
              ReloadTokenForTesting();
              return IsCurrentProcessElevated() ? 0 : 1;
            }));
}

TEST_F(RegistryTest, HandleRightsAreEnforced) {
  Key created;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Rights", &created));
  ASSERT_EQ(ERROR_SUCCESS, SetDword(created.get(), u"v", 1));
  Key query_only;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Rights",
                                &query_only, KEY_QUERY_VALUE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetDword(query_only.get(), u"v", 2));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(query_only.get(), u"v"));
  char16_t name[32];
  DWORD size = 32;
  // Enumerating sub-keys needs KEY_ENUMERATE_SUB_KEYS, which KEY_QUERY_VALUE does not include.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegEnumKeyExW(query_only.get(), 0, name, &size, nullptr, nullptr,
                          nullptr, nullptr));
  Key set_only;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Rights",
                                &set_only, KEY_SET_VALUE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(set_only.get(), u"v", nullptr,
                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, SetDword(set_only.get(), u"v", 3));
  // The write made through the set-only handle is seen through the query-only one.
  EXPECT_EQ(3u, ReadDword(query_only.get(), u"v"));
}

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  SetCurrentProcessElevatedForTesting(true);
  Key machine;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.both", &machine));
  ASSERT_EQ(ERROR_SUCCESS, SetString(machine.get(), u"", u"machine"));
  Key machine_only;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.machine",
                   &machine_only));
  // The machine entries are written while elevated; everything after runs without elevation.
  SetCurrentProcessElevatedForTesting(false);
  Key user;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Classes\\.both", &user));
  ASSERT_EQ(ERROR_SUCCESS, SetString(user.get(), u"", u"user"));

  Key both;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, u".both", &both));
  // Where both hives hold ".both", the merged root shows the user's default value. A key only the
  // machine has is still visible.
  EXPECT_EQ(u"user", ReadString(both.get(), u""));
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u".machine"));
  // A new key goes to the user's classes when not elevated.
  Key created;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CLASSES_ROOT, u".new", &created));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Classes\\.new"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.new"));
}

TEST_F(RegistryTest, LinksAndVolatileKeys) {
  Key target;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Target", &target));
  ASSERT_EQ(ERROR_SUCCESS, SetString(target.get(), u"v", u"through"));
  Key link;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Link", &link,
                                  KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr,
                                  REG_OPTION_CREATE_LINK));
  // A link target uses the native form \REGISTRY\USER\<SID>\..., and its size is given without a
  // terminator.
  const std::u16string where =
      u"\\REGISTRY\\USER\\" + CurrentUserSid() + u"\\Software\\Target";
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(link.get(), kSymbolicLinkValueName, 0, REG_LINK,
                           reinterpret_cast<const BYTE*>(where.data()),
                           static_cast<DWORD>(where.size() * 2)));
  Key followed;
  // A plain open follows the link to its target.
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_CURRENT_USER, u"Software\\Link", &followed));
  EXPECT_EQ(u"through", ReadString(followed.get(), u"v"));

  Key itself;
  // REG_OPTION_OPEN_LINK opens the link key itself, whose link value then reads as REG_LINK.
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_CURRENT_USER, u"Software\\Link", &itself,
                 DELETE | KEY_QUERY_VALUE, REG_OPTION_OPEN_LINK));
  DWORD type = 0;
  EXPECT_EQ(ERROR_SUCCESS,
            RegQueryValueExW(itself.get(), kSymbolicLinkValueName, nullptr,
                             &type, nullptr, nullptr));
  EXPECT_EQ(REG_LINK, type);
  // Deleting through that handle removes only the link; a second delete through the same handle
  // gives the deleted-key status, and the target stays.
  EXPECT_EQ(STATUS_SUCCESS, NtDeleteKey(itself.get()));
  EXPECT_EQ(ERROR_KEY_DELETED,
            RtlNtStatusToDosError(NtDeleteKey(itself.get())));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Link"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\Target"));

  Key fleeting;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Fleeting", &fleeting,
                   KEY_ALL_ACCESS, nullptr, REG_OPTION_VOLATILE));
  Key lasting;
  // A volatile key accepts only volatile children, so a default create under it fails.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            Create(fleeting.get(), u"Lasting", &lasting));
}

// Enables the two privileges that loading and unloading hives need, as far
// as the process token holds them.
void EnableHivePrivileges() {
  // Each privilege is enabled in its own call with a one-entry TOKEN_PRIVILEGES; the token handle
  // is closed afterwards.
  HANDLE token = nullptr;
  ASSERT_TRUE(
      OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  for (const char16_t* name : {u"SeBackupPrivilege", u"SeRestorePrivilege"}) {
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    ASSERT_TRUE(
        LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid));
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(
        AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
  }
  CloseHandle(token);
}

// Two walks that follow links between the same two hives in opposite
// directions, at the same time: neither may hold its first hive while it
// waits for the second.
TEST_F(RegistryTest, LinksAcrossHivesFollowedBothWaysAtOnce) {
  // Elevation is needed to create the link and target in the machine hive.
  SetCurrentProcessElevatedForTesting(true);
  const std::u16string user_target =
      u"\\REGISTRY\\USER\\" + CurrentUserSid() + u"\\Software\\Target";
  const std::u16string machine_target =
      u"\\REGISTRY\\MACHINE\\Software\\Target";
  struct Side {
    HKEY root;
    const char16_t* link;
    const std::u16string* where;
  };
  const Side sides[] = {{HKEY_CURRENT_USER, u"Software\\ToMachine",
                         &machine_target},
                        {HKEY_LOCAL_MACHINE, u"Software\\ToUser", &user_target}};
  // Each hive gets a target value the walkers expect to read.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    Key target;
    ASSERT_EQ(ERROR_SUCCESS, Create(root, u"Software\\Target", &target));
    ASSERT_EQ(ERROR_SUCCESS, SetString(target.get(), u"v", u"reached"));
  }
  for (const Side& side : sides) {
    Key link;
    ASSERT_EQ(ERROR_SUCCESS, Create(side.root, side.link, &link,
                                    KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr,
                                    REG_OPTION_CREATE_LINK));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(link.get(), kSymbolicLinkValueName, 0, REG_LINK,
                             reinterpret_cast<const BYTE*>(side.where->data()),
                             static_cast<DWORD>(side.where->size() * 2)));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> walkers;
  // One thread per direction, 300 opens each. Failures go into an atomic and are checked once,
  // after both threads are joined. |sides| outlives the threads, so capturing it by reference
  // holds.
  for (const Side& side : sides) {
    walkers.emplace_back([&side, &failures] {
      for (int round = 0; round < 300; ++round) {
        Key followed;
        if (Open(side.root, side.link, &followed) != ERROR_SUCCESS ||
            ReadString(followed.get(), u"v") != u"reached") {
          ++failures;
        }
      }
    });
  }
  for (std::thread& walker : walkers) walker.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(RegistryTest, LoadingAndUnloadingHives) {
  const char16_t kHive[] = u"C:\\Users\\Other\\NTUSER.DAT";
  std::string folder;
  ASSERT_TRUE(ToHostPath(u"C:\\Users", &folder));
  // The folder for the second user's hive. Its mkdir result is not checked, so an existing folder
  // is no obstacle.
  mkdir((folder + "/Other").c_str(), 0755);
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD,
            RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Mount", kHive));

  // Elevation alone is not enough: the next load still fails until the privileges are enabled.
  SetCurrentProcessElevatedForTesting(true);
  // Held but not yet enabled.
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD,
            RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Mount", kHive));
  EnableHivePrivileges();
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Mount", kHive));
  // Mount names compare case-insensitively, so "mount" is taken.
  EXPECT_EQ(ERROR_ALREADY_EXISTS,
            RegLoadKeyW(HKEY_LOCAL_MACHINE, u"mount", kHive));
  {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS,
              Create(HKEY_LOCAL_MACHINE, u"Mount\\Software\\Quisk", &key));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(key.get(), u"v", 7));
    // An open key inside the hive blocks the unload, and a loaded hive's root cannot be deleted
    // either.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"Mount"));
    // The loaded hive's root cannot be deleted; only unloaded.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Mount"));
  }
  ASSERT_EQ(ERROR_SUCCESS, RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"Mount"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Mount"));
  // SOFTWARE is not a loaded hive, so unloading it is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"));

  // Loaded again elsewhere, the data is still there; another process sees
  // the loaded hive too.
  ASSERT_EQ(ERROR_SUCCESS,
            RegLoadKeyW(HKEY_USERS, u"S-1-5-21-9-9-9-1002", kHive));
  EXPECT_EQ(
      0, RunInChild([] {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-9-9-9-1002\\Software\\Quisk",
                          0, KEY_READ, &key) != ERROR_SUCCESS) {
          return 1;
        }
        DWORD value = 0;
        DWORD size = 4;
        const LONG error =
            RegQueryValueExW(key, u"v", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        return error == ERROR_SUCCESS && value == 7 ? 0 : 2;
      }));
  // Another user's hive is the machine's to write, not this user's.
  SetCurrentProcessElevatedForTesting(false);
  Key denied;
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Create(HKEY_USERS, u"S-1-5-21-9-9-9-1002\\Software\\New", &denied));
  SetCurrentProcessElevatedForTesting(true);
  // Once elevation is set again, the unload fails until the privileges are enabled anew.
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD,
            RegUnLoadKeyW(HKEY_USERS, u"S-1-5-21-9-9-9-1002"));
  EnableHivePrivileges();
  EXPECT_EQ(ERROR_SUCCESS, RegUnLoadKeyW(HKEY_USERS, u"S-1-5-21-9-9-9-1002"));
}

// A hive written before keys had classes gains the column when it is opened,
// its keys intact.
TEST_F(RegistryTest, HiveFromBeforeClassesIsUpgraded) {
  using registry_internal::Hive;
  // Builds a hive with a keys table that has no class column: row 1 is the root, and row 2 is its
  // child, which the lookup below finds as "a" by the name "A".
  const std::string path = machine_root() + "/old.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE keys("
                         "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         "  parent INTEGER NOT NULL, name BLOB NOT NULL,"
                         "  folded BLOB NOT NULL,"
                         "  flags INTEGER NOT NULL DEFAULT 0, mount TEXT,"
                         "  last_write INTEGER NOT NULL DEFAULT 0,"
                         "  UNIQUE(parent, folded));"
                         "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
                         "INSERT INTO keys(id, parent, name, folded)"
                         "  VALUES(1, 0, x'', x''), (2, 1, x'6100', x'0041');"
                         "INSERT INTO meta VALUES('seeded', '1');",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);

  std::unique_ptr<Hive> hive;
  // Opening the hive must add the missing column and keep the rows.
  ASSERT_EQ(ERROR_SUCCESS,
            Hive::Open(path, registry_internal::HiveKind::kUser, &hive));
  // A write transaction covers the calls below.
  Hive::Transaction transaction(hive.get(), /*write=*/true);
  registry_internal::KeyRow row;
  ASSERT_EQ(ERROR_SUCCESS,
            hive->FindChild(registry_internal::kRootKeyId, u"A", &row));
  EXPECT_EQ(u"a", row.name);
  // Rows from the old schema have an empty class, and SetClass can store one in the added column.
  EXPECT_EQ(u"", row.class_name);
  ASSERT_EQ(ERROR_SUCCESS, hive->SetClass(row.id, u"Kept"));
  ASSERT_EQ(ERROR_SUCCESS, hive->GetKey(row.id, &row));
  EXPECT_EQ(u"Kept", row.class_name);
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
  // The child creates the key and writes the value, and exits before the parent opens the key.
  EXPECT_EQ(0, RunInChild([] {
              HKEY key = nullptr;
              if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr) != ERROR_SUCCESS) {
                return 1;
              }
              const DWORD value = 42;
              const LONG error =
                  RegSetValueExW(key, u"FromChild", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), 4);
              RegCloseKey(key);
              return error == ERROR_SUCCESS ? 0 : 2;
            }));
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Shared", &key));
  EXPECT_EQ(42u, ReadDword(key.get(), u"FromChild"));
}

TEST_F(RegistryTest, ProcessesWritingAtOnce) {
  // The children also race to create and seed the hives: the parent has not
  // touched the registry of this machine yet.
  constexpr int kChildren = 4;
  constexpr int kKeysEach = 40;
  // A pipe gates the children: each blocks in read until the parent closes both ends, when every
  // read returns at once with end of file. A read error exits with 3.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      if (read(gate[0], &byte, 1) < 0) _exit(3);  // Waits for the start.
      for (int k = 0; k < kKeysEach; ++k) {
        const std::u16string path = u"Software\\Race\\" +
                                    Utf8ToUtf16(std::to_string(c)) + u"\\" +
                                    Utf8ToUtf16(std::to_string(k));
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
          _exit(1);
        }
        // Every key gets its own value, child * 1000 + key: child 2, key 5 writes 2005.
        const DWORD value = static_cast<DWORD>(c * 1000 + k);
        if (RegSetValueExW(key, u"v", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value),
                           4) != ERROR_SUCCESS) {
          _exit(2);
        }
        RegCloseKey(key);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // Lets every child go at once.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int c = 0; c < kChildren; ++c) {
    // Samples keys 0, 13, 26 and 39 of each child.
    for (int k = 0; k < kKeysEach; k += 13) {
      const std::u16string path = u"Software\\Race\\" +
                                  Utf8ToUtf16(std::to_string(c)) + u"\\" +
                                  Utf8ToUtf16(std::to_string(k));
      Key key;
      ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, path.c_str(), &key));
      EXPECT_EQ(static_cast<DWORD>(c * 1000 + k), ReadDword(key.get(), u"v"));
    }
  }
  // Seeded once, however many processes raced.
  Key profiles;
  ASSERT_EQ(ERROR_SUCCESS,
            Open(HKEY_LOCAL_MACHINE,
                 u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\"
                 u"ProfileList",
                 &profiles));
  // Even with several children seeding the hives at once, there is exactly one profile.
  EXPECT_EQ(1u, SubKeys(profiles.get()).size());
}

TEST_F(RegistryTest, InjectedFaults) {
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Software\\Quisk", &key));
  Key other;
  ASSERT_EQ(ERROR_SUCCESS,
            Create(HKEY_CURRENT_USER, u"Software\\Other", &other));
  // The fault's key pattern matches case-insensitively, so it hits Software\Quisk but not
  // Software\Other. The failed write stores nothing, and the write to the other key is unaffected.
  fault::Inject("RegSetValueExW", ERROR_DISK_FULL, u"software\\QUISK");
  EXPECT_EQ(ERROR_DISK_FULL, SetDword(key.get(), u"v", 1));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.get(), u"v", nullptr,
                                                   nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, SetDword(other.get(), u"v", 1));

  // Only the second matching open fails.
  fault::Inject("RegOpenKeyExW", ERROR_ACCESS_DENIED, u"Quisk", 2);
  Key a, b, c;
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Other", &a));
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Quisk", &a));
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Open(HKEY_CURRENT_USER, u"Software\\Quisk", &b));
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Software\\Quisk", &c));

  // Once the faults are cleared, the write that failed before succeeds.
  fault::ClearAll();
  EXPECT_EQ(ERROR_SUCCESS, SetDword(key.get(), u"v", 1));
}

}  // namespace
}  // namespace win32
