// Replacing a file, through each failure of the platform's replace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/metrics/test/histogram_tester.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using win32::test::ReadTestFile;
using win32::test::WriteTestFile;

// The histogram that ReplaceFileW must record into exactly once per call. Each case names the one
// bucket that has to hold that single sample.
constexpr char kHistogram[] = "Windows.ReplaceFileResult";
// What ReadTestFile is expected to return when target.txt no longer exists after the call.
constexpr char kMissing[] = "<error 2>";

// One failure to inject, handed field by field to win32::fault::Inject. In the cases, occurrence 0
// goes with a call that keeps failing, while 1 and 2 fail only the first two tries of a move that
// then succeeds on its third.
struct Fault {
  const char* call;
  win32::DWORD error;
  std::u16string_view match;
  int occurrence;
};

// The platform's replace fails when it moves the old file to the backup
// name but cannot move the new one into place; the stand-in leaves that
// state when the fault is injected with a backup name.
constexpr Fault kReplaceInUse = {
    "ReplaceFileW", win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, u"", 0};
// Moves of the new file, and of the backup back to the target.
constexpr std::u16string_view kNewFileMove = u"new.txt\n";
// Matches the move of the backup back to the target name. It is failed only in "halfway: nothing
// moves", where the old contents then stay behind under a .tmp name.
constexpr std::u16string_view kBackupMove = u".tmp\n";

// One scenario: how the directory is set up, which calls fail, and what ReplaceFileW must return,
// report and record, plus the files it must leave.
struct Case {
  const char* name;
  std::vector<Fault> faults;
  // Skips writing target.txt so it is absent when ReplaceFileW runs; remove_replacement does the
  // same for new.txt.
  bool remove_target = false;
  bool remove_replacement = false;
  // The target is open without delete sharing.
  bool hold_target = false;

  // The expected return value of ReplaceFileW; outcome is the histogram bucket that must hold its
  // one sample.
  bool result;
  int outcome;
  File::Error error = File::FILE_OK;  // FILE_OK: left as it was
  // The expected contents of target.txt afterwards, or kMissing when it must be gone.
  std::string target;
  // Whether new.txt must still exist afterwards, i.e. the replacement was not moved into place.
  bool replacement_remains = false;
  // The contents of a backup that stays behind, or empty.
  std::string backup;
};

// TearDown clears injected faults, so a case that stops at an ASSERT leaves none behind for later
// tests.
class ReplaceFileTest : public win32::test::MachineTest {
 protected:
  void TearDown() override { win32::fault::ClearAll(); }

  // Lists only the *.tmp files directly in |dir|, without recursing, which is where a backup left
  // by a replace would sit. Next() returns an empty path when the listing is done, and that ends
  // the loop.
  std::vector<FilePath> TemporaryFiles(const FilePath& dir) {
    std::vector<FilePath> files;
    FileEnumerator temporary(dir, false, FileEnumerator::TYPE_FILES, u"*.tmp");
    for (FilePath path = temporary.Next(); !path.empty();
         path = temporary.Next()) {
      files.push_back(path);
    }
    return files;
  }
};

