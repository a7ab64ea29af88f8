/*
 * Runs RegistryKey and the two iterators as win32::test::MachineTest tests. win32::fault::Inject
 * makes a named registry call fail with a given error, and SetCurrentProcessElevatedForTesting
 * allows machine-wide writes. The tests cover how the constructor picks open or create, held keys
 * surviving failed opens and creates, the type and size rules of each read, the 1024-character
 * string limit, plain, recursive and link deletion, WOW64 views, and the descending walks of both
 * iterators with deletion mid-walk and buffer growth.
 */
#include "base/win/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/advapi32/registry.h"
#include "win32/test/scoped_machine.h"

namespace base::win {
namespace {

using win32::DWORD;
using win32::HKEY;
using win32::HKEY_CURRENT_USER;
using win32::HKEY_LOCAL_MACHINE;
using win32::LONG;

constexpr char16_t kRoot[] = u"Software\\RegistryKeyTest";

// Return LONG so they compare directly with what RegistryKey returns.
LONG Ok() { return win32::ERROR_SUCCESS; }
LONG Err(DWORD error) { return static_cast<LONG>(error); }

class RegistryKeyTest : public win32::test::MachineTest {
 protected:
  // Injected faults and the elevation flag are reset after each test so the next one starts from
  // the same state.
  void TearDown() override {
    win32::fault::ClearAll();
    win32::SetCurrentProcessElevatedForTesting(false);
  }

  // A link key under HKEY_CURRENT_USER pointing at |target| (a native path).
  static void CreateLink(const char16_t* path, const std::u16string& target) {
    win32::HKEY link = nullptr;
    // REG_OPTION_CREATE_LINK together with KEY_CREATE_LINK makes the new key a link, not an
    // ordinary key.
    ASSERT_EQ(
        win32::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr,
                               win32::REG_OPTION_CREATE_LINK,
                               win32::KEY_ALL_ACCESS | win32::KEY_CREATE_LINK,
                               nullptr, &link, nullptr),
        Ok());
    // The target is stored as REG_LINK without a terminator: its byte size is the character count
    // times 2.
    ASSERT_EQ(win32::RegSetValueExW(
                  link, win32::kSymbolicLinkValueName, 0, win32::REG_LINK,
                  reinterpret_cast<const win32::BYTE*>(target.data()),
                  static_cast<DWORD>(target.size() * sizeof(char16_t))),
              Ok());
    win32::RegCloseKey(link);
  }

  static bool Exists(HKEY root, const std::u16string& path, REGSAM view = 0) {
    RegistryKey key;
    // Uses Open, so checking a key never creates it; |view| picks the 32-bit or 64-bit tree.
    return key.Open(root, path.c_str(), win32::KEY_READ | view) == Ok();
  }
};

TEST_F(RegistryKeyTest, OpenCreatesOnlyWithWriteAccess) {
  // KEY_READ has none of the create bits, so the constructor only opens, and the key does not
  // exist yet.
  RegistryKey read(HKEY_CURRENT_USER, kRoot, win32::KEY_READ);
  EXPECT_FALSE(read.Valid());
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, kRoot));

  // KEY_SET_VALUE is a create bit, so this call makes the key.
  RegistryKey write(HKEY_CURRENT_USER, kRoot, win32::KEY_SET_VALUE);
  EXPECT_TRUE(write.Valid());
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, kRoot));

  RegistryKey key;
  DWORD disposition = 0;
  ASSERT_EQ(key.CreateWithDisposition(HKEY_CURRENT_USER, kRoot, &disposition,
                                      win32::KEY_ALL_ACCESS),
            Ok());
  // The second creation of kRoot finds the key made just above.
  EXPECT_EQ(disposition, win32::REG_OPENED_EXISTING_KEY);
  // The held handle can serve as the root for a new child key.
  ASSERT_EQ(key.CreateWithDisposition(key.Handle(), u"Child", &disposition,
                                      win32::KEY_ALL_ACCESS),
            Ok());
  EXPECT_EQ(disposition, win32::REG_CREATED_NEW_KEY);

  // A null root leaves the object empty.
  RegistryKey none(nullptr, kRoot, win32::KEY_ALL_ACCESS);
  EXPECT_FALSE(none.Valid());
}

