/*
 * Checks the crash key layer end to end: keys allocated through an installed back end, values cut
 * to capacity, clearing, scoped values, swapping the back end, static keys and the command-line
 * recorder. The CrashKeyTest fixture installs a fresh back end before each test and removes it
 * afterwards, while the plain tests install none or need none. Values are read back by name, where
 * no value means the key was never listed and an empty string means it is listed but cleared.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/debug/crash_logging_switches.h"
#include "base/strings/string_number_conversions.h"
#include "deps/crashpad/annotation.h"

namespace base::debug {
namespace {

// With no back end, allocation gives null, and every later call must accept that null key and do
// nothing.
TEST(CrashLoggingTest, WithoutABackEndEverythingIsANoOp) {
  InstallCrashKeyBackend(nullptr);
  CrashKey* key = AllocateCrashKey("test-no-backend", CrashKeySize::Size32);
  EXPECT_EQ(key, nullptr);
  SetCrashKeyValue(key, "value");
  ClearCrashKeyValue(key);
  { ScopedCrashKey scoped(key, "value"); }
  EXPECT_FALSE(ReadCrashKeyValue("test-no-backend").has_value());
}

class CrashKeyTest : public testing::Test {
 protected:
  void SetUp() override { CreateCrashKeyBackend(); }
  void TearDown() override { InstallCrashKeyBackend(nullptr); }
};

// Any capacity other than 32, 64, 256 or 1024 is refused with null; each accepted key starts empty
// and carries the name it was given.
TEST_F(CrashKeyTest, OnlyTheFourCapacitiesAreAccepted) {
  for (uint32_t capacity : {0u, 33u, 128u, 2048u})
    EXPECT_EQ(AllocateCrashKey("test-bad-capacity", capacity), nullptr);
  for (uint32_t capacity : {32u, 64u, 256u, 1024u}) {
    CrashKey* key = AllocateCrashKey("test-capacity", capacity);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->capacity, capacity);
    EXPECT_EQ(key->annotation.size(), 0u);
    EXPECT_STREQ(key->annotation.name(), "test-capacity");
  }
}

// The 300-character value is cut to 32 and to 256, but the 1024 key holds all 300 because they
// fit.
TEST_F(CrashKeyTest, ValuesAreCutToTheCapacity) {
  const std::string long_value(300, 'x');
  struct {
    const char* name;
    CrashKeySize size;
    size_t kept;
  } cases[] = {
      {"test-cut-32", CrashKeySize::Size32, 32},
      {"test-cut-256", CrashKeySize::Size256, 256},
      {"test-cut-1024", CrashKeySize::Size1024, 300},
  };
  for (const auto& c : cases) {
    CrashKey* key = AllocateCrashKey(c.name, c.size);
    SetCrashKeyValue(key, long_value);
    EXPECT_EQ(ReadCrashKeyValue(c.name), long_value.substr(0, c.kept));
  }
}

TEST_F(CrashKeyTest, ClearingKeepsTheKeyListedWithAnEmptyValue) {
  CrashKey* key = AllocateCrashKey("test-clear", CrashKeySize::Size64);
  // Not listed before its first value.
  EXPECT_FALSE(key->annotation.is_linked());
  EXPECT_FALSE(ReadCrashKeyValue("test-clear").has_value());
  SetCrashKeyValue(key, "first");
  // The first value pushes the annotation onto the front of the process list, so it becomes the
  // head.
  const crashpad::Annotation* head = crashpad::AnnotationList::Get()->head();
  EXPECT_EQ(head, &key->annotation);
  ClearCrashKeyValue(key);
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "");
  // Setting again reuses the listed annotation: nothing new is pushed.
  SetCrashKeyValue(key, "second");
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "second");
  EXPECT_EQ(crashpad::AnnotationList::Get()->head(), head);
  // So does a value with no characters at all behind it.
  SetCrashKeyValue(key, std::string_view());
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "");
}

// Leaving the scope clears the value to empty; a scope over a null key does nothing.
TEST_F(CrashKeyTest, ScopedKeyClearsOnExit) {
  CrashKey* key = AllocateCrashKey("test-scoped", CrashKeySize::Size32);
  {
    ScopedCrashKey scoped(key, "inside");
    EXPECT_EQ(ReadCrashKeyValue("test-scoped"), "inside");
  }
  EXPECT_EQ(ReadCrashKeyValue("test-scoped"), "");
  { ScopedCrashKey null_scope(nullptr, "ignored"); }
}

// Probe refuses every allocation, which shows it is now the back end, while the key made through
// the earlier one still reads back its value.
TEST_F(CrashKeyTest, ReplacingTheBackEndKeepsExistingKeys) {
  class Probe : public CrashKeyBackend {
   public:
    CrashKey* Allocate(const char*, uint32_t) override { return nullptr; }
    void Set(CrashKey*, std::string_view) override {}
    void Clear(CrashKey*) override {}
    void DumpToStream(std::ostream&) override {}
  };
  CrashKey* key = AllocateCrashKey("test-survives", CrashKeySize::Size32);
  SetCrashKeyValue(key, "kept");
  InstallCrashKeyBackend(std::make_unique<Probe>());
  EXPECT_EQ(AllocateCrashKey("test-probe", CrashKeySize::Size32), nullptr);
  EXPECT_EQ(ReadCrashKeyValue("test-survives"), "kept");
}

// Static keys need no back end and keep their own capacity, which need not
// be one of the allocated sizes.
constinit StaticCrashKeyString<4> g_static4("test-static-4");
constinit StaticCrashKeyString<6> g_static6("test-static-6");
constinit StaticCrashKeyString<50> g_static50("test-static-50");

// g_static6 holds all five characters of "false", g_static4 keeps "1234" of "12345", and 60
// characters shrink to 50.
TEST(StaticCrashKeyTest, WrittenWithoutABackEndAndCutToTheirCapacity) {
  InstallCrashKeyBackend(nullptr);
  g_static6.Set("false");
  g_static4.Set("12345");
  g_static50.Set("");
  EXPECT_EQ(ReadCrashKeyValue("test-static-6"), "false");
  EXPECT_EQ(ReadCrashKeyValue("test-static-4"), "1234");
  // An empty value lists the key too.
  EXPECT_EQ(ReadCrashKeyValue("test-static-50"), "");
  g_static50.Set(std::string(60, 'a'));
  EXPECT_EQ(ReadCrashKeyValue("test-static-50"), std::string(50, 'a'));
  g_static6.Clear();
  EXPECT_EQ(ReadCrashKeyValue("test-static-6"), "");
}

// The first element is the program path, which the recorder leaves out of its count.
CommandLine CommandLineOf(std::initializer_list<const char16_t*> argv) {
  CommandLine command_line;
  command_line.InitFromArgv(
      CommandLine::StringVector(argv.begin(), argv.end()));
  return command_line;
}

// "(none)" marks a key that was never listed, told apart from a cleared key, which reads as an
// empty string.
std::string Key(const std::string& name) {
  return ReadCrashKeyValue(name).value_or("(none)");
}

// Three entries make switch-1 to switch-3; the one-entry call overwrites switch-1 and clears the
// other two, and the empty call clears switch-1 too. switch-4 reading "(none)" holds only while no
// earlier test in the process recorded four or more entries, since switch keys are kept once made.
TEST(SwitchCrashKeysTest, ASecondCallLeavesNoStaleKeys) {
  RecordSwitchesAsCrashKeys(CommandLineOf(
      {u"setup.exe", u"--system-level", u"--verbose-logging", u"archive"}));
  EXPECT_EQ(Key("num-switches"), "3");
  EXPECT_EQ(Key("switch-1"), "--system-level");
  EXPECT_EQ(Key("switch-2"), "--verbose-logging");
  EXPECT_EQ(Key("switch-3"), "archive");

  RecordSwitchesAsCrashKeys(
      CommandLineOf({u"setup.exe", u"--uninstall=\u00e9"}));
  EXPECT_EQ(Key("num-switches"), "1");
  EXPECT_EQ(Key("switch-1"), "--uninstall=\xC3\xA9");  // UTF-8
  EXPECT_EQ(Key("switch-2"), "");
  EXPECT_EQ(Key("switch-3"), "");

  RecordSwitchesAsCrashKeys(CommandLineOf({u"setup.exe"}));
  EXPECT_EQ(Key("num-switches"), "0");
  EXPECT_EQ(Key("switch-1"), "");
  EXPECT_EQ(Key("switch-4"), "(none)");  // never made
}

// 12345 entries give the text "12345", which the 4-byte key cuts to "1234"; the 102-character
// first entry is cut to 64, and the last entry, "--s12344", still gets its own key, switch-12345.
TEST(SwitchCrashKeysTest, CountsAndValuesAreCut) {
  CommandLine::StringVector argv = {u"setup.exe"};
  for (int i = 0; i < 12345; ++i) argv.push_back(u"--s" + IntToWString(i));
  argv[1] = u"--" + std::u16string(100, u'x');
  CommandLine command_line;
  command_line.InitFromArgv(argv);
  RecordSwitchesAsCrashKeys(command_line);
  EXPECT_EQ(Key("num-switches"), "1234");
  EXPECT_EQ(Key("switch-1").size(), 64u);
  EXPECT_EQ(Key("switch-12345").substr(0, 3), "--s");
}

}  // namespace
}  // namespace base::debug