TEST_F(ReplaceFileTest, OutcomesOfEachFailure) {
  const Case cases[] = {
      {.name = "replaced", .result = true, .outcome = 0, .target = "new"},
      {.name = "no target: the plain move",
       .remove_target = true,
       .result = true,
       .outcome = 7,
       .target = "new"},
      {.name = "no replacement",
       .remove_replacement = true,
       .result = false,
       .outcome = 6,
       .error = File::FILE_ERROR_NOT_FOUND,
       .target = "old"},
      {.name = "no target, move refused: the move's error",
       .faults = {{"MoveFileExW", win32::ERROR_ACCESS_DENIED, kNewFileMove, 0}},
       .remove_target = true,
       .result = false,
       .outcome = 6,
       .error = File::FILE_ERROR_ACCESS_DENIED,
       .target = kMissing,
       .replacement_remains = true},
      {.name = "target in use",
       .hold_target = true,
       .result = false,
       .outcome = 8,
       .error = File::FILE_ERROR_IN_USE,
       .target = "old",
       .replacement_remains = true},
      {.name = "replacement cannot move",
       .faults = {{"ReplaceFileW", win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT, u"",
                   0}},
       .result = false,
       .outcome = 2,
       .error = File::FILE_ERROR_IN_USE,
       .target = "old",
       .replacement_remains = true},
      {.name = "replacement cannot move, no target",
       .faults = {{"ReplaceFileW", win32::ERROR_UNABLE_TO_MOVE_REPLACEMENT, u"",
                   0}},
       .remove_target = true,
       .result = true,
       .outcome = 3,
       .target = "new"},
      {.name = "other error",
       .faults = {{"ReplaceFileW", win32::ERROR_ACCESS_DENIED, u"", 0}},
       .result = false,
       .outcome = 8,
       .error = File::FILE_ERROR_ACCESS_DENIED,
       .target = "old",
       .replacement_remains = true},
      {.name = "other error, no target",
       .faults = {{"ReplaceFileW", win32::ERROR_ACCESS_DENIED, u"", 0}},
       .remove_target = true,
       .result = true,
       .outcome = 9,
       .target = "new"},
      {.name = "halfway: the new file follows",
       .faults = {kReplaceInUse},
       .result = true,
       .outcome = 12,
       .target = "new"},
      {.name = "halfway: the new file follows on the third try",
       .faults = {kReplaceInUse,
                  {"MoveFileExW", win32::ERROR_SHARING_VIOLATION, kNewFileMove,
                   1},
                  {"MoveFileExW", win32::ERROR_SHARING_VIOLATION, kNewFileMove,
                   2}},
       .result = true,
       .outcome = 12,
       .target = "new"},
      {.name = "halfway: the old file goes back",
       .faults = {kReplaceInUse,
                  {"MoveFileExW", win32::ERROR_SHARING_VIOLATION, kNewFileMove,
                   0}},
       .result = false,
       .outcome = 5,
       .error = File::FILE_ERROR_IN_USE,
       .target = "old",
       .replacement_remains = true},
      {.name = "halfway: nothing moves",
       .faults = {kReplaceInUse,
                  {"MoveFileExW", win32::ERROR_SHARING_VIOLATION, kNewFileMove,
                   0},
                  {"MoveFileExW", win32::ERROR_SHARING_VIOLATION, kBackupMove,
                   0}},
       .result = false,
       .outcome = 4,
       .error = File::FILE_ERROR_IN_USE,
       .target = kMissing,
       .replacement_remains = true,
       .backup = "old"},
      {.name = "in use without a backup name",
       .faults = {{"CreateFileW", win32::ERROR_ACCESS_DENIED, u".tmp", 0},
                  kReplaceInUse},
       .result = false,
       .outcome = 10,
       .error = File::FILE_ERROR_IN_USE,
       .target = "old",
       .replacement_remains = true},
      {.name = "in use without a backup name, no target",
       .faults = {{"CreateFileW", win32::ERROR_ACCESS_DENIED, u".tmp", 0},
                  kReplaceInUse},
       .remove_target = true,
       .result = true,
       .outcome = 11,
       .target = "new"},
  };

  // Gives each case its own directory, C:\replacea through C:\replaceo for the 15 cases, so a
  // backup left by one case never shows up in the next case's TemporaryFiles.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no faults, so its own setup writes run normally.
    win32::fault::ClearAll();
    const FilePath dir(u"C:\\replace" + std::u16string(1, u'a' + index++));
    ASSERT_TRUE(CreateDirectory(dir));
    const FilePath from = dir.Append(u"new.txt");
    const FilePath to = dir.Append(u"target.txt");
    if (!c.remove_replacement) {
      ASSERT_TRUE(WriteTestFile(from.value(), "new"));
    }
    if (!c.remove_target) {
      ASSERT_TRUE(WriteTestFile(to.value(), "old"));
    }
    // Stays default-constructed unless hold_target is set. When it is, the target is held open for
    // reading while ReplaceFileW runs, which is how "target in use" is produced.
    File held;
    if (c.hold_target) {
      held.Initialize(to, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
      ASSERT_TRUE(held.IsValid());
    }
    // Faults are injected only after the files are written, so setup is never affected by them.
    for (const Fault& fault : c.faults) {
      win32::fault::Inject(fault.call, fault.error, fault.match,
                           fault.occurrence);
    }

    // Created just before the call so it counts only this call's samples. The total count of 1
    // then proves that no other bucket was hit as well.
    HistogramTester histograms;
    File::Error error = File::FILE_OK;
    EXPECT_EQ(ReplaceFileW(from, to, &error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(histograms.GetBucketCount(kHistogram, c.outcome), 1);
    EXPECT_EQ(histograms.GetTotalCount(kHistogram), 1);
    // The handle is released and the faults are cleared before any file is inspected, so reading
    // and enumerating afterwards run unhindered.
    held.Close();
    win32::fault::ClearAll();

    // For example, in "halfway: nothing moves" both moves fail: the target reads as kMissing,
    // new.txt remains, and the single .tmp file holds "old".
    EXPECT_EQ(ReadTestFile(to.value()), c.target);
    EXPECT_EQ(win32::test::TestPathExists(from.value()), c.replacement_remains);
    const std::vector<FilePath> left = TemporaryFiles(dir);
    // A case that expects no backup demands that no .tmp file at all remains; one that expects a
    // backup demands exactly one, holding that content.
    if (c.backup.empty()) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(ReadTestFile(left[0].value()), c.backup);
    }
  }
}

TEST_F(ReplaceFileTest, KeepsTheTargetsAttributesAndTakesANullError) {
  const FilePath from(u"C:\\new.txt");
  const FilePath to(u"C:\\target.txt");
  ASSERT_TRUE(WriteTestFile(from.value(), "new"));
  ASSERT_TRUE(WriteTestFile(to.value(), "old"));
  ASSERT_TRUE(win32::SetFileAttributesW(to.value().c_str(),
                                        win32::FILE_ATTRIBUTE_HIDDEN));
  // A null error pointer is accepted on success.
  EXPECT_TRUE(ReplaceFileW(from, to, nullptr));
  EXPECT_EQ(ReadTestFile(to.value()), "new");
  // The hidden attribute set on the old target is still present after the new contents take its
  // place.
  EXPECT_TRUE(win32::GetFileAttributesW(to.value().c_str()) &
              win32::FILE_ATTRIBUTE_HIDDEN);

  // The caller's last error survives a failure for it to log.
  EXPECT_FALSE(ReplaceFileW(from, to, nullptr));
  // new.txt was consumed by the first replace, so this call fails for want of a replacement and
  // leaves not-found as the last error.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace base
