/*
 * Tests the path provider on a simulated machine, starting from a profile whose user data
 * directory does not exist yet. The fixture registers the provider once per process and clears the
 * path service's cache before each test. Get turns a failed lookup into "<false>", so a failure
 * compares like a path. Tests cover default locations, which keys create directories, keys under
 * program folders, unanswered keys, fallbacks on injected folder-query faults, the existence rule
 * of test data, and how an override of DIR_USER_DATA spreads. Overrides persist for the process,
 * so the override test runs last.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "common/lumora_paths.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace lumora {
namespace {

// A key nobody answers; overriding it only clears the path service's cache,
// which otherwise keeps answers from an earlier test's machine.
constexpr int kUnusedKey = 5001;

class LumoraPathsTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Registration is per process while SetUp runs per test, so a function-local static guards it.
    // TestDataOnlyWhenItExists also calls SetUp mid-test, only to clear the cache.
    static bool registered = false;
    if (!registered) {
      RegisterBrowserPathProvider();
      registered = true;
    }
    ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
        kUnusedKey, base::FilePath(u"C:\\unused"), true, false));
  }

  static std::u16string Profile() {
    return u"C:\\Users\\" + win32::machine::UserName();
  }
  static std::u16string Local() { return Profile() + u"\\AppData\\Local"; }
  static std::u16string UserData() {
    return Local() + u"\\Quisk\\QUISK Browser\\User Data";
  }

  // Returning "<false>" instead of a path lets one EXPECT_EQ check both success and the answer.
  static std::u16string Get(int key) {
    base::FilePath path(u"untouched");
    if (!base::PathService::Get(key, &path)) return u"<false>";
    return std::u16string(path.value());
  }
};

// The order matters: the lookup key runs first to show it creates nothing, then DIR_USER_DATA
// creates the directory, and DIR_CURRENT_USER_DATA then matches it.
TEST_F(LumoraPathsTest, UserDataIsCreatedOnAFreshProfile) {
  const base::FilePath user_data(UserData());
  ASSERT_FALSE(base::PathExists(user_data));
  // Only looking it up does not create it...
  EXPECT_EQ(Get(DIR_USER_DATA_LOOKUP), UserData());
  EXPECT_FALSE(base::PathExists(user_data));
  // ...but the key itself does.
  EXPECT_EQ(Get(DIR_USER_DATA), UserData());
  EXPECT_TRUE(base::DirectoryExists(user_data));
  EXPECT_EQ(Get(DIR_CURRENT_USER_DATA), UserData());
}

TEST_F(LumoraPathsTest, KeysOfAFreshProfile) {
  const struct {
    int key;
    std::u16string expected;
    // Whether the expected path exists as a directory after the lookup. Keys naming files, or keys
    // without the create flag, expect false.
    bool created;
  } kCases[] = {
      {DIR_CRASH_DUMPS, UserData() + u"\\Crashpad", true},
      {DIR_LOCAL_TRACES, UserData() + u"\\Local Traces", true},
      {DIR_DIAGNOSTICS, UserData() + u"\\Diagnostics", false},
      {DIR_ROAMING_USER_DATA,
       Profile() + u"\\AppData\\Roaming\\Quisk\\QUISK Browser\\User Data",
       true},
      {DIR_USER_DOCUMENTS, Profile() + u"\\Documents", true},
      {DIR_USER_MUSIC, Profile() + u"\\Music", false},
      {DIR_USER_PICTURES, Profile() + u"\\Pictures", false},
      {DIR_USER_VIDEOS, Profile() + u"\\Videos", false},
      {DIR_DOCUMENTS_DOWNLOADS, Profile() + u"\\Documents\\Downloads", false},
      {DIR_DEFAULT_DOWNLOADS, Profile() + u"\\Downloads", false},
      {FILE_LOCAL_STATE, UserData() + u"\\Local State", false},
      {FILE_SCRIPT_LOG, UserData() + u"\\script.log", false},
      {DIR_COMPONENT_UPDATED_CDM, UserData() + u"\\TremolinCdm", false},
      {FILE_COMPONENT_CDM_HINT,
       UserData() + u"\\TremolinCdm\\latest-component-updated-tremolin-cdm",
       false},
  };
  // Cases under the user data directory go through DIR_USER_DATA or its default, so the first such
  // case already leaves User Data behind.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Get(c.key), c.expected);
    EXPECT_EQ(base::DirectoryExists(base::FilePath(c.expected)), c.created);
  }
}

// Expectations are built from the base keys, so the test holds wherever the binary runs.
TEST_F(LumoraPathsTest, KeysBelowTheProgramsFolders) {
  base::FilePath exe_dir, module_dir, assets;
  ASSERT_TRUE(base::PathService::Get(base::EXE_DIR, &exe_dir));
  ASSERT_TRUE(base::PathService::Get(base::MODULE_DIR, &module_dir));
  ASSERT_TRUE(base::PathService::Get(base::ASSETS_DIR, &assets));
  EXPECT_EQ(Get(DIR_DICTIONARIES), exe_dir.Append(u"Dictionaries").value());
  EXPECT_EQ(Get(DIR_EXTENSIONS), module_dir.Append(u"extensions").value());
  EXPECT_EQ(Get(DIR_RESOURCES), assets.Append(u"resources").value());
  EXPECT_EQ(Get(DIR_BUNDLED_ASSETS), assets.value());
  EXPECT_EQ(Get(DIR_BUNDLED_CDM), assets.Append(u"TremolinCdm").value());
  EXPECT_EQ(Get(FILE_RESOURCES_PACK), assets.Append(u"resources.pak").value());
  EXPECT_EQ(Get(FILE_DEV_UI_RESOURCES_PACK), Get(FILE_RESOURCES_PACK));
}

TEST_F(LumoraPathsTest, KeysNotAnswered) {
  // Inside the registered range, but reserved.
  EXPECT_EQ(Get(PATH_RESERVED), u"<false>");
  // The direct calls below bypass the cache. The single untouched path shows that none of the
  // three failures writes to it.
  base::FilePath untouched(u"untouched");
  EXPECT_FALSE(lumora::PathProvider(PATH_RESERVED, &untouched));
  EXPECT_FALSE(lumora::PathProvider(999, &untouched));
  EXPECT_FALSE(lumora::PathProvider(PATH_END, &untouched));
  EXPECT_EQ(untouched.value(), u"untouched");
}

TEST_F(LumoraPathsTest, FailingFolderQueries) {
  // The Downloads known folder falls back to Documents\Downloads.
  win32::fault::Inject("SHGetKnownFolderPath", win32::ERROR_ACCESS_DENIED,
                       u"\\Downloads");
  // The fault hits only the Downloads known folder; the fallback uses the Documents shell folder,
  // which still answers.
  EXPECT_EQ(Get(DIR_DEFAULT_DOWNLOADS), Profile() + u"\\Documents\\Downloads");

  // Without local application data there is no user data directory, and
  // nothing is written to the result.
  win32::fault::Inject("SHGetFolderPathW", win32::ERROR_ACCESS_DENIED,
                       u"\\AppData\\Local");
  win32::fault::Inject("SHGetFolderPathW", win32::ERROR_ACCESS_DENIED,
                       u"\\Music");
  // DIR_CURRENT_USER_DATA fails through the path service, DIR_LOCAL_TRACES because DIR_USER_DATA
  // fails beneath it, DIR_CRASH_DUMPS through the default, and DIR_USER_MUSIC through its own
  // injected fault.
  for (int key : {DIR_USER_DATA, DIR_CURRENT_USER_DATA, DIR_CRASH_DUMPS,
                  DIR_LOCAL_TRACES, DIR_USER_MUSIC}) {
    SCOPED_TRACE(key);
    base::FilePath untouched(u"untouched");
    EXPECT_FALSE(lumora::PathProvider(key, &untouched));
    EXPECT_EQ(untouched.value(), u"untouched");
  }
  // No failing key left a directory behind.
  EXPECT_FALSE(base::PathExists(base::FilePath(UserData())));
  // Removes the faults so later tests see a working shell.
  win32::fault::ClearAll();
}

TEST_F(LumoraPathsTest, TestDataOnlyWhenItExists) {
  // Kept on the test's machine rather than beside the test binary.
  const base::FilePath out(u"C:\\TestOut");
  // Only C:\TestOut is created; its test_data subdirectory is still missing, so the must-exist
  // rule applies.
  ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
      base::OUT_TEST_DATA_DIR, out, /*is_absolute=*/true, /*create=*/true));
  const base::FilePath test_data = out.Append(u"test_data");
  EXPECT_EQ(Get(DIR_TEST_DATA), u"<false>");
  ASSERT_TRUE(base::CreateDirectory(test_data));
  SetUp();  // forgets the failed answer
  EXPECT_EQ(Get(DIR_TEST_DATA), test_data.value());
}

