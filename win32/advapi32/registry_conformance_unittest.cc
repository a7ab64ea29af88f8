// Conformance of the registry calls with the results their documentation
// gives: one row per documented behaviour, each run on a machine of its own.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/advapi32/registry.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"

namespace win32 {
namespace {

// What a failed open must not leave behind: the caller's old handle value.
HKEY Sentinel() { return reinterpret_cast<HKEY>(uintptr_t{0x7777}); }

HKEY CreateKey(HKEY root, const char16_t* path,
               const char16_t* class_name = nullptr) {
  HKEY key = nullptr;
  std::u16string class_text = class_name ? class_name : u"";
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegCreateKeyExW(
                root, path, 0, class_name ? class_text.data() : nullptr, 0,
                KEY_ALL_ACCESS, nullptr, &key, nullptr)));
  return key;
}

// The stored bytes of a value, and its size as a size-only query gives it.
struct Stored {
  DWORD size_query = 0;
  std::string bytes;
};

Stored ReadBack(HKEY key, const char16_t* name) {
  Stored stored;
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryValueExW(key, name, nullptr, nullptr,
                                                nullptr, &stored.size_query)));
  BYTE buffer[256];
  DWORD size = sizeof(buffer);
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegQueryValueExW(
                               key, name, nullptr, nullptr, buffer, &size)));
  stored.bytes.assign(reinterpret_cast<const char*>(buffer), size);
  return stored;
}

std::string Bytes(const char16_t* units, size_t count) {
  return std::string(reinterpret_cast<const char*>(units),
                     count * sizeof(char16_t));
}

// ---- Result handles of failed opens

// RegOpenKeyExW leaves *phkResult null when it fails, whatever the failure.
void OpenFailureNullsTheHandle() {
  struct Case {
    const char* what;
    HKEY root;
    const char16_t* path;
    REGSAM access;
    DWORD error;
  } cases[] = {
      {"missing key", HKEY_CURRENT_USER, u"Software\\Absent", KEY_READ,
       ERROR_FILE_NOT_FOUND},
      {"bad root handle", reinterpret_cast<HKEY>(uintptr_t{0x4444}), u"x",
       KEY_READ, ERROR_INVALID_HANDLE},
      {"write access refused", HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_WRITE,
       ERROR_ACCESS_DENIED},
      {"both views at once", HKEY_LOCAL_MACHINE, u"SOFTWARE",
       KEY_READ | KEY_WOW64_RES, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = Sentinel();
    EXPECT_EQ(c.error, static_cast<DWORD>(
                           RegOpenKeyExW(c.root, c.path, 0, c.access, &key)));
    EXPECT_EQ(nullptr, key);
  }
}

// RegCreateKeyExW: a failed create leaves no handle either.
void CreateFailureNullsTheHandle() {
  struct Case {
    const char* what;
    HKEY root;
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {"leading separator", HKEY_CURRENT_USER, u"\\Software\\Lead",
       ERROR_BAD_PATHNAME},
      {"machine hive without elevation", HKEY_LOCAL_MACHINE,
       u"SOFTWARE\\Denied", ERROR_ACCESS_DENIED},
      {"bad root handle", reinterpret_cast<HKEY>(uintptr_t{0x4444}), u"x",
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = Sentinel();
    EXPECT_EQ(c.error, static_cast<DWORD>(RegCreateKeyExW(
                           c.root, c.path, 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr)));
    EXPECT_EQ(nullptr, key);
  }
}

// ---- Value sizes

// RegQueryValueExW: a missing value gives ERROR_FILE_NOT_FOUND, and a size
// query (null lpData) reports 0 in *lpcbData.
void QueryOfMissingValueReportsSizeZero() {
  HKEY key = CreateKey(HKEY_CURRENT_USER, u"Software\\Sizes");
  DWORD size = 1234;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            static_cast<DWORD>(RegQueryValueExW(key, u"missing", nullptr,
                                                nullptr, nullptr, &size)));
  EXPECT_EQ(0u, size);
  RegCloseKey(key);
}

// RegSetValueExW: string data is stored with the size the caller gives,
// terminated or not; nothing past cbData is read, even where a terminator
// follows in memory (the call cannot know that the memory is the caller's).
void StringsAreStoredWithTheGivenSize() {
  HKEY key = CreateKey(HKEY_CURRENT_USER, u"Software\\Terminators");
  const char16_t abc[] = u"abc";
  const char16_t list[] = u"a\0b\0";  // Two strings, then the closing "\0".
  const char16_t empty_list[] = u"\0";
  struct Case {
    const char16_t* name;
    DWORD type;
    const char16_t* data;
    DWORD size;
    std::string stored;
  } cases[] = {
      {u"sz", REG_SZ, abc, 6, Bytes(abc, 3)},
      {u"expand", REG_EXPAND_SZ, abc, 6, Bytes(abc, 3)},
      {u"terminated", REG_SZ, abc, 8, Bytes(abc, 4)},
      {u"empty", REG_SZ, abc, 0, std::string()},
      {u"odd size", REG_SZ, abc, 5, Bytes(abc, 3).substr(0, 5)},
      {u"multi, last terminator left out", REG_MULTI_SZ, list, 8,
       Bytes(list, 4)},
      {u"multi, both left out", REG_MULTI_SZ, list, 6, Bytes(list, 3)},
      {u"multi, complete", REG_MULTI_SZ, list, 10, Bytes(list, 5)},
      {u"multi, empty list", REG_MULTI_SZ, empty_list, 2, Bytes(empty_list, 1)},
      {u"binary stays exact", REG_BINARY, abc, 6, Bytes(abc, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegSetValueExW(
                  key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data),
                  c.size)));
    const Stored stored = ReadBack(key, c.name);
    EXPECT_EQ(c.stored, stored.bytes);
    EXPECT_EQ(c.stored.size(), stored.size_query);
  }
  RegCloseKey(key);
}

