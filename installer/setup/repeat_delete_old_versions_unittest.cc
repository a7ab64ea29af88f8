#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/repeat_delete_old_versions.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "win32/test/scoped_machine.h"
#include "win32/version/version_resource.h"

namespace installer {
namespace {

using base::FilePath;
using Clock = std::chrono::steady_clock;

// Makes verbose records for the scope.
class ScopedVerboseLog {
 public:
  ScopedVerboseLog() : previous_(logging::GetMinLogLevel()) {
    // A minimum of -1 lets the VLOG(1) records of the deletion reach the log capture.
    logging::SetMinLogLevel(-1);
  }
  ~ScopedVerboseLog() { logging::SetMinLogLevel(previous_); }

 private:
  // Restored by the destructor, so later tests log at the level they started with.
  const int previous_;
};

class RepeatDeleteOldVersionsTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // The installation state is initialized first because the installer state is built from it;
    // the target path then comes from the installer state.
    installation_.Initialize();
    installer_.Initialize(command_line_, preferences_, installation_);
    target_ = installer_.target_path();
    ASSERT_FALSE(target_.empty());
    // The browser of 2.0.0.2 in place; 2.0.0.1 is of no further use.
    Make(u"lumora.exe", u"2.0.0.2");
    // Version folders get plain files only; the exe files also carry a version stamp.
    Make(u"2.0.0.2\\lumora.dll");
    Make(u"old_lumora.exe", u"2.0.0.1");
    Make(u"2.0.0.1\\lumora.dll");
  }