TEST_F(RegistryKeyTest, AFailedOpenKeepsTheHeldKey) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Missing", win32::KEY_READ),
            Err(win32::ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(key.Valid());
  // The held key still accepts writes after the failed Open.
  EXPECT_EQ(key.WriteValue(u"still", 1u), Ok());
  EXPECT_TRUE(key.HasValue(u"still"));

  // Only the RegCreateKeyExW call fails; the key already held keeps working.
  win32::fault::Inject("RegCreateKeyExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      key.Create(HKEY_CURRENT_USER, u"Software\\Other", win32::KEY_ALL_ACCESS),
      Err(win32::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(key.HasValue(u"still"));

  // Moving hands the key over.
  RegistryKey moved(std::move(key));
  // The moved-from key is empty, and the new owner reads the same value.
  EXPECT_FALSE(key.Valid());
  EXPECT_TRUE(moved.HasValue(u"still"));
  key = std::move(moved);
  EXPECT_TRUE(key.HasValue(u"still"));
  key.Close();
  EXPECT_FALSE(key.Valid());
  EXPECT_EQ(key.view(), 0u);
}

TEST_F(RegistryKeyTest, ReadsAndWritesEveryType) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());

  // Numbers.
  ASSERT_EQ(key.WriteValue(u"dword", 0xDEADBEEFu), Ok());
  DWORD number = 0;
  EXPECT_EQ(key.ReadValueDW(u"dword", &number), Ok());
  EXPECT_EQ(number, 0xDEADBEEFu);
  const uint32_t four = 7;
  // A REG_BINARY of exactly 4 bytes is read as a number like a REG_DWORD.
  ASSERT_EQ(key.WriteValue(u"binary4", &four, 4, win32::REG_BINARY), Ok());
  EXPECT_EQ(key.ReadValueDW(u"binary4", &number), Ok());
  EXPECT_EQ(number, 7u);
  const uint64_t qword = 0x0123456789ABCDEFull;
  ASSERT_EQ(key.WriteValue(u"qword", &qword, 8, win32::REG_QWORD), Ok());
  ASSERT_EQ(key.WriteValue(u"binary8", &qword, 8, win32::REG_BINARY), Ok());
  ASSERT_EQ(key.WriteValue(u"text", u"abc"), Ok());
  number = 99;
  // 8-byte values overflow the 4-byte offer and fail in the query itself with ERROR_MORE_DATA.
  EXPECT_EQ(key.ReadValueDW(u"qword", &number), Err(win32::ERROR_MORE_DATA));
  EXPECT_EQ(key.ReadValueDW(u"binary8", &number), Err(win32::ERROR_MORE_DATA));
  // A string of 4 bytes has the right size but the wrong type.
  ASSERT_EQ(key.WriteValue(u"short", u"a"), Ok());
  EXPECT_EQ(key.ReadValueDW(u"short", &number), Err(win32::ERROR_CANTREAD));
  EXPECT_EQ(key.ReadValueDW(u"missing", &number),
            Err(win32::ERROR_FILE_NOT_FOUND));
  // Every failed read above left |number| at 99.
  EXPECT_EQ(number, 99u);
  uint64_t read_qword = 0;
  DWORD size = sizeof(read_qword);
  DWORD type = 0;
  // The raw form reads any type when the buffer is large enough.
  EXPECT_EQ(key.ReadValue(u"qword", &read_qword, &size, &type), Ok());
  EXPECT_EQ(read_qword, qword);
  EXPECT_EQ(type, win32::REG_QWORD);

  // "abc" is stored with its terminator.
  size = 0;
  // A null buffer asks only for the size: (3 + 1) * 2 = 8 bytes.
  EXPECT_EQ(key.ReadValue(u"text", nullptr, &size, &type), Ok());
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, win32::REG_SZ);
  std::u16string text;
  EXPECT_EQ(key.ReadValue(u"text", &text), Ok());
  EXPECT_EQ(text, u"abc");
  // A REG_DWORD read through the string form is refused by type.
  EXPECT_EQ(key.ReadValue(u"dword", &text), Err(win32::ERROR_CANTREAD));

  // Expandable strings are expanded, plain ones are not.
  win32::SetEnvironmentVariableW(u"REGKEY_TEST_VAR", u"expanded");
  const char16_t pattern[] = u"[%REGKEY_TEST_VAR%]";
  // sizeof(pattern) includes the terminator, matching what the string overload of WriteValue would
  // store.
  ASSERT_EQ(
      key.WriteValue(u"expand", pattern, sizeof(pattern), win32::REG_EXPAND_SZ),
      Ok());
  ASSERT_EQ(key.WriteValue(u"plain", pattern), Ok());
  EXPECT_EQ(key.ReadValue(u"expand", &text), Ok());
  EXPECT_EQ(text, u"[expanded]");
  EXPECT_EQ(key.ReadValue(u"plain", &text), Ok());
  // The REG_SZ copy keeps the % markers as written.
  EXPECT_EQ(text, pattern);

  // Multi-strings go through the raw form, every terminator included.
  const char16_t multi[] = u"one\0two\0";
  ASSERT_EQ(key.WriteValue(u"multi", multi, sizeof(multi), win32::REG_MULTI_SZ),
            Ok());
  char16_t buffer[16] = {};
  size = sizeof(buffer);
  EXPECT_EQ(key.ReadValue(u"multi", buffer, &size, &type), Ok());
  EXPECT_EQ(type, win32::REG_MULTI_SZ);
  ASSERT_EQ(size, sizeof(multi));
  EXPECT_EQ(std::memcmp(buffer, multi, sizeof(multi)), 0);
  // REG_MULTI_SZ is not a type the string form accepts.
  EXPECT_EQ(key.ReadValue(u"multi", &text), Err(win32::ERROR_CANTREAD));

  // The default value has no name.
  ASSERT_EQ(key.WriteValue(nullptr, u"default"), Ok());
  EXPECT_EQ(key.ReadValue(u"", &text), Ok());
  EXPECT_EQ(text, u"default");

  RegistryKey::ValueCount count = key.GetValueCount();
  EXPECT_TRUE(count.ok());
  EXPECT_EQ(count.count, 10u);  // dword to default, "short" included
  EXPECT_EQ(key.DeleteValue(u"multi"), Ok());
  EXPECT_FALSE(key.HasValue(u"multi"));
  // A second deletion of the same value reports ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(key.DeleteValue(u"multi"), Err(win32::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key.GetValueCount().count, 9u);

  RegistryKey closed;
  // A key that was never opened makes the count query fail, so ok() is false.
  EXPECT_FALSE(closed.GetValueCount().ok());
}

