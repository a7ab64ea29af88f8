// The create-key, delete-key, delete-value and set-value items.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/win/registry.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_reg_key_work_item.h"
#include "installer/util/delete_reg_value_work_item.h"
#include "installer/util/set_reg_value_work_item.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/test/registry_test_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using test::KeyExists;
using test::ReadRawValue;
using test::WriteRawValue;

const win32::HKEY kRoot = win32::HKEY_CURRENT_USER;
constexpr char16_t kBase[] = u"Software\\QuiskTest";

class RegistryWorkItemsTest : public win32::test::MachineTest {
 protected:
  // Each case starts with A\B holding the REG_SZ value "kept" set to "k" and its terminator; the
  // rollback-failure test calls SetUp again to restore this after it wipes kBase.
  void SetUp() override {
    ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\B"), u"kept", win32::REG_SZ,
                              std::string("k\0\0", 4)));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  static std::u16string Path(const std::u16string& relative) {
    return std::u16string(kBase) + u"\\" + relative;
  }
  // Captures only the kBase tree; tests compare a snapshot taken before Do with one taken after
  // Rollback.
  static std::vector<std::string> Snapshot() {
    return test::TakeSnapshot({{}, {{kRoot, kBase}}});
  }
};

TEST_F(RegistryWorkItemsTest, CreateKeyCreatesOnlyWhatWasMissing) {
  const std::vector<std::string> before = Snapshot();
  // A\B already exists from SetUp, so Do creates only C and D, and a Rollback that removes just
  // those two brings the snapshot back.
  std::unique_ptr<WorkItem> item =
      WorkItem::CreateCreateRegKeyWorkItem(kRoot, Path(u"A\\B\\C\\D"), 0);
  ASSERT_TRUE(item->Do());
  EXPECT_TRUE(KeyExists(kRoot, Path(u"A\\B\\C\\D")));
  item->Rollback();
  EXPECT_EQ(before, Snapshot());

  // A key that received a value meanwhile stays, and so do its ancestors.
  item = WorkItem::CreateCreateRegKeyWorkItem(kRoot, Path(u"A\\B\\C\\D"), 0);
  ASSERT_TRUE(item->Do());
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\B\\C"), u"v", win32::REG_DWORD,
                            std::string(4, '\x01')));
  item->Rollback();
  EXPECT_FALSE(KeyExists(kRoot, Path(u"A\\B\\C\\D")));
  EXPECT_TRUE(KeyExists(kRoot, Path(u"A\\B\\C")));

  // Creating what exists in full does nothing, nor does its rollback.
  const std::vector<std::string> existing = Snapshot();
  item = WorkItem::CreateCreateRegKeyWorkItem(kRoot, Path(u"A/B/C"), 0);
  ASSERT_TRUE(item->Do());
  item->Rollback();
  EXPECT_EQ(existing, Snapshot());
}

TEST_F(RegistryWorkItemsTest, DeletedKeyTreeIsRestored) {
  // Covers an empty REG_NONE default value, binary data holding a zero byte, and a QWORD in a
  // sibling key.
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\B\\x"), u"", win32::REG_NONE, ""));
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\B\\x\\y"), u"bin",
                            win32::REG_BINARY, std::string("\0\1\2", 3)));
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\c"), u"q", win32::REG_QWORD,
                            std::string(8, '\x09')));
  const std::vector<std::string> before = Snapshot();
  std::unique_ptr<WorkItem> item =
      WorkItem::CreateDeleteRegKeyWorkItem(kRoot, Path(u"A"), 0);
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(KeyExists(kRoot, Path(u"A")));
  // Whatever appeared there since goes.
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A\\new"), u"n", win32::REG_SZ,
                            std::string("n\0\0", 4)));
  // Rollback clears A\new and writes back the saved tree, so the snapshot matches even though the
  // key changed after Do.
  item->Rollback();
  EXPECT_EQ(before, Snapshot());
}

