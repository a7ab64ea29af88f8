/*
 * Runs FilePathWatcher against a real directory created for each test, counting callbacks through
 * a recording callback. The single-thread task environment is pumped until enough callbacks arrive
 * or a deadline passes. Cases cover a modified file, direct versus recursive directory watches, a
 * target below a missing directory, a rename reported once, and silence after the watcher is
 * destroyed.
 */
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_path_watcher.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/single_thread_task_environment.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "win32/kernel32/file_system.h"
#include "win32/test/file_test_util.h"

namespace base {
namespace {

class FilePathWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32::CreateDirectoryW(dir_.value().c_str(), nullptr));
  }

  // Runs the loop until a callback arrives or |timeout| passes; returns
  // the number of callbacks seen so far.
  int WaitForCallbacks(int wanted, TimeDelta timeout = Seconds(5)) {
    // Loops until |wanted| callbacks have arrived or the deadline passes; each pass runs the loop
    // until a posted delayed quit task stops it.
    const TimeTicks deadline = TimeTicks::Now() + timeout;
    while (callbacks_ < wanted && TimeTicks::Now() < deadline) {
      RunLoop run_loop;
      SingleThreadTaskRunner::GetThreadDefault()->PostDelayedTask(
          FROM_HERE, run_loop.QuitClosure(), 10000);
      run_loop.Run();
    }
    return callbacks_;
  }

  // Lets late callbacks arrive, then reports how many there were.
  int Settle() {
    // Asks for a count no test reaches, so it always waits the whole window before reporting.
    WaitForCallbacks(1000, Milliseconds(300));
    return callbacks_;
  }

  FilePathWatcher::Callback Record() {
    return BindRepeating(
        [](FilePathWatcherTest* test, const FilePathWatcher::ChangeInfo&,
           const FilePath& path, bool error) {
          // Records each call's count, path and error flag for the test to check.
          ++test->callbacks_;
          test->last_path_ = path;
          test->last_error_ = error;
        },
        Unretained(this));
  }

  static bool Write(const FilePath& path, const std::string& contents) {
    return win32::test::WriteTestFile(path.value(), contents);
  }

  test::SingleThreadTaskEnvironment environment_;
  const FilePath dir_{u"C:\\watch"};
  int callbacks_ = 0;
  FilePath last_path_;
  bool last_error_ = false;
};

TEST_F(FilePathWatcherTest, ReportsAChangeOfAWatchedFile) {
  const FilePath file = dir_.Append(u"target.txt");
  ASSERT_TRUE(Write(file, "one"));
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(file, false, Record()));
  ASSERT_TRUE(Write(file, "two"));
  EXPECT_GE(WaitForCallbacks(1), 1);
  EXPECT_EQ(last_path_, file);
  EXPECT_FALSE(last_error_);
}

// Creating a file in a watched directory is reported; one two levels down
// only when the watch is recursive.
TEST_F(FilePathWatcherTest, DirectoryWatchesAndRecursion) {
  ASSERT_TRUE(
      win32::CreateDirectoryW(dir_.Append(u"sub").value().c_str(), nullptr));
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    // Each pass starts from zero, and the suffix gives each pass new file names, so its writes are
    // creations.
    callbacks_ = 0;
    FilePathWatcher watcher;
    ASSERT_TRUE(watcher.Watch(dir_, recursive, Record()));
    const std::u16string suffix = recursive ? u"r" : u"n";
    ASSERT_TRUE(Write(dir_.Append(u"sub").Append(u"deep" + suffix), "x"));
    if (recursive) {
      EXPECT_GE(WaitForCallbacks(1), 1);
    } else {
      EXPECT_EQ(Settle(), 0);
    }
    callbacks_ = 0;
    ASSERT_TRUE(Write(dir_.Append(u"direct" + suffix), "x"));
    EXPECT_GE(WaitForCallbacks(1), 1);
    // The callback names the watched target, not the file that changed.
    EXPECT_EQ(last_path_, dir_);
  }
}

// A target under a missing directory: creating the directory is not a
// change of the target, creating the target is.
TEST_F(FilePathWatcherTest, TargetUnderAMissingDirectory) {
  const FilePath parent = dir_.Append(u"later");
  const FilePath target = parent.Append(u"file.txt");
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(target, false, Record()));
  ASSERT_TRUE(win32::CreateDirectoryW(parent.value().c_str(), nullptr));
  // Creating the missing parent is not a change of the target, so no callback comes.
  EXPECT_EQ(Settle(), 0);
  ASSERT_TRUE(Write(target, "x"));
  EXPECT_GE(WaitForCallbacks(1), 1);
  EXPECT_EQ(last_path_, target);
}

TEST_F(FilePathWatcherTest, ARenameOfTheTargetIsReportedOnce) {
  const FilePath file = dir_.Append(u"old.txt");
  ASSERT_TRUE(Write(file, "x"));
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(dir_, false, Record()));
  ASSERT_TRUE(win32::MoveFileExW(file.value().c_str(),
                                 dir_.Append(u"new.txt").value().c_str(), 0));
  // The old-name and new-name records of one rename yield exactly one callback, and none follows.
  EXPECT_EQ(WaitForCallbacks(1), 1);
  EXPECT_EQ(Settle(), 1);
}

TEST_F(FilePathWatcherTest, NoCallbackAfterTheWatcherIsGone) {
  const FilePath file = dir_.Append(u"gone.txt");
  {
    FilePathWatcher watcher;
    ASSERT_TRUE(watcher.Watch(file, false, Record()));
  }
  ASSERT_TRUE(Write(file, "x"));
  // The destructor cancels the watch, so the write inside the watched directory reports nothing.
  EXPECT_EQ(Settle(), 0);
}

}  // namespace
}  // namespace base
