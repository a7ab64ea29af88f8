/*
 * Tests ObjectWatcher and RegistryKeyWatcher on one task environment. RunUntil spins the run loop
 * in short turns until a condition holds or five seconds pass, because both watchers report by
 * posting to this thread. The first test checks a one-shot wait and that a stopped wait stays
 * silent. The second test has a child process write below a watched key.
 */
#include <functional>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/test/launch_test_util.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/single_thread_task_environment.h"
#include "base/time/time.h"
#include "base/win/object_watcher.h"
#include "base/win/registry_key_watcher.h"
#include "gtest/gtest.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/synch.h"

namespace base::win {
namespace {

constexpr char kChild[] = BASE_LAUNCH_CHILD_PATH;

class WatcherTest : public ::testing::Test {
 protected:
  // Runs the loop until |done| says so or five seconds pass.
  void RunUntil(const std::function<bool()>& done) {
    const TimeTicks deadline = TimeTicks::Now() + Seconds(5);
    // Each turn ends by itself through a posted delayed quit, so the condition is re-checked even
    // if no task sets it.
    while (!done() && TimeTicks::Now() < deadline) {
      RunLoop run_loop;
      SingleThreadTaskRunner::GetThreadDefault()->PostDelayedTask(
          FROM_HERE, run_loop.QuitClosure(), 5000);
      run_loop.Run();
    }
  }

  test::SingleThreadTaskEnvironment environment_;
};

// Counts how many times OnObjectSignaled was called and keeps the last handle it was given.
struct Recorder : ObjectWatcher::Delegate {
  void OnObjectSignaled(win32::HANDLE object) override {
    ++calls;
    last = object;
  }
  int calls = 0;
  win32::HANDLE last = nullptr;
};

TEST_F(WatcherTest, ObjectWatcherTellsItsDelegateOnItsSequence) {
  // A manual-reset event, so a signal stays set until reset.
  win32::HANDLE event =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  Recorder recorder;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(event, &recorder));
  EXPECT_TRUE(watcher.IsWatching());
  win32::SetEvent(event);
  RunUntil([&] { return recorder.calls > 0; });
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.last, event);
  // StartWatchingOnce stops watching after its single notification.
  EXPECT_FALSE(watcher.IsWatching());
  // A stopped watch reports nothing, even when the event is set again.
  ASSERT_TRUE(watcher.StartWatchingOnce(event, &recorder));
  EXPECT_TRUE(watcher.StopWatching());
  RunLoop run_loop;
  SingleThreadTaskRunner::GetThreadDefault()->PostDelayedTask(
      FROM_HERE, run_loop.QuitClosure(), 50000);
  run_loop.Run();
  EXPECT_EQ(recorder.calls, 1);
  win32::CloseHandle(event);
}

// A change written by another process under the watched key runs the
// callback once.
TEST_F(WatcherTest, RegistryKeyWatcherSeesAnotherProcessesChange) {
  win32::HKEY key = nullptr;
  // KEY_NOTIFY is the access RegNotifyChangeKeyValue needs on the key.
  ASSERT_EQ(win32::RegCreateKeyExW(
                win32::HKEY_CURRENT_USER, u"Software\\Watched", 0, nullptr, 0,
                win32::KEY_READ | win32::KEY_NOTIFY, nullptr, &key, nullptr),
            0);
  bool changed = false;
  RegistryKeyWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(
      key, BindOnce([](bool* changed) { *changed = true; }, &changed)));
  LaunchOptions options;
  // With wait set, the launch returns after the child exits. The zero-timeout wait below then only
  // collects the exit code.
  options.wait = true;
  Process child =
      LaunchProcess(base::test::LaunchChildCommand(
                        kChild, "reg-set Software\\Watched\\Below v"),
                    options);
  ASSERT_TRUE(child.IsValid());
  int exit_code = -1;
  ASSERT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  ASSERT_EQ(exit_code, 0);
  // The callback arrives through the object watcher on this thread, so the loop must run before
  // |changed| can turn true.
  RunUntil([&] { return changed; });
  EXPECT_TRUE(changed);
  win32::RegCloseKey(key);
}

}  // namespace
}  // namespace base::win