TEST_F(RegistryWorkItemsTest, DeleteKeyWithoutRollbackTakesNoBackup) {
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  // With rollback off, Rollback restores nothing: A stays deleted, and deleting the missing key
  // still counts as success.
  list->set_rollback_enabled(false);
  list->AddDeleteRegKeyWorkItem(kRoot, Path(u"A"), 0);
  list->AddDeleteRegKeyWorkItem(kRoot, Path(u"missing"), 0);
  ASSERT_TRUE(list->Do());
  list->Rollback();
  EXPECT_FALSE(KeyExists(kRoot, Path(u"A")));
  EXPECT_FALSE(KeyExists(kRoot, Path(u"missing")));
}

TEST_F(RegistryWorkItemsTest, OverwrittenValueComesBackWithItsTypeAndBytes) {
  const struct {
    const char* name;
    win32::DWORD type;
    std::string data;
  } kOldValues[] = {
      {"binary", win32::REG_BINARY, std::string("\0\xff\x10", 3)},
      {"dword", win32::REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
      // A REG_NONE value has type 0 and still exists.
      {"none with data", win32::REG_NONE, std::string("zz", 2)},
      {"none empty", win32::REG_NONE, std::string()},
      {"empty string", win32::REG_SZ, std::string()},
  };
  for (const auto& old_value : kOldValues) {
    SCOPED_TRACE(old_value.name);
    ASSERT_TRUE(
        WriteRawValue(kRoot, Path(u"A"), u"v", old_value.type, old_value.data));
    // Taken on every pass because each pass rewrites v with a different type.
    const std::vector<std::string> before = Snapshot();
    std::unique_ptr<SetRegValueWorkItem> item =
        WorkItem::CreateSetRegStringValueWorkItem(kRoot, Path(u"A"), 0, u"v",
                                                  u"new", /*overwrite=*/true);
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(SetRegValueWorkItem::kValueOverwritten, item->status());
    // REG_SZ (type 1), then "new" in UTF-16 with a two-byte terminator: 8 data bytes.
    EXPECT_EQ(std::string("1:n\0e\0w\0\0\0", 10),
              ReadRawValue(kRoot, Path(u"A"), u"v"));
    item->Rollback();
    // The empty REG_SZ case needs the old value back with zero bytes, not with a bare terminator,
    // for the snapshots to be equal.
    EXPECT_EQ(before, Snapshot());
  }
}

TEST_F(RegistryWorkItemsTest, SetValueForms) {
  const std::u16string key = Path(u"A");
  ASSERT_TRUE(WriteRawValue(kRoot, key, u"existing", win32::REG_SZ,
                            std::string("o\0l\0d\0\0\0", 8)));
  ASSERT_TRUE(WriteRawValue(kRoot, key, u"number", win32::REG_DWORD,
                            std::string(4, '\x05')));
  std::vector<std::u16string> seen;
  // Records each old value it is shown and returns that value with "+" appended, so the written
  // result reveals what the callback saw.
  const auto append = [](std::vector<std::u16string>* seen,
                         const std::u16string& old_value) {
    seen->push_back(old_value);
    return old_value + u"+";
  };
  // Each expected result is the type number, a colon and the bytes: an empty string is only its
  // terminator, DWORD 0x01020304 is stored low byte first as 04 03 02 01, and a QWORD has type 11
  // and eight bytes.
  const struct {
    const char* name;
    std::unique_ptr<SetRegValueWorkItem> item;
    std::string result;
  } kCases[] = {
      {"string",
       WorkItem::CreateSetRegStringValueWorkItem(kRoot, key, 0, u"s", u"",
                                                 true),
       std::string("1:\0\0", 4)},
      {"dword",
       WorkItem::CreateSetRegDwordValueWorkItem(kRoot, key, 0, u"d", 0x01020304,
                                                true),
       std::string("4:\x04\x03\x02\x01", 6)},
      {"qword",
       WorkItem::CreateSetRegQwordValueWorkItem(kRoot, key, 0, u"q",
                                                0x0102030405060708ull, true),
       std::string("11:\x08\x07\x06\x05\x04\x03\x02\x01", 11)},
      {"kept without overwrite",
       WorkItem::CreateSetRegStringValueWorkItem(kRoot, key, 0, u"existing",
                                                 u"new", false),
       std::string("1:o\0l\0d\0\0\0", 10)},
      {"computed from a string",
       WorkItem::CreateSetRegValueFromCallbackWorkItem(
           kRoot, key, 0, u"existing", base::BindOnce(append, &seen)),
       std::string("1:o\0l\0d\0+\0\0\0", 12)},
      {"computed from a number",
       WorkItem::CreateSetRegValueFromCallbackWorkItem(
           kRoot, key, 0, u"number", base::BindOnce(append, &seen)),
       std::string("1:+\0\0\0", 6)},
      {"computed from nothing",
       WorkItem::CreateSetRegValueFromCallbackWorkItem(
           kRoot, key, 0, u"absent", base::BindOnce(append, &seen)),
       std::string("1:+\0\0\0", 6)},
  };
  // Taken after the items are built but before any Do, so it is the state that the reversed
  // rollback must reach.
  const std::vector<std::string> before = Snapshot();
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    ASSERT_TRUE(test_case.item->Do());
  }
  // Value names in the same order as kCases.
  const char16_t* names[] = {u"s",        u"d",      u"q",     u"existing",
                             u"existing", u"number", u"absent"};
  // The two computed forms on "existing" ran in order; check the last.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // Case 3 left "old" in place, but case 4 then rewrote that value to "old+", so only case 4's
    // result is checked.
    if (i == 3) continue;
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(kCases[i].result, ReadRawValue(kRoot, key, names[i]));
  }
  // The callbacks saw "old" for the string, an empty string for the DWORD, which is not passed on
  // as text, and an empty string for the absent value.
  EXPECT_EQ((std::vector<std::u16string>{u"old", u"", u""}), seen);
  // Undone last to first, so each undo finds the value as its own Do left it, which matters for
  // the two items on "existing".
  for (size_t i = std::size(kCases); i > 0; --i) kCases[i - 1].item->Rollback();
  EXPECT_EQ(before, Snapshot());
}