TEST_F(RegistryKeyTest, StringReadsStopAt1024Characters) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  std::u16string text;
  // 1023 characters and the terminator fit exactly.
  const std::u16string fits(1023, u'x');
  // 1023 characters plus the terminator are 2048 bytes, exactly the amount offered.
  ASSERT_EQ(key.WriteValue(u"fits", fits.c_str()), Ok());
  EXPECT_EQ(key.ReadValue(u"fits", &text), Ok());
  EXPECT_EQ(text, fits);
  const std::u16string too_long(1024, u'x');
  ASSERT_EQ(key.WriteValue(u"long", too_long.c_str()), Ok());
  // 1024 characters plus the terminator are 2050 bytes, two more than offered.
  EXPECT_EQ(key.ReadValue(u"long", &text), Err(win32::ERROR_MORE_DATA));

  // 1024 characters without a terminator fill the buffer; the expansion
  // still sees a terminated text.
  ASSERT_EQ(
      key.WriteValue(u"full", too_long.data(), 2048, win32::REG_EXPAND_SZ),
      Ok());
  // The expansion of 1024 characters needs 1025 units with its terminator, one more than the
  // expansion buffer.
  EXPECT_EQ(key.ReadValue(u"full", &text), Err(win32::ERROR_MORE_DATA));
  ASSERT_EQ(key.WriteValue(u"full", too_long.data(), 2048, win32::REG_SZ),
            Ok());
  // As REG_SZ the same 2048 bytes are taken whole, since the copy stops at the buffer end.
  EXPECT_EQ(key.ReadValue(u"full", &text), Ok());
  EXPECT_EQ(text, too_long);

  // An expansion longer than 1024 characters does not fit.
  win32::SetEnvironmentVariableW(u"REGKEY_TEST_LONG",
                                 std::u16string(600, u'y').c_str());
  // Each reference expands to 600 characters, 1200 in all, well past 1024.
  const char16_t twice[] = u"%REGKEY_TEST_LONG%%REGKEY_TEST_LONG%";
  ASSERT_EQ(
      key.WriteValue(u"twice", twice, sizeof(twice), win32::REG_EXPAND_SZ),
      Ok());
  EXPECT_EQ(key.ReadValue(u"twice", &text), Err(win32::ERROR_MORE_DATA));
}