// An override of the user data directory moves what derives from it, but
// the crash dumps and diagnostics stay below the default. Overrides last for
// the process, so this comes last.
TEST_F(LumoraPathsTest, OverrideMovesOnlyTheKeysThatDeriveFromIt) {
  const base::FilePath moved(u"C:\\Elsewhere\\Profile");
  ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
      DIR_USER_DATA, moved, /*is_absolute=*/true, /*create=*/true));
  EXPECT_EQ(Get(DIR_USER_DATA), moved.value());
  EXPECT_EQ(Get(DIR_CURRENT_USER_DATA), moved.value());
  // When DIR_USER_DATA is overridden, the lookup key returns the override rather than computing
  // the default.
  EXPECT_EQ(Get(DIR_USER_DATA_LOOKUP), moved.value());
  EXPECT_EQ(Get(DIR_LOCAL_TRACES), moved.Append(u"Local Traces").value());
  EXPECT_EQ(Get(FILE_LOCAL_STATE), moved.Append(u"Local State").value());
  // These two keys use the default directly, so they ignore the override.
  EXPECT_EQ(Get(DIR_CRASH_DUMPS), UserData() + u"\\Crashpad");
  EXPECT_EQ(Get(DIR_DIAGNOSTICS), UserData() + u"\\Diagnostics");
}

}  // namespace
}  // namespace lumora