TEST_F(RegistryWorkItemsTest, SetValueUnderAMissingKeyFails) {
  std::unique_ptr<WorkItem> item = WorkItem::CreateSetRegDwordValueWorkItem(
      kRoot, Path(u"missing"), 0, u"v", 1, true);
  // Do fails when the key is missing, and the key is still absent after Rollback.
  EXPECT_FALSE(item->Do());
  item->Rollback();
  EXPECT_FALSE(KeyExists(kRoot, Path(u"missing")));
}

TEST_F(RegistryWorkItemsTest, WithoutRollbackTheOldValueIsNotSaved) {
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A"), u"v", win32::REG_BINARY, "b"));
  std::unique_ptr<SetRegValueWorkItem> item =
      WorkItem::CreateSetRegDwordValueWorkItem(kRoot, Path(u"A"), 0, u"v", 7,
                                               true);
  item->set_rollback_enabled(false);
  ASSERT_TRUE(item->Do());
  // With rollback off, the old binary value is not saved, so the status reports kValueCreated and
  // Rollback leaves the DWORD 7, low byte first, in place.
  EXPECT_EQ(SetRegValueWorkItem::kValueCreated, item->status());
  item->Rollback();
  EXPECT_EQ(std::string("4:\x07\0\0\0", 6),
            ReadRawValue(kRoot, Path(u"A"), u"v"));
}