TEST_F(RegistryKeyTest, DeleteKeyPlainAndRecursive) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  // Creating the deepest paths also creates every key above them. Tree gets A and B, and A gets A1
  // and A2\Deep.
  for (const char16_t* path :
       {u"Tree\\A\\A1", u"Tree\\A\\A2\\Deep", u"Tree\\B", u"Empty"}) {
    RegistryKey child(key.Handle(), path, win32::KEY_ALL_ACCESS);
    ASSERT_TRUE(child.Valid());
    ASSERT_EQ(child.WriteValue(u"v", 1u), Ok());
  }

  // A plain deletion refuses a key with sub-keys, takes an empty one.
  EXPECT_NE(key.DeleteKey(u"Tree", false), Ok());
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, std::u16string(kRoot) + u"\\Tree"));
  EXPECT_EQ(key.DeleteKey(u"Empty", false), Ok());
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, std::u16string(kRoot) + u"\\Empty"));

  // The recursive form clears A2\Deep, A1, A2, A and B before Tree itself.
  EXPECT_EQ(key.DeleteKey(u"Tree", true), Ok());
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, std::u16string(kRoot) + u"\\Tree"));

  // A missing key: the plain form reports the open's error.
  EXPECT_EQ(key.DeleteKey(u"Missing", false), Err(win32::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key.DeleteKey(u"Missing", true), Err(win32::ERROR_FILE_NOT_FOUND));
  RegistryKey none;
  // An empty object fails before any registry call.
  EXPECT_EQ(none.DeleteKey(u"Tree", true), Err(win32::ERROR_INVALID_HANDLE));

  // An empty name deletes the held key itself.
  RegistryKey self(HKEY_CURRENT_USER,
                   (std::u16string(kRoot) + u"\\Self\\X").c_str(),
                   win32::KEY_ALL_ACCESS);
  RegistryKey parent(HKEY_CURRENT_USER,
                     (std::u16string(kRoot) + u"\\Self").c_str(),
                     win32::KEY_ALL_ACCESS);
  // The empty name opens the held Self key and deletes it together with its child X.
  EXPECT_EQ(parent.DeleteKey(u"", true), Ok());
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, std::u16string(kRoot) + u"\\Self"));
}

TEST_F(RegistryKeyTest, RecursiveDeletionStopsAtAFailingSubKey) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  // A temporary key creates the path and closes again at the end of the statement.
  RegistryKey(key.Handle(), u"Tree\\Locked\\Inner", win32::KEY_ALL_ACCESS);
  // The failure applies only to the deletion of Inner, so the walk stops there and Locked and Tree
  // keep their sub-keys.
  win32::fault::Inject("RegDeleteKeyExW", win32::ERROR_ACCESS_DENIED, u"Inner");
  EXPECT_NE(key.DeleteKey(u"Tree", true), Ok());
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER,
                     std::u16string(kRoot) + u"\\Tree\\Locked\\Inner"));
}

