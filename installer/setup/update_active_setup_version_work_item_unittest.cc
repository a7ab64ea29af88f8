#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/update_active_setup_version_work_item.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using Item = UpdateActiveSetupVersionWorkItem;

struct VersionCase {
  const char16_t* existing;
  Item::Operation operation;
  const char16_t* expected;
};

TEST(ActiveSetupVersionTest, NewVersionFromExisting) {
  const VersionCase cases[] = {
      // A missing value.
      {u"", Item::UPDATE, u"43,0,0,0"},
      {u"", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,0,0,0"},
      // An older major resets the other components, whatever the operation.
      {u"42,1,2,3", Item::UPDATE, u"43,0,0,0"},
      {u"42,1,2,3", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,0,0,0"},
      {u"x,1,2,3", Item::UPDATE, u"43,0,0,0"},
      {u"43,1,7,3", Item::UPDATE, u"43,1,7,3"},
      {u"43,1,7,3", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,1,8,3"},
      // One piece is padded to four before the major is replaced.
      {u"44", Item::UPDATE, u"43,0,0,0"},
      {u"44", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,0,1,0"},
      // Blanks around pieces go; an unreadable trigger starts again at 1.
      {u"43, 2, x, 4", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,2,1,4"},
      {u"43,,,", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER, u"43,,1,"},
      // Surplus pieces are dropped.
      {u"43,1,2,3,9", Item::UPDATE, u"43,1,2,3"},
      // The trigger stops at the top of its range instead of wrapping to a
      // lower version; one past the range does not read as a number.
      {u"43,1,4294967294,3", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER,
       u"43,1,4294967295,3"},
      {u"43,1,4294967295,3", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER,
       u"43,1,4294967295,3"},
      {u"43,1,4294967296,3", Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER,
       u"43,1,1,3"},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(Item::ComputeNewVersion(c.existing, c.operation), c.expected)
        << base::UTF16ToUTF8(c.existing) << " operation " << c.operation;
  }
}

TEST(ActiveSetupVersionTest, UnreadableTriggerIsLogged) {
  test::LogCapture log;
  Item::ComputeNewVersion(u"43, 2, x, 4",
                          Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER);
  EXPECT_TRUE(log.Contains("Couldn't process previous SELECTIVE_TRIGGER "
                           "Active Setup version component: x"));
}

class UpdateActiveSetupVersionWorkItemTest : public win32::test::MachineTest {
 protected:
  static constexpr char16_t kKey[] =
      u"Software\\Microsoft\\Active Setup\\Installed Components\\{test}";

  UpdateActiveSetupVersionWorkItemTest()
      : elevated_(win32::test::AdministratorSettings(/*elevated=*/true)) {}

  void WriteVersion(const char16_t* version) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE, kKey, win32::KEY_SET_VALUE),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"Version", version), win32::ERROR_SUCCESS);
  }

  std::optional<std::u16string> ReadVersion() {
    base::win::RegistryKey key;
    std::u16string value;
    if (key.Open(win32::HKEY_LOCAL_MACHINE, kKey, win32::KEY_QUERY_VALUE) !=
            win32::ERROR_SUCCESS ||
        key.ReadValue(u"Version", &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  win32::test::ScopedTokenSettings elevated_;
};

TEST_F(UpdateActiveSetupVersionWorkItemTest, DoesAndRollsBack) {
  WriteVersion(u"43,1,7,3");
  Item bump(kKey, Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER);
  ASSERT_TRUE(bump.Do());
  EXPECT_EQ(ReadVersion(), u"43,1,8,3");
  bump.Rollback();
  EXPECT_EQ(ReadVersion(), u"43,1,7,3");

  // With rollback disabled, the new value stays.
  Item kept(kKey, Item::UPDATE_AND_BUMP_SELECTIVE_TRIGGER);
  kept.set_rollback_enabled(false);
  ASSERT_TRUE(kept.Do());
  kept.Rollback();
  EXPECT_EQ(ReadVersion(), u"43,1,8,3");
}

TEST_F(UpdateActiveSetupVersionWorkItemTest, FailureFollowsTheItemsFlag) {
  WriteVersion(u"43,1,7,3");
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  Item strict(kKey, Item::UPDATE);
  EXPECT_FALSE(strict.Do());
  Item lenient(kKey, Item::UPDATE);
  lenient.set_ignore_failure(true);
  EXPECT_TRUE(lenient.Do());
  win32::fault::ClearAll();
  EXPECT_EQ(ReadVersion(), u"43,1,7,3");
}

// A rollback that cannot put the older browser's version back says so: the
// raised version would keep Windows from running the per-user stub of the
// version that stays.
TEST_F(UpdateActiveSetupVersionWorkItemTest, FailedRollbackIsReported) {
  for (const bool fail_rollback : {false, true}) {
    SCOPED_TRACE(fail_rollback ? "failing rollback" : "rollback");
    WriteVersion(u"42,0,0,7");
    Item item(kKey, Item::UPDATE);
    ASSERT_TRUE(item.Do());
    EXPECT_EQ(ReadVersion(), u"43,0,0,0");
    if (fail_rollback) {
      win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
    }
    item.Rollback();
    win32::fault::ClearAll();
    EXPECT_EQ(item.rollback_complete(), !fail_rollback);
    EXPECT_EQ(ReadVersion(), fail_rollback ? u"43,0,0,0" : u"42,0,0,7");
  }
}

}  // namespace
}  // namespace installer