TEST_F(RegistryWorkItemsTest, ValueWhoseOldDataCannotBeSavedIsLeftAlone) {
  ASSERT_TRUE(
      WriteRawValue(kRoot, Path(u"A"), u"v", win32::REG_BINARY, "precious"));
  const std::vector<std::string> before = Snapshot();
  // The first query (size and type) works; every read of the data fails.
  win32::fault::Inject("RegQueryValueExW", win32::ERROR_ACCESS_DENIED,
                       u"QuiskTest\\A\\v", 2);
  win32::fault::Inject("RegQueryValueExW", win32::ERROR_ACCESS_DENIED,
                       u"QuiskTest\\A\\v", 3);
  std::unique_ptr<WorkItem> set = WorkItem::CreateSetRegStringValueWorkItem(
      kRoot, Path(u"A"), 0, u"v", u"new", true);
  // Do fails instead of overwriting data it could not save, and Rollback then changes nothing.
  EXPECT_FALSE(set->Do());
  win32::fault::ClearAll();
  set->Rollback();
  EXPECT_EQ(before, Snapshot());

  win32::fault::Inject("RegQueryValueExW", win32::ERROR_ACCESS_DENIED,
                       u"QuiskTest\\A\\v", 2);
  win32::fault::Inject("RegQueryValueExW", win32::ERROR_ACCESS_DENIED,
                       u"QuiskTest\\A\\v", 3);
  std::unique_ptr<WorkItem> remove =
      WorkItem::CreateDeleteRegValueWorkItem(kRoot, Path(u"A"), 0, u"v");
  // Deleting the value meets the same unreadable data and likewise fails without touching it.
  EXPECT_FALSE(remove->Do());
  win32::fault::ClearAll();
  remove->Rollback();
  EXPECT_EQ(before, Snapshot());
}

TEST_F(RegistryWorkItemsTest, DeletedValueIsRestored) {
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A"), u"", win32::REG_NONE, ""));
  ASSERT_TRUE(WriteRawValue(kRoot, Path(u"A"), u"v", win32::REG_EXPAND_SZ,
                            std::string("%\0x\0%\0\0\0", 8)));
  const std::vector<std::string> before = Snapshot();
  // Each deletion is rolled back before the next, covering the unnamed default value and
  // REG_EXPAND_SZ data.
  for (const char16_t* name : {u"", u"v"}) {
    std::unique_ptr<DeleteRegValueWorkItem> item =
        WorkItem::CreateDeleteRegValueWorkItem(kRoot, Path(u"A"), 0, name);
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(DeleteRegValueWorkItem::kValueDeleted, item->status());
    EXPECT_EQ("missing", ReadRawValue(kRoot, Path(u"A"), name));
    item->Rollback();
  }
  EXPECT_EQ(before, Snapshot());

  std::unique_ptr<DeleteRegValueWorkItem> missing =
      WorkItem::CreateDeleteRegValueWorkItem(kRoot, Path(u"no\\key"), 0, u"v");
  // A missing key means a missing value: Do succeeds with kValueNotFound, and Rollback has nothing
  // to write back.
  EXPECT_TRUE(missing->Do());
  EXPECT_EQ(DeleteRegValueWorkItem::kValueNotFound, missing->status());
  missing->Rollback();
  EXPECT_EQ(before, Snapshot());
}