TEST_F(RegistryKeyTest, DeletingALinkKeepsItsTarget) {
  RegistryKey target(HKEY_CURRENT_USER, u"Software\\Target",
                     win32::KEY_ALL_ACCESS);
  ASSERT_EQ(target.WriteValue(u"v", u"kept"), Ok());
  const std::u16string where =
      u"\\REGISTRY\\USER\\" + win32::CurrentUserSid() + u"\\Software\\Target";
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    // The link is created again in each round because the previous round deleted it.
    CreateLink(u"Software\\Link", where);

    RegistryKey software(HKEY_CURRENT_USER, u"Software", win32::KEY_ALL_ACCESS);
    EXPECT_EQ(software.DeleteKey(u"Link", recursive), Ok());
    RegistryKey still(HKEY_CURRENT_USER, u"Software\\Target", win32::KEY_READ);
    std::u16string text;
    EXPECT_EQ(still.ReadValue(u"v", &text), Ok());
    EXPECT_EQ(text, u"kept");
    win32::HKEY gone = nullptr;
    // Opening with REG_OPTION_OPEN_LINK shows the link itself is gone, while the read above shows
    // the target's value survived.
    EXPECT_EQ(win32::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Link",
                                   win32::REG_OPTION_OPEN_LINK, win32::KEY_READ,
                                   &gone),
              Err(win32::ERROR_FILE_NOT_FOUND));
  }

  // A native failure comes back as its Win32 error.
  CreateLink(u"Software\\Link", where);
  win32::fault::Inject("NtDeleteKey", win32::ERROR_ACCESS_DENIED);
  RegistryKey software(HKEY_CURRENT_USER, u"Software", win32::KEY_ALL_ACCESS);
  EXPECT_EQ(software.DeleteKey(u"Link", false),
            Err(win32::ERROR_ACCESS_DENIED));
}

TEST_F(RegistryKeyTest, ViewsReachTheirOwnKeys) {
  // Marks the process elevated for the HKEY_LOCAL_MACHINE writes below; TearDown clears it again.
  win32::SetCurrentProcessElevatedForTesting(true);
  const char16_t kPath[] = u"Software\\ViewTest";
  RegistryKey key32(HKEY_LOCAL_MACHINE, kPath,
                    win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY);
  ASSERT_TRUE(key32.Valid());
  EXPECT_EQ(key32.view(), win32::KEY_WOW64_32KEY);
  ASSERT_EQ(key32.WriteValue(u"v", 32u), Ok());
  // The sub-key is created through the 32-bit key's handle, so it lands in the same tree.
  RegistryKey(key32.Handle(), u"Sub\\Deeper", win32::KEY_ALL_ACCESS);
  // Without view bits, the 32-bit copy of the key is reached under Wow6432Node, and the 64-bit
  // view has no such key yet.
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\ViewTest"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kPath, win32::KEY_WOW64_64KEY));

  RegistryKey key64(HKEY_LOCAL_MACHINE, kPath,
                    win32::KEY_ALL_ACCESS | win32::KEY_WOW64_64KEY);
  ASSERT_EQ(key64.WriteValue(u"v", 64u), Ok());

  // Both iterators honour the view.
  RegistryValueIterator values(HKEY_LOCAL_MACHINE, kPath,
                               win32::KEY_WOW64_32KEY);
  ASSERT_TRUE(values.Valid());
  // The 32-bit view sees its own "v" holding 32, not the 64-bit key's value of 64.
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(values.Value()), 32u);
  RegistryKeyIterator keys(HKEY_LOCAL_MACHINE, kPath, win32::KEY_WOW64_32KEY);
  ASSERT_TRUE(keys.Valid());
  EXPECT_EQ(std::u16string(keys.Name()), u"Sub");

  // Deletion stays in the view the key was opened with.
  RegistryKey software32(HKEY_LOCAL_MACHINE, u"Software",
                         win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY);
  // software32 stores KEY_WOW64_32KEY as its view, and the deletion runs in that view only.
  EXPECT_EQ(software32.DeleteKey(u"ViewTest", true), Ok());
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kPath, win32::KEY_WOW64_32KEY));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kPath, win32::KEY_WOW64_64KEY));
}

