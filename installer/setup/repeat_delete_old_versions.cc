/*
 * Removes the old versions under a target path in up to three tries while a set-up singleton is
 * held, giving way when another set-up asks for it. The first try comes after a first wait, and
 * each retry after a longer wait. Every wait goes through the singleton's WaitForInterrupt, so a
 * request from another set-up ends it at once and ends the run. All waits are divided by one
 * process-wide divisor, which stays 1 unless a test changes it.
 */
#include "installer/setup/repeat_delete_old_versions.h"

#include <atomic>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/delete_old_versions.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/threads.h"

namespace installer {

namespace {

// The updating process, which may hold files of the old versions, is given
// this long to exit before the first attempt.
constexpr base::TimeDelta kFirstWait = base::Seconds(15);
// Between the retries.
constexpr base::TimeDelta kRetryWait = base::Seconds(300);
// Counts retries only, so the first attempt plus these gives at most three attempts.
constexpr int kRetries = 2;

// Shared by every wait in the process and read at each wait; the setter keeps it at 1 or above, so
// the division below never divides by zero.
std::atomic<int> g_wait_divisor{1};

// One attempt, with the thread in background mode for its time when the
// mode can be entered.
bool Attempt(const base::FilePath& target_path) {
  // Background mode is ended only when it was entered, so a failed begin call leaves the thread's
  // priority untouched.
  const bool background = win32::SetThreadPriority(
      win32::GetCurrentThread(), win32::THREAD_MODE_BACKGROUND_BEGIN);
  const bool deleted = DeleteOldVersions(target_path);
  if (background) EndThreadBackgroundMode();
  return deleted;
}

// True when another set-up asked during the wait. For example, with a divisor of 1000 the 15 s
// first wait lasts 15 ms.
bool Interrupted(SetupSingleton& singleton, base::TimeDelta wait) {
  return singleton.WaitForInterrupt(wait / g_wait_divisor.load());
}

}  // namespace

InstallStatus RepeatDeleteOldVersions(const base::FilePath& target_path,
                                      SetupSingleton& singleton) {
  bool deleted = false;
  if (!Interrupted(singleton, kFirstWait)) {
    deleted = Attempt(target_path);
    if (!deleted) {
      VLOG(1) << "Failed to delete all old files from --delete-old-versions "
                 "process. Will retry every five minutes.";
    }
    // When the first attempt fails, up to two rounds of wait then attempt follow; a success ends
    // the loop through its condition.
    for (int retry = 0; !deleted && retry < kRetries; ++retry) {
      if (Interrupted(singleton, kRetryWait)) break;
      deleted = Attempt(target_path);
      // Only a failure of the last retry returns here; an interrupted wait breaks out with deleted
      // still false and reaches the interrupted result below.
      if (!deleted && retry + 1 == kRetries) {
        VLOG(1) << "Exiting --delete-old-versions process after retrying too "
                   "many times to delete all old files.";
        return kDeleteOldVersionsTooManyAttempts;
      }
    }
  }
  if (deleted) {
    VLOG(1) << "Successfully deleted all old files from --delete-old-versions "
               "process.";
    return kDeleteOldVersionsSucceeded;
  }
  // Reached only when a wait was interrupted, either the first wait or a retry wait.
  VLOG(1) << "Exiting --delete-old-versions process because another process "
             "tries to acquire the SetupSingleton.";
  return kDeleteOldVersionsInterrupted;
}

void EndThreadBackgroundMode() {
  win32::SetThreadPriority(win32::GetCurrentThread(),
                           win32::THREAD_MODE_BACKGROUND_END);
}

void SetDeleteOldVersionsWaitDivisorForTesting(int divisor) {
  // Zero or a negative divisor falls back to 1, the real waits.
  g_wait_divisor.store(divisor > 0 ? divisor : 1);
}

}  // namespace installer