// An undo whose own call fails reports its rollback incomplete only where,
// after the whole rollback, the value or key is not as it was: the data it
// could not write back may be there already, or a later undo (of a key
// deleted above it) may take away what it could not.
TEST_F(RegistryWorkItemsTest, UndoThatFailsIsIncompleteOnlyWhereTheMachineDiffers) {
  const std::u16string a = Path(u"A");
  const std::u16string b = Path(u"A\\B");
  using Items = std::vector<std::unique_ptr<WorkItem>>;
  const struct {
    const char* name;
    std::function<Items()> items;
    // The undo's call that fails: every one of that name and match.
    const char* call;
    const char16_t* match;
    bool complete;
    int occurrence = 0;  // Which matching call fails; 0: every one.
  } kCases[] = {
      {"the old data written back fails where the run wrote the same data",
       [&] {
         Items items;
         // SetUp stored "k", so writing "k" changes nothing, and the failed write-back leaves the
         // value as it was.
         items.push_back(WorkItem::CreateSetRegStringValueWorkItem(
             kRoot, b, 0, u"kept", u"k", true));
         return items;
       },
       "RegSetValueExW", u"A\\B\\kept", true},
      {"the old data written back fails",
       [&] {
         Items items;
         // The failed write-back leaves "other" in place, so the rollback is incomplete.
         items.push_back(WorkItem::CreateSetRegStringValueWorkItem(
             kRoot, b, 0, u"kept", u"other", true));
         return items;
       },
       "RegSetValueExW", u"A\\B\\kept", false},
      {"a created value that cannot be deleted",
       [&] {
         Items items;
         // The created value fresh cannot be deleted, and no other undo removes it.
         items.push_back(WorkItem::CreateSetRegDwordValueWorkItem(
             kRoot, b, 0, u"fresh", 1, true));
         return items;
       },
       "RegDeleteValueW", u"fresh", false},
      {"a created value that the undo of its key's deletion takes away",
       [&] {
         Items items;
         // The undo runs last to first: the deletion of fresh fails, but undoing B's deletion
         // clears B and writes back its saved contents, which do not include fresh.
         items.push_back(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, b, 0));
         items.push_back(WorkItem::CreateCreateRegKeyWorkItem(kRoot, b, 0));
         items.push_back(WorkItem::CreateSetRegDwordValueWorkItem(
             kRoot, b, 0, u"fresh", 1, true));
         return items;
       },
       "RegDeleteValueW", u"fresh", true},
      {"a deleted value that cannot be written back",
       [&] {
         Items items;
         items.push_back(
             WorkItem::CreateDeleteRegValueWorkItem(kRoot, b, 0, u"kept"));
         return items;
       },
       "RegSetValueExW", u"kept", false},
      {"a created key that cannot be deleted",
       [&] {
         Items items;
         // A\C is new under the existing A, and its deletion is the call that fails.
         items.push_back(
             WorkItem::CreateCreateRegKeyWorkItem(kRoot, Path(u"A\\C"), 0));
         return items;
       },
       "RegDeleteKeyExW", u"A\\C", false},
      {"a created key that the undo of a deletion above it takes away",
       [&] {
         Items items;
         items.push_back(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, a, 0));
         // Only the first deletion that matches A\C fails (occurrence 1), the one made by the
         // create-key undo; later matching calls succeed, and A's undo clears A, A\C with it,
         // before writing A back.
         items.push_back(
             WorkItem::CreateCreateRegKeyWorkItem(kRoot, Path(u"A\\C"), 0));
         return items;
       },
       "RegDeleteKeyExW", u"A\\C", true, 1},
      {"a deleted key whose values cannot be written back",
       [&] {
         Items items;
         // Undoing A's deletion writes back B's value kept, and that write fails.
         items.push_back(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, a, 0));
         return items;
       },
       "RegSetValueExW", u"kept", false},
      // The undo first clears what was made there since: what it could not
      // clear stays beside the key written back.
      {"a deleted key where a key made since cannot be cleared",
       [&] {
         Items items;
         items.push_back(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, b, 0));
         items.push_back(WorkItem::CreateCreateRegKeyWorkItem(
             kRoot, Path(u"A\\B\\made"), 0));
         // Its undo is disabled, so only the undo of B's deletion can clear made, and that
         // deletion is the call made to fail.
         items.back()->set_rollback_enabled(false);
         return items;
       },
       "RegDeleteKeyExW", u"A\\B\\made", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = Snapshot();
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    for (std::unique_ptr<WorkItem>& item : c.items())
      list->AddWorkItem(std::move(item));
    // Faults are injected only after Do, so only rollback calls fail.
    ASSERT_TRUE(list->Do());
    win32::fault::Inject(c.call, win32::ERROR_ACCESS_DENIED, c.match,
                         c.occurrence);
    list->Rollback();
    win32::fault::ClearAll();
    // The list's own verdict must agree with whether the snapshot actually came back.
    EXPECT_EQ(c.complete, list->rollback_complete());
    EXPECT_EQ(c.complete, before == Snapshot());
    // Back to the fixture's machine for the next case.
    base::win::RegistryKey(kRoot, u"", win32::KEY_ALL_ACCESS)
        .DeleteKey(kBase, /*recursive=*/true);
    // Puts back kept under A\B, which every case relies on.
    SetUp();
  }
}

}  // namespace
}  // namespace installer
