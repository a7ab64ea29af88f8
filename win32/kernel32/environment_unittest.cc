/*
 * Tests the environment inside the machine set up by test::MachineTest, whose user name the
 * expectations take to be "User". Covers case-blind lookup, replacement and removal, size
 * reporting, %name% expansion, and the block from GetEnvironmentStringsW.
 */
#include "win32/kernel32/environment.h"

#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

// A result of 0 reads as "<absent>", so an empty value would look absent too.
std::u16string Get(const char16_t* name) {
  char16_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  return length ? std::u16string(buffer, length) : u"<absent>";
}

class EnvironmentTest : public test::MachineTest {};

TEST_F(EnvironmentTest, WindowsVariablesPointIntoTheMachine) {
  EXPECT_EQ(Get(u"SystemRoot"), u"C:\\Windows");
  EXPECT_EQ(Get(u"programfiles"), u"C:\\Program Files");
  EXPECT_EQ(Get(u"LOCALAPPDATA"), u"C:\\Users\\User\\AppData\\Local");
  EXPECT_EQ(Get(u"Temp"), u"C:\\Users\\User\\AppData\\Local\\Temp");
}

TEST_F(EnvironmentTest, NamesIgnoreCaseAndKeepTheirOwn) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"MyVar", u"one"));
  EXPECT_EQ(Get(u"MYVAR"), u"one");
  ASSERT_TRUE(SetEnvironmentVariableW(u"myvar", u"two"));
  EXPECT_EQ(Get(u"MyVar"), u"two");
  ASSERT_TRUE(SetEnvironmentVariableW(u"MYVAR", nullptr));
  EXPECT_EQ(Get(u"myVar"), u"<absent>");
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariableW(u"a=b", u"x"));
}

TEST_F(EnvironmentTest, SmallBufferReportsTheSizeNeeded) {
  char16_t small[3];
  // "C:\Windows" is 10 units, plus 1 for the terminator.
  EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", small, 3), 11u);
}

TEST_F(EnvironmentTest, Expansion) {
  // An empty variable expands to nothing, unlike an unknown name, which stays.
  SetEnvironmentVariableW(u"EMPTY", u"");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%SystemRoot%\\system32", u"C:\\Windows\\system32"},
      {u"%systemroot%%WINDIR%", u"C:\\WindowsC:\\Windows"},
      {u"100%", u"100%"},
      {u"%NO_SUCH_VAR%", u"%NO_SUCH_VAR%"},
      {u"%NO_SUCH%SystemRoot%", u"%NO_SUCHC:\\Windows"},
      {u"%%", u"%%"},
      {u"a%EMPTY%b", u"ab"},
  };
  for (const Case& c : cases) {
    char16_t buffer[256];
    DWORD needed = ExpandEnvironmentStringsW(c.in, buffer, 256);
    EXPECT_EQ(std::u16string(buffer), c.out);
    EXPECT_EQ(needed, std::u16string(c.out).size() + 1);
  }
  // A null destination still reports the size needed.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%", nullptr, 0), 11u);
}

TEST_F(EnvironmentTest, BlockHoldsEveryEntry) {
  SetEnvironmentVariableW(u"BlockTest", u"v");
  LPWSTR block = GetEnvironmentStringsW();
  bool found = false;
  // Steps over each "name=value" entry until the empty one that ends the block.
  for (LPWSTR p = block; *p; p += std::u16string(p).size() + 1) {
    if (std::u16string(p) == u"BlockTest=v") found = true;
  }
  EXPECT_TRUE(found);
  FreeEnvironmentStringsW(block);
}

}  // namespace
}  // namespace win32