  void TearDown() override {
    // The divisor persists across tests in the process, so each test starts again from the real
    // waits.
    SetDeleteOldVersionsWaitDivisorForTesting(1);
    if (child_ > 0) {
      // A child that holds the installation would otherwise outlive the test; waitpid reaps it
      // after the kill.
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  void Make(const char16_t* relative, const char16_t* version = nullptr) {
    const FilePath path = target_.Append(relative);
    ASSERT_TRUE(base::CreateDirectory(path.DirName()));
    ASSERT_TRUE(base::WriteFile(path, "binary"));
    if (version) {
      win32::VersionStamp stamp;
      stamp.strings = {{u"FileVersion", version}};
      ASSERT_TRUE(win32::StampFileVersion(path.value(), stamp));
    }
  }

  std::unique_ptr<SetupSingleton> Acquire() {
    return SetupSingleton::Acquire(command_line_, preferences_, &installation_,
                                   &installer_);
  }

  // Starts a set-up that asks for the installation and then holds it.
  void StartSecondSetup() {
    std::string program = SETUP_SINGLETON_CHILD_PATH;
    std::string mode = "hold";
    char* argv[] = {program.data(), mode.data(), nullptr};
    // child_ stays 0 when no child is started, which TearDown treats as nothing to kill.
    ASSERT_EQ(0, posix_spawn(&child_, program.c_str(), nullptr, nullptr, argv,
                             environ));
  }

  // The deletion's first look at a feature records a histogram, whose
  // registry is torn down at exit.
  base::AtExitManager exit_manager_;
  ScopedInstallDetails details_{/*system_level=*/false};
  base::CommandLine command_line_{FilePath(u"C:\\setup.exe")};
  InitialPreferences preferences_{"{}"};
  InstallationState installation_;
  InstallerState installer_;
  FilePath target_;
  pid_t child_ = 0;
};

// Another set-up asking during the first wait ends the run at once, before
// anything is deleted, whatever the length of the wait.
TEST_F(RepeatDeleteOldVersionsTest, ASecondSetupEndsTheFirstWait) {
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  ASSERT_TRUE(singleton);
  ScopedVerboseLog verbose;
  test::LogCapture log;
  StartSecondSetup();
  const auto start = Clock::now();
  EXPECT_EQ(RepeatDeleteOldVersions(target_, *singleton), 61);
  // The divisor is still 1, so the first wait would take 15 s; finishing under 14 s shows the
  // child's request ended it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(14));
  EXPECT_TRUE(log.Contains("Exiting --delete-old-versions process because "
                           "another process tries to acquire the "
                           "SetupSingleton."));
  // Both old files remain because the run ended before the first attempt.
  EXPECT_TRUE(base::PathExists(target_.Append(u"2.0.0.1\\lumora.dll")));
  EXPECT_TRUE(base::PathExists(target_.Append(u"old_lumora.exe")));
}

TEST_F(RepeatDeleteOldVersionsTest, NothingInUseIsDeletedAtTheFirstAttempt) {
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  ASSERT_TRUE(singleton);
  // Scales the first wait down to 15 ms; nothing is held open, so one attempt is enough.
  SetDeleteOldVersionsWaitDivisorForTesting(1000);
  ScopedVerboseLog verbose;
  test::LogCapture log;
  EXPECT_EQ(RepeatDeleteOldVersions(target_, *singleton), 62);
  EXPECT_FALSE(base::PathExists(target_.Append(u"2.0.0.1")));
  EXPECT_FALSE(base::PathExists(target_.Append(u"old_lumora.exe")));
  EXPECT_TRUE(base::PathExists(target_.Append(u"2.0.0.2\\lumora.dll")));
  // No retry notice shows that the first attempt succeeded.
  EXPECT_FALSE(log.Contains("Will retry"));
  EXPECT_TRUE(log.Contains("Successfully deleted all old files from "
                           "--delete-old-versions process."));
}

// An old version held open through all three attempts is given up; its
// files stay.
TEST_F(RepeatDeleteOldVersionsTest, AVersionHeldOpenIsGivenUp) {
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  ASSERT_TRUE(singleton);
  // Keeping a file of the old version open makes every attempt find it in use.
  base::File held(target_.Append(u"2.0.0.1\\lumora.dll"),
                  base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(held.IsValid());
  SetDeleteOldVersionsWaitDivisorForTesting(1000);
  ScopedVerboseLog verbose;
  test::LogCapture log;
  const auto start = Clock::now();
  EXPECT_EQ(RepeatDeleteOldVersions(target_, *singleton), 63);
  // 15 s and twice 300 s, scaled: the waits were really made.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
  // One in-use record per attempt: the first attempt and both retries.
  EXPECT_EQ(log.Count("is in use."), 3);
  EXPECT_TRUE(log.Contains("Failed to delete all old files from "
                           "--delete-old-versions process. Will retry every "
                           "five minutes."));
  EXPECT_TRUE(log.Contains("Exiting --delete-old-versions process after "
                           "retrying too many times to delete all old "
                           "files."));
  EXPECT_TRUE(base::PathExists(target_.Append(u"2.0.0.1\\lumora.dll")));
}

// Released between the attempts: a retry finishes the job.
TEST_F(RepeatDeleteOldVersionsTest, AVersionReleasedBeforeARetryIsDeleted) {
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  ASSERT_TRUE(singleton);
  auto held = std::make_unique<base::File>(
      target_.Append(u"2.0.0.1\\lumora.dll"),
      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(held->IsValid());
  // Waits of 0.15 s, 3 s and 3 s: the file goes well inside the first
  // retry wait.
  SetDeleteOldVersionsWaitDivisorForTesting(100);
  std::thread release([&held] {
    // At 1.5 s the first attempt, made at about 0.15 s, has already failed, and the first retry
    // wait runs until about 3.15 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    held.reset();
  });
  ScopedVerboseLog verbose;
  test::LogCapture log;
  const int status = RepeatDeleteOldVersions(target_, *singleton);
  // Joined before the checks; the thread resets the file by reference, so it must end before held
  // leaves scope.
  release.join();
  EXPECT_EQ(status, 62);
  // Only the first attempt saw the file in use; the first retry deleted the version.
  EXPECT_EQ(log.Count("is in use."), 1);
  EXPECT_FALSE(base::PathExists(target_.Append(u"2.0.0.1")));
}

}  // namespace
}  // namespace installer
