#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "installer/setup/setup_temp_dir.h"
#include "installer/util/test/log_capture.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class SetupTempDirTest : public win32::test::MachineTest {
 protected:
  const FilePath parent_{
      u"C:\\Users\\User\\AppData\\Local\\Quisk\\QUISK Browser"};
  const FilePath temp_ = parent_.Append(u"Temp");
};

// What stays in the directory after a run, by what the entry is and how the
// run ended: only entries holding a file stay, an earlier run's always
// (unless a browser was installed), this run's only after a failure, and
// unpacked archives never.
TEST_F(SetupTempDirTest, WhatStaysByOutcome) {
  using Outcome = SetupTempDir::Outcome;
  const struct {
    const char* name;
    Outcome outcome;
    std::vector<std::u16string> stays;
  } kCases[] = {
      {"failed", Outcome::kFailed, {u"earlier", u"kept"}},
      {"changes made", Outcome::kChangesMade, {u"earlier"}},
      {"browser installed", Outcome::kBrowserInstalled, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"earlier")));
    ASSERT_TRUE(base::WriteFile(temp_.Append(u"earlier\\lumora.exe"), "old"));
    ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"earlier_empty\\sub")));
    ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"source1_2")));
    ASSERT_TRUE(base::WriteFile(temp_.Append(u"source1_2\\a.dll"), "a"));

    test::LogCapture log;
    std::vector<FilePath> kept;
    {
      SetupTempDir dir;
      ASSERT_TRUE(dir.Initialize(parent_));
      EXPECT_EQ(dir.found().size(), 2u);
      // This run's: its unpacked archive, a backup holding what a rollback
      // could not put back, and an emptied backup.
      ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"source3_4")));
      ASSERT_TRUE(base::WriteFile(temp_.Append(u"source3_4\\b.dll"), "b"));
      dir.AddOwnEntry(temp_.Append(u"source3_4"));
      ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"kept")));
      ASSERT_TRUE(base::WriteFile(temp_.Append(u"kept\\lumora.exe"), "new"));
      ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"emptied")));
      kept = dir.Finish(c.outcome);
    }
    std::vector<std::u16string> stays;
    if (base::PathExists(temp_)) {
      for (const char16_t* name : {u"earlier", u"earlier_empty", u"source1_2",
                                   u"source3_4", u"kept", u"emptied"}) {
        if (base::PathExists(temp_.Append(name))) stays.push_back(name);
      }
    }
    EXPECT_EQ(stays, c.stays);
    const bool kept_this_run = c.outcome == Outcome::kFailed;
    EXPECT_EQ(kept, kept_this_run ? std::vector<FilePath>{temp_.Append(u"kept")}
                                  : std::vector<FilePath>{});
    // Each entry that stays is named, and only those.
    EXPECT_EQ(log.Count("Keeping "), static_cast<int>(c.stays.size()));
    for (const std::u16string& name : c.stays) {
      EXPECT_TRUE(
          log.Contains("Keeping " + temp_.Append(name).AsUTF8Unsafe() + ":"));
    }
    ASSERT_TRUE(base::DeletePathRecursively(parent_));
  }
}

// The warning that the directory holds what an earlier run could not put
// back is given only when an earlier entry holds a file: an emptied backup
// that would not go holds nothing, and the run deletes it.
TEST_F(SetupTempDirTest, WarnsOnlyOfEarlierEntriesHoldingAFile) {
  const struct {
    const char* name;
    bool holds_a_file;
  } kCases[] = {
      {"emptied backup", false},
      {"backup holding a file", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::CreateDirectory(temp_.Append(u"earlier\\sub")));
    if (c.holds_a_file) {
      ASSERT_TRUE(
          base::WriteFile(temp_.Append(u"earlier\\sub\\lumora.exe"), "old"));
    }
    test::LogCapture log;
    {
      SetupTempDir dir;
      ASSERT_TRUE(dir.Initialize(parent_));
      EXPECT_EQ(log.Count("holds what an earlier run could not put back"),
                c.holds_a_file ? 1 : 0);
      dir.Finish(SetupTempDir::Outcome::kFailed);
    }
    EXPECT_EQ(base::PathExists(temp_.Append(u"earlier")), c.holds_a_file);
    ASSERT_TRUE(base::DeletePathRecursively(parent_));
  }
}

// The run's unpack folder is its own and goes whatever the outcome; one an
// earlier run could not delete is no kept entry of that run either: the
// next run takes it for an unpack folder, neither warns of it nor keeps it,
// and deletes it.
TEST_F(SetupTempDirTest, UnpackFolderOfAnEarlierRunGoesWithTheNext) {
  FilePath earlier;
  {
    SetupTempDir dir;
    ASSERT_TRUE(dir.Initialize(parent_));
    earlier = dir.CreateUnpackFolder();
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(earlier.DirName(), temp_);
    ASSERT_TRUE(base::WriteFile(earlier.Append(u"a.dll"), "a"));
    // The run cannot delete it now.
    win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                         earlier.value());
    EXPECT_TRUE(dir.Finish(SetupTempDir::Outcome::kFailed).empty());
    win32::fault::ClearAll();
  }
  ASSERT_TRUE(base::PathExists(earlier.Append(u"a.dll")));

  test::LogCapture log;
  {
    SetupTempDir dir;
    ASSERT_TRUE(dir.Initialize(parent_));
    EXPECT_TRUE(dir.found().empty());
    const FilePath own = dir.CreateUnpackFolder();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own, earlier);
    ASSERT_TRUE(base::WriteFile(own.Append(u"b.dll"), "b"));
    EXPECT_TRUE(dir.Finish(SetupTempDir::Outcome::kFailed).empty());
  }
  EXPECT_EQ(log.Count("Keeping "), 0);
  EXPECT_EQ(log.Count("holds what an earlier run could not put back"), 0);
  EXPECT_FALSE(base::PathExists(temp_));
}

// The parents made for the directory go with it when nothing stays.
TEST_F(SetupTempDirTest, ParentsMadeForItGoWhenNothingStays) {
  {
    SetupTempDir dir;
    ASSERT_TRUE(dir.Initialize(parent_));
    EXPECT_TRUE(base::DirectoryExists(temp_));
  }
  EXPECT_FALSE(base::PathExists(parent_));
  EXPECT_TRUE(base::DirectoryExists(parent_.DirName().DirName()));
}

}  // namespace
}  // namespace installer
