/*
 * Runs SelfCleaningTempDir against the test machine. The directory and the parents it created are
 * removed; parents holding other content, or a tree with a file held open, are scheduled for
 * deletion at restart; misuse fails without touching the disk. Scheduled entries are read back
 * from the pending moves, and the process's elevation decides whether scheduling may succeed.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/test/log_capture.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class SelfCleaningTempDirTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Elevated, so the restart-time scheduling that Delete may fall back on is allowed. The
    // busy-file test turns this off to make scheduling fail.
    win32::SetCurrentProcessElevatedForTesting(true);
    ASSERT_TRUE(base::CreateDirectory(work_));
  }

  // Returns the entries scheduled for restart; the tests compare them as an ordered list.
  static std::vector<PendingMove> Pending() {
    std::vector<PendingMove> moves;
    ReadPendingMoves(&moves);
    return moves;
  }

  const FilePath work_{u"C:\\work"};
};

// In case one C:\work exists, so only tmp is made and removed. In case two, a and a\b are missing,
// so Delete removes tmp, b and a while C:\work stays.
TEST_F(SelfCleaningTempDirTest, RemovesOnlyWhatItMade) {
  struct Case {
    const char16_t* parent;
    const char16_t* created_top;  // the highest directory it had to make
  } kCases[] = {
      {u"C:\\work", u"C:\\work\\tmp"},
      {u"C:\\work\\a\\b", u"C:\\work\\a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(FilePath(c.parent).AsUTF8Unsafe());
    SelfCleaningTempDir dir;
    EXPECT_TRUE(dir.path().empty());
    ASSERT_TRUE(dir.Initialize(FilePath(c.parent), u"tmp"));
    EXPECT_EQ(dir.path(), FilePath(c.parent).Append(u"tmp"));
    EXPECT_TRUE(base::DirectoryExists(dir.path()));
    ASSERT_TRUE(base::WriteFile(dir.path().Append(u"f"), "x"));

    EXPECT_TRUE(dir.Delete());
    EXPECT_TRUE(dir.path().empty());
    EXPECT_FALSE(base::PathExists(FilePath(c.created_top)));
    EXPECT_TRUE(base::DirectoryExists(work_));
    // Emptied, it may be used again.
    EXPECT_TRUE(dir.Initialize(FilePath(c.parent), u"again"));
  }
  // Nothing was scheduled: each destructor removed its "again" directory and the parents made for
  // it, so C:\work\a is gone as well.
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(base::PathExists(work_.Append(u"a")));
}

TEST_F(SelfCleaningTempDirTest, SchedulesParentsThatOthersUse) {
  test::LogCapture log;
  {
    SelfCleaningTempDir dir;
    ASSERT_TRUE(dir.Initialize(work_.Append(u"a\\b"), u"tmp"));
    ASSERT_TRUE(base::WriteFile(work_.Append(u"a\\b\\theirs.txt"), "x"));
    // tmp goes at once, but b still holds theirs.txt, so removing it fails as not empty. b and
    // every directory above it up to C:\work\a are then scheduled, child first.
    EXPECT_TRUE(dir.Delete());
  }
  EXPECT_FALSE(base::PathExists(work_.Append(u"a\\b\\tmp")));
  EXPECT_TRUE(base::PathExists(work_.Append(u"a\\b\\theirs.txt")));
  EXPECT_EQ(Pending(), (std::vector<PendingMove>{
                           {u"\\??\\C:\\work\\a\\b", u""},
                           {u"\\??\\C:\\work\\a", u""},
                       }));
  // A directory that is not empty is expected, not worth a warning.
  EXPECT_FALSE(log.Contains("Error removing directory"));
}

TEST_F(SelfCleaningTempDirTest, ATreeInUseIsScheduledOrKeptForTheNextTry) {
  test::LogCapture log;
  auto dir = std::make_unique<SelfCleaningTempDir>();
  ASSERT_TRUE(dir->Initialize(work_.Append(u"a"), u"tmp"));
  const FilePath busy = dir->path().Append(u"busy.txt");
  ASSERT_TRUE(base::WriteFile(busy, "x"));
  base::File holder(busy,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(holder.IsValid());

  // Not allowed to schedule: the delete fails and both paths stay.
  win32::SetCurrentProcessElevatedForTesting(false);
  // The open handle makes the recursive delete fail, and without elevation the scheduling fallback
  // fails too. Delete therefore returns false and keeps its paths.
  EXPECT_FALSE(dir->Delete());
  EXPECT_EQ(dir->path(), work_.Append(u"a\\tmp"));
  EXPECT_TRUE(log.Contains("Failed to delete temporary directory "));
  dir.reset();  // tries once more
  EXPECT_TRUE(
      log.Contains("Failed to clean temp dir in dtor C:\\work\\a\\tmp"));

  dir = std::make_unique<SelfCleaningTempDir>();
  ASSERT_TRUE(dir->Initialize(work_.Append(u"b"), u"tmp"));
  const FilePath busy2 = dir->path().Append(u"busy.txt");
  ASSERT_TRUE(base::WriteFile(busy2, "x"));
  base::File holder2(busy2,
                     base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  win32::SetCurrentProcessElevatedForTesting(true);
  // Now elevated, the held tree is scheduled (the file, then tmp). Because scheduling has already
  // begun, b is scheduled without any attempt to remove it.
  EXPECT_TRUE(dir->Delete());
  EXPECT_TRUE(dir->path().empty());
  EXPECT_EQ(Pending(), (std::vector<PendingMove>{
                           {u"\\??\\C:\\work\\b\\tmp\\busy.txt", u""},
                           {u"\\??\\C:\\work\\b\\tmp", u""},
                           {u"\\??\\C:\\work\\b", u""},
                       }));
}

TEST_F(SelfCleaningTempDirTest, MisuseFailsAndChangesNothing) {
  test::LogCapture log;
  {
    SelfCleaningTempDir fresh;  // its destructor does nothing
  }
  EXPECT_TRUE(log.lines().empty());

  SelfCleaningTempDir dir;
  // Fails with a log line and changes nothing.
  EXPECT_FALSE(dir.Delete());
  EXPECT_TRUE(log.Contains(
      "Attempting to Delete an uninitialized SelfCleaningTempDir."));

  ASSERT_TRUE(dir.Initialize(work_, u"one"));
  // Rejected before anything is created, so work\x never appears and the first path is kept.
  EXPECT_FALSE(dir.Initialize(work_.Append(u"x"), u"two"));
  EXPECT_TRUE(
      log.Contains("Attempting to re-initialize a SelfSelfCleaningTempDir."));
  EXPECT_EQ(dir.path(), work_.Append(u"one"));
  EXPECT_FALSE(base::PathExists(work_.Append(u"x")));

  // A file where a parent should be.
  ASSERT_TRUE(base::WriteFile(work_.Append(u"file"), "x"));
  SelfCleaningTempDir blocked;
  // The search for missing parents stops at the existing file C:\work\file and warns. Creating the
  // tree under a file then fails, so the object stays uninitialised.
  EXPECT_FALSE(blocked.Initialize(work_.Append(u"file\\sub"), u"tmp"));
  EXPECT_TRUE(blocked.path().empty());
  EXPECT_TRUE(log.Contains("A non-directory is at the base of the path leading "
                           "to a desired temp directory location: "
                           "C:\\work\\file"));
}

}  // namespace
}  // namespace installer
