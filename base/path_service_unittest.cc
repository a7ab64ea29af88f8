/*
 * Tests PathService against the simulated machine that win32::test::MachineTest sets up. Each test
 * reads keys through Get, then changes overrides, providers, the environment or the file system to
 * show how the cache, the provider chain and the fallbacks answer. Get caches each successful
 * answer, so a test that changes what a provider would return calls ClearCache before reading
 * again. TearDown undoes the elevation that SystemTempNeedsAWritableDirectory turns on.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/file_system.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/module.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

// A key nobody answers; overriding it only clears the cache.
constexpr int kUnusedKey = 5000;

class PathServiceTest : public win32::test::MachineTest {
 protected:
  void TearDown() override {
    win32::SetCurrentProcessElevatedForTesting(false);
  }

  // Turns a failed Get into an empty path, so each expectation compares a single value. Get never
  // succeeds with an empty path, so an empty result here always means no answer.
  static FilePath GetOrEmpty(int key) {
    FilePath path;
    if (!PathService::Get(key, &path)) return FilePath();
    return path;
  }
  // OverrideAndCreateIfNeeded clears the whole cache before storing, so overriding a key no test
  // reads forces the next Get of every key to ask the providers again. The path is absolute and
  // create is false, so the file system is not touched.
  static void ClearCache() {
    ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
        kUnusedKey, FilePath(u"C:\\unused"), true, false));
  }
  // The simulated user's profile folder, from which most per-user expectations below are built.
  static std::u16string Profile() {
    return u"C:\\Users\\" + win32::machine::UserName();
  }
};

// Checks each Windows folder key against its folder on the simulated machine.
// PROGRAM_FILES_6432_DIR is expected to be the same folder as PROGRAM_FILES_DIR, not the x86 one.
TEST_F(PathServiceTest, WindowsFoldersFromTheMachine) {
  const std::u16string roaming = Profile() + u"\\AppData\\Roaming";
  const std::u16string quick_launch =
      roaming + u"\\Microsoft\\Internet Explorer\\Quick Launch";
  const struct {
    int key;
    std::u16string expected;
  } cases[] = {
      {USER_DESKTOP_DIR, Profile() + u"\\Desktop"},
      {HOME_DIR, Profile()},
      {WINDOWS_DIR, u"C:\\Windows"},
      {SYSTEM_DIR, u"C:\\Windows\\system32"},
      {PROGRAM_FILES_DIR, u"C:\\Program Files"},
      {PROGRAM_FILES_X86_DIR, u"C:\\Program Files (x86)"},
      {PROGRAM_FILES_6432_DIR, u"C:\\Program Files"},
      {INTERNET_CACHE_DIR,
       Profile() + u"\\AppData\\Local\\Microsoft\\Windows\\INetCache"},
      {COMMON_START_MENU_DIR,
       u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {START_MENU_DIR, roaming + u"\\Microsoft\\Windows\\Start Menu\\Programs"},
      {COMMON_STARTUP_DIR,
       u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {USER_STARTUP_DIR,
       roaming + u"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {ROAMING_APP_DATA_DIR, roaming},
      {LOCAL_APP_DATA_DIR, Profile() + u"\\AppData\\Local"},
      {COMMON_APP_DATA_DIR, u"C:\\ProgramData"},
      {APP_SHORTCUTS_DIR,
       Profile() + u"\\AppData\\Local\\Microsoft\\Windows\\Application "
                   u"Shortcuts"},
      {COMMON_DESKTOP_DIR, u"C:\\Users\\Public\\Desktop"},
      {QUICK_LAUNCH_DIR, quick_launch},
      {TASKBAR_PINS_DIR, quick_launch + u"\\User Pinned\\TaskBar"},
      {IMPLICIT_APP_SHORTCUTS_DIR,
       quick_launch + u"\\User Pinned\\ImplicitAppShortcuts"},
      {WINDOWS_FONTS_DIR, u"C:\\Windows\\Fonts"},
  };
  // The table holds bare key numbers, so SCOPED_TRACE adds the key to any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetOrEmpty(c.key).value(), c.expected);
  }
}

// The executable, module, assets and output test data keys all resolve to the running executable
// or its directory. GEN_TEST_DATA_DIR resolves to "gen" below that directory. TEMP_DIR must match
// GetTempDir.
TEST_F(PathServiceTest, ProgramAndTemporaryLocations) {
  const FilePath exe(win32::GetModuleFileNameForProcess());
  EXPECT_EQ(GetOrEmpty(EXE_FILE), exe);
  // The foundation is linked into the executable.
  EXPECT_EQ(GetOrEmpty(MODULE_FILE), exe);
  EXPECT_EQ(GetOrEmpty(EXE_DIR), exe.DirName());
  EXPECT_EQ(GetOrEmpty(MODULE_DIR), exe.DirName());
  EXPECT_EQ(GetOrEmpty(ASSETS_DIR), exe.DirName());
  EXPECT_EQ(GetOrEmpty(OUT_TEST_DATA_DIR), exe.DirName());
  EXPECT_EQ(GetOrEmpty(GEN_TEST_DATA_DIR), exe.DirName().Append(u"gen"));

  FilePath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_EQ(GetOrEmpty(TEMP_DIR), temp);
  // On this machine the temp folder is the Temp folder under the user's local app data.
  EXPECT_EQ(temp.value(), Profile() + u"\\AppData\\Local\\Temp");
}

// Unknown keys must return false and must not write the out-parameter. The "untouched" value shows
// any write.
TEST_F(PathServiceTest, UnknownKeysHaveNoAnswer) {
  for (int key : {0, 14, 99, 100, 122, 200, 999, 1000, 1029}) {
    SCOPED_TRACE(key);
    FilePath path(u"untouched");
    EXPECT_FALSE(PathService::Get(key, &path));
    EXPECT_EQ(path.value(), u"untouched");
  }
}

// CURRENT_DIR is read afresh on every call, but other keys keep their first answer until the cache
// is cleared.
TEST_F(PathServiceTest, AnswersAreCachedButNotTheCurrentDirectory) {
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\one", nullptr));
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\two", nullptr));

  ASSERT_TRUE(SetCurrentDirectoryW(FilePath(u"C:\\one")));
  EXPECT_EQ(GetOrEmpty(CURRENT_DIR).value(), u"C:\\one");
  ASSERT_TRUE(SetCurrentDirectoryW(FilePath(u"C:\\two")));
  EXPECT_EQ(GetOrEmpty(CURRENT_DIR).value(), u"C:\\two");

  const FilePath temp = GetOrEmpty(TEMP_DIR);
  // Pointing TMP elsewhere would change the temp folder, yet the cached TEMP_DIR answer still
  // wins.
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"TMP", u"C:\\one"));
  EXPECT_EQ(GetOrEmpty(TEMP_DIR), temp);

  // An override of any key clears the cache.
  ClearCache();
  // After the cache is cleared, the provider runs again and now reports the new TMP value.
  EXPECT_EQ(GetOrEmpty(TEMP_DIR).value(), u"C:\\one");
}

// Overriding EXE_FILE does not mark EXE_DIR as overridden. Even so, EXE_DIR follows, because the
// override clears the cache and EXE_DIR is worked out again from the new EXE_FILE.
TEST_F(PathServiceTest, OverrideOfExeFileCarriesToExeDir) {
  EXPECT_FALSE(GetOrEmpty(EXE_DIR).empty());
  EXPECT_FALSE(PathService::IsOverridden(EXE_FILE));

  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
      EXE_FILE, FilePath(u"C:\\app\\bin\\setup.exe"), true, false));
  EXPECT_TRUE(PathService::IsOverridden(EXE_FILE));
  // IsOverridden reports only keys that were passed to OverrideAndCreateIfNeeded, not keys derived
  // from them.
  EXPECT_FALSE(PathService::IsOverridden(EXE_DIR));
  EXPECT_EQ(GetOrEmpty(EXE_FILE).value(), u"C:\\app\\bin\\setup.exe");
  EXPECT_EQ(GetOrEmpty(EXE_DIR).value(), u"C:\\app\\bin");
  // No existence check: two levels above the executable's directory.
  EXPECT_EQ(GetOrEmpty(SOURCE_ROOT_DIR).value(), u"C:\\");

  // A later override replaces the earlier one.
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
      EXE_FILE, FilePath(u"C:\\other\\setup.exe"), true, false));
  // The second override clears the cache again, so EXE_DIR becomes the new executable's directory.
  EXPECT_EQ(GetOrEmpty(EXE_DIR).value(), u"C:\\other");
}

// With is_absolute false, the relative path is made absolute against the current directory
// C:\work. With create true, the directory is made first.
TEST_F(PathServiceTest, OverrideCreatesAndMakesAbsolute) {
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\work", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(FilePath(u"C:\\work")));

  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
      1003, FilePath(u"dumps\\Crashpad"), false, true));
  EXPECT_TRUE(DirectoryExists(FilePath(u"C:\\work\\dumps\\Crashpad")));
  EXPECT_EQ(GetOrEmpty(1003).value(), u"C:\\work\\dumps\\Crashpad");

  // An existing directory is fine.
  EXPECT_TRUE(PathService::OverrideAndCreateIfNeeded(
      1004, FilePath(u"C:\\work\\dumps"), true, true));
  EXPECT_EQ(GetOrEmpty(1004).value(), u"C:\\work\\dumps");

  // A directory that cannot be made leaves the key alone.
  ASSERT_TRUE(WriteFile(FilePath(u"C:\\work\\file"), "x"));
  // A directory cannot be made below a file, so the call fails before anything is stored. The key
  // stays unoverridden and has no answer.
  EXPECT_FALSE(PathService::OverrideAndCreateIfNeeded(
      1005, FilePath(u"C:\\work\\file\\below"), true, true));
  EXPECT_FALSE(PathService::IsOverridden(1005));
  EXPECT_TRUE(GetOrEmpty(1005).empty());
}

// Answers only 1000 and 1001. For every other key it returns false without writing, as
// ProviderFunc requires.
bool OlderProvider(int key, FilePath* result) {
  if (key != 1000 && key != 1001) return false;
  *result = FilePath(key == 1000 ? u"C:\\older\\1000" : u"C:\\older\\1001");
  return true;
}

// Competes with OlderProvider for 1000 and with the built-in provider for WINDOWS_DIR. For 1002 it
// returns a path with "..", which Get resolves.
bool NewerProvider(int key, FilePath* result) {
  switch (key) {
  case 1000:
    *result = FilePath(u"C:\\newer\\1000");
    return true;
  case WINDOWS_DIR:
    *result = FilePath(u"D:\\Windows");
    return true;
  case 1002:
    // A path with ".." is made absolute.
    *result = FilePath(u"C:\\newer\\sub\\..\\1002");
    return true;
  default:
    return false;
  }
}

// Registration puts each provider at the front of the chain. The newer provider wins where both
// know a key, and keys the newer one refuses fall through to the older and built-in providers.
TEST_F(PathServiceTest, NewestProviderIsAskedFirst) {
  PathService::RegisterProvider(OlderProvider, 1000, 1029);
  EXPECT_EQ(GetOrEmpty(1000).value(), u"C:\\older\\1000");

  PathService::RegisterProvider(NewerProvider, 1000, 1029);
  // The cache still holds the older answer until an override clears it.
  EXPECT_EQ(GetOrEmpty(1000).value(), u"C:\\older\\1000");
  ClearCache();
  EXPECT_EQ(GetOrEmpty(1000).value(), u"C:\\newer\\1000");
  // NewerProvider refuses 1001, so the chain goes on to OlderProvider.
  EXPECT_EQ(GetOrEmpty(1001).value(), u"C:\\older\\1001");
  // C:\newer\sub\..\1002 refers to its parent, so Get makes it absolute, which collapses it to
  // C:\newer\1002.
  EXPECT_EQ(GetOrEmpty(1002).value(), u"C:\\newer\\1002");
  // The key range is not enforced: a registered provider comes before the
  // built-in ones for every key it knows, and those answer the rest.
  EXPECT_EQ(GetOrEmpty(WINDOWS_DIR).value(), u"D:\\Windows");
  // SYSTEM_DIR keeps its machine answer even though WINDOWS_DIR now answers D:\Windows.
  EXPECT_EQ(GetOrEmpty(SYSTEM_DIR).value(), u"C:\\Windows\\system32");
  EXPECT_TRUE(GetOrEmpty(1003).empty());
}

// SYSTEM_TEMP_DIR needs a writable folder. The non-elevated process finds none, the elevated one
// gets Program Files, and Windows\SystemTemp is used once it exists.
TEST_F(PathServiceTest, SystemTempNeedsAWritableDirectory) {
  // Not elevated: neither the Windows folder nor Program Files is writable.
  FilePath path;
  EXPECT_FALSE(PathService::Get(SYSTEM_TEMP_DIR, &path));

  // Elevated, without SystemTemp: Program Files.
  win32::SetCurrentProcessElevatedForTesting(true);
  ClearCache();
  EXPECT_EQ(GetOrEmpty(SYSTEM_TEMP_DIR).value(), u"C:\\Program Files");

  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\Windows\\SystemTemp", nullptr));
  // Program Files is cached from the previous read, so the cache must be cleared before the new
  // folder can appear.
  ClearCache();
  EXPECT_EQ(GetOrEmpty(SYSTEM_TEMP_DIR).value(), u"C:\\Windows\\SystemTemp");
}

// Fixes the executable at C:\build\out\Debug\setup.exe. The fallback source root is then two
// levels above its directory, C:\build.
TEST_F(PathServiceTest, SourceRootFromTheEnvironment) {
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
      EXE_FILE, FilePath(u"C:\\build\\out\\Debug\\setup.exe"), true, false));
  const std::u16string fallback = u"C:\\build";
  std::unique_ptr<Environment> env = Environment::Create();

  const struct {
    const char* variable;  // null: unset
    std::u16string expected;
  } cases[] = {
      {nullptr, fallback},
      {"C:\\missing", fallback},
      {"C:\\src", u"C:\\src"},
      // Relative: below the executable's directory.
      {"..\\..\\..\\src", u"C:\\src"},
      {"gen", u"C:\\build\\out\\Debug\\gen"},
      {"nothing-here", fallback},
  };
  // Creates the folders that the "C:\src" and "gen" cases need to exist. "C:\missing" and
  // "nothing-here" are left absent, so they fall back.
  ASSERT_TRUE(CreateDirectory(FilePath(u"C:\\src\\base\\test\\data")));
  ASSERT_TRUE(CreateDirectory(FilePath(u"C:\\build\\out\\Debug\\gen")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    if (c.variable) {
      ASSERT_TRUE(env->SetVar("QX_SOURCE_ROOT", c.variable));
    } else {
      ASSERT_TRUE(env->UnSetVar("QX_SOURCE_ROOT"));
    }
    // SOURCE_ROOT_DIR is cached from the previous case, so each case clears the cache before
    // reading it.
    ClearCache();
    EXPECT_EQ(GetOrEmpty(SOURCE_ROOT_DIR).value(), c.expected);
    // Only the source tree has test data.
    EXPECT_EQ(GetOrEmpty(BASE_TEST_DATA_DIR).value(),
              c.expected == u"C:\\src" ? u"C:\\src\\base\\test\\data" : u"");
  }
}

}  // namespace
}  // namespace base