// ---- Class names

// RegCreateKeyExW stores lpClass for the key it creates; RegQueryInfoKeyW
// reports it in lpClass with *lpcchClass its length without the terminator.
void CreatedKeyReportsItsClass() {
  HKEY key = CreateKey(HKEY_CURRENT_USER, u"Software\\Classy", u"Widget");
  char16_t name[32];
  DWORD size = 32;
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(
                key, name, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(6u, size);
  EXPECT_EQ(u"Widget", std::u16string(name));
  RegCloseKey(key);

  // A key made without a class reports an empty one.
  key = CreateKey(HKEY_CURRENT_USER, u"Software\\Plain");
  size = 32;
  name[0] = u'?';
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(
                key, name, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(u'\0', name[0]);
  RegCloseKey(key);
}

// RegQueryInfoKeyW: a class buffer without room for the class and its
// terminator gives ERROR_MORE_DATA, with *lpcchClass the class's length
// without the terminator.
void ClassBufferTooSmall() {
  HKEY key = CreateKey(HKEY_CURRENT_USER, u"Software\\Classy", u"Widget");
  for (DWORD offered : {0u, 1u, 6u}) {
    SCOPED_TRACE(offered);
    char16_t name[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    DWORD size = offered;
    EXPECT_EQ(ERROR_MORE_DATA,
              static_cast<DWORD>(RegQueryInfoKeyW(
                  key, name, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr)));
    EXPECT_EQ(6u, size);
  }
  DWORD size = 7;
  char16_t name[7];
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(
                key, name, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(6u, size);
  EXPECT_EQ(u"Widget", std::u16string(name));
  RegCloseKey(key);
}

// RegCreateKeyExW opens an existing key as it is: its class stays.
void ExistingKeyKeepsItsClass() {
  RegCloseKey(CreateKey(HKEY_CURRENT_USER, u"Software\\Classy", u"First"));
  HKEY key = CreateKey(HKEY_CURRENT_USER, u"Software\\Classy", u"Second");
  char16_t name[32];
  DWORD size = 32;
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(
                key, name, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(u"First", std::u16string(name, size));
  RegCloseKey(key);
}

// RegQueryInfoKeyW: *lpcMaxClassLen is the length of the longest class of
// the sub-keys, without the terminator.
void MaxClassLengthOfSubKeys() {
  HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Software\\Parent", u"Ignored");
  RegCloseKey(CreateKey(parent, u"a", u"Short"));
  RegCloseKey(CreateKey(parent, u"b", u"LongerClass"));
  RegCloseKey(CreateKey(parent, u"c"));
  DWORD max_class = 0;
  EXPECT_EQ(ERROR_SUCCESS,
            static_cast<DWORD>(RegQueryInfoKeyW(
                parent, nullptr, nullptr, nullptr, nullptr, nullptr, &max_class,
                nullptr, nullptr, nullptr, nullptr, nullptr)));
  EXPECT_EQ(11u, max_class);
  RegCloseKey(parent);
}

// RegEnumKeyExW reports the class of each sub-key in lpClass, *lpcchClass
// its length without the terminator; ERROR_MORE_DATA when it does not fit.
void EnumerationReportsSubKeyClasses() {
  HKEY parent = CreateKey(HKEY_CURRENT_USER, u"Software\\Parent");
  RegCloseKey(CreateKey(parent, u"a", u"Short"));
  RegCloseKey(CreateKey(parent, u"b"));
  char16_t name[16];
  DWORD name_size = 16;
  char16_t class_name[16];
  DWORD class_size = 16;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegEnumKeyExW(
                               parent, 0, name, &name_size, nullptr, class_name,
                               &class_size, nullptr)));
  EXPECT_EQ(u"a", std::u16string(name, name_size));
  EXPECT_EQ(u"Short", std::u16string(class_name));
  EXPECT_EQ(5u, class_size);

  name_size = 16;
  class_size = 16;
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegEnumKeyExW(
                               parent, 1, name, &name_size, nullptr, class_name,
                               &class_size, nullptr)));
  EXPECT_EQ(0u, class_size);
  EXPECT_EQ(u'\0', class_name[0]);

  name_size = 16;
  class_size = 5;
  EXPECT_EQ(ERROR_MORE_DATA, static_cast<DWORD>(RegEnumKeyExW(
                                 parent, 0, name, &name_size, nullptr,
                                 class_name, &class_size, nullptr)));
  RegCloseKey(parent);
}

struct Row {
  const char* name;
  const char* documented;
  void (*check)();
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"OpenFailureNullsTheHandle",
     "RegOpenKeyExW: on failure *phkResult is NULL",
     &OpenFailureNullsTheHandle},
    {"CreateFailureNullsTheHandle",
     "RegCreateKeyExW: on failure *phkResult is NULL",
     &CreateFailureNullsTheHandle},
    {"QueryOfMissingValueReportsSizeZero",
     "RegQueryValueExW: missing value with null lpData returns 2 and sets "
     "*lpcbData to 0",
     &QueryOfMissingValueReportsSizeZero},
    {"StringsAreStoredWithTheGivenSize",
     "RegSetValueExW: REG_SZ/REG_EXPAND_SZ/REG_MULTI_SZ data is stored with "
     "cbData, nothing past it read",
     &StringsAreStoredWithTheGivenSize},
    {"CreatedKeyReportsItsClass",
     "RegCreateKeyExW lpClass is reported by RegQueryInfoKeyW, length without "
     "terminator",
     &CreatedKeyReportsItsClass},
    {"ClassBufferTooSmall",
     "RegQueryInfoKeyW: small class buffer gives ERROR_MORE_DATA and the "
     "length without terminator",
     &ClassBufferTooSmall},
    {"ExistingKeyKeepsItsClass",
     "RegCreateKeyExW: an existing key is opened, its class unchanged",
     &ExistingKeyKeepsItsClass},
    {"MaxClassLengthOfSubKeys",
     "RegQueryInfoKeyW: lpcbMaxClassLen is the longest sub-key class, without "
     "terminator",
     &MaxClassLengthOfSubKeys},
    {"EnumerationReportsSubKeyClasses",
     "RegEnumKeyExW: lpClass receives the sub-key's class, ERROR_MORE_DATA "
     "when it does not fit",
     &EnumerationReportsSubKeyClasses},
};

class RegistryConformanceTest : public test::MachineTest,
                                public ::testing::WithParamInterface<Row> {};

TEST_P(RegistryConformanceTest, BehavesAsDocumented) {
  SCOPED_TRACE(GetParam().documented);
  GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(Documented, RegistryConformanceTest,
                         ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace win32