TEST_F(RegistryKeyTest, ValueIteratorWalksDownAndSurvivesDeletion) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  {
    // kRoot exists, through |key|, but has no values. The iterator is invalid, with an empty name
    // and value and a size of 0.
    RegistryValueIterator empty(HKEY_CURRENT_USER, kRoot);
    EXPECT_FALSE(empty.Valid());
    EXPECT_EQ(std::u16string(empty.Name()), u"");
    EXPECT_EQ(std::u16string(empty.Value()), u"");
    EXPECT_EQ(empty.ValueSize(), 0u);
    RegistryValueIterator missing(HKEY_CURRENT_USER, u"Software\\Missing");
    EXPECT_FALSE(missing.Valid());
  }
  ASSERT_EQ(key.WriteValue(u"first", u"1"), Ok());
  ASSERT_EQ(key.WriteValue(u"second", 2u), Ok());
  ASSERT_EQ(key.WriteValue(u"third", u"three"), Ok());

  std::vector<std::u16string> names;
  // Each value is deleted while it is current; the lower indexes still to be visited do not move.
  for (RegistryValueIterator it(HKEY_CURRENT_USER, kRoot); it.Valid(); ++it) {
    names.push_back(it.Name());
    if (names.back() == u"third") {
      EXPECT_EQ(it.Type(), win32::REG_SZ);
      // "three" and its terminator are 6 units, 12 bytes.
      EXPECT_EQ(it.ValueSize(), 12u);
      EXPECT_EQ(std::u16string(it.Value()), u"three");
    }
    EXPECT_EQ(key.DeleteValue(it.Name()), Ok());
  }
  // The walk is expected to run in reverse order of writing.
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"third", u"second", u"first"}));
  EXPECT_EQ(key.GetValueCount().count, 0u);
}

TEST_F(RegistryKeyTest, ValueIteratorGrowsForLongDataAndNames) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  // Longer than the first buffer (259 characters and a terminator), and an
  // odd byte count.
  std::vector<char16_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char16_t>(u'a' + i % 26);
  }
  ASSERT_EQ(key.WriteValue(u"big", data.data(), 9999, win32::REG_BINARY), Ok());
  const std::u16string long_name(3000, u'n');
  // A 3000-character name exceeds the 260-unit name buffer, so the second enumeration call must
  // offer more.
  ASSERT_EQ(key.WriteValue(long_name.c_str(), u"short"), Ok());
  ASSERT_EQ(key.WriteValue(u"small", u"s"), Ok());

  RegistryValueIterator it(HKEY_CURRENT_USER, kRoot);
  ASSERT_TRUE(it.Valid());
  // The value written last is at the top index, so it comes first.
  EXPECT_EQ(std::u16string(it.Name()), u"small");
  ++it;
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(std::u16string(it.Name()), long_name);
  EXPECT_EQ(std::u16string(it.Value()), u"short");
  ++it;
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(std::u16string(it.Name()), u"big");
  EXPECT_EQ(it.ValueSize(), 9999u);
  EXPECT_EQ(std::memcmp(it.Value(), data.data(), 9999), 0);
  // The terminator sits at unit (9999 + 1) / 2 = 5000, right after the last data byte.
  EXPECT_EQ(it.Value()[5000], u'\0');
  ++it;
  EXPECT_FALSE(it.Valid());
  // Past the last value the iterator clears its name.
  EXPECT_EQ(std::u16string(it.Name()), u"");
  // Stepping again from -1 keeps the iterator at the end.
  ++it;
  EXPECT_FALSE(it.Valid());
}

TEST_F(RegistryKeyTest, KeyIteratorWalksDownAndSurvivesDeletion) {
  RegistryKey key(HKEY_CURRENT_USER, kRoot, win32::KEY_ALL_ACCESS);
  {
    RegistryKeyIterator empty(HKEY_CURRENT_USER, kRoot);
    EXPECT_FALSE(empty.Valid());
    EXPECT_EQ(std::u16string(empty.Name()), u"");
    RegistryKeyIterator missing(HKEY_CURRENT_USER, u"Software\\Missing");
    EXPECT_FALSE(missing.Valid());
  }
  for (const char16_t* name : {u"b", u"A", u"c"}) {
    // Temporaries create each sub-key and close it again right away.
    RegistryKey(key.Handle(), name, win32::KEY_ALL_ACCESS);
  }
  std::vector<std::u16string> names;
  RegistryKeyIterator it(HKEY_CURRENT_USER, kRoot);
  for (; it.Valid(); ++it) {
    names.push_back(it.Name());
    // A plain deletion works because these sub-keys have no children.
    EXPECT_EQ(key.DeleteKey(it.Name(), false), Ok());
  }
  // The expected order is c, b, A, not the reverse of creation (c, A, b); it matches a
  // case-insensitive alphabetical order walked backwards.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"c", u"b", u"A"}));
  // Once the walk ends, the iterator's name reads empty.
  EXPECT_EQ(std::u16string(it.Name()), u"");
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, std::u16string(kRoot) + u"\\A"));
}

}  // namespace
}  // namespace base::win
