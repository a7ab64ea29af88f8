/*
 * Tests the names of the set-up lock and how set-up processes hand it over. Cross-process cases
 * spawn the helper at SETUP_SINGLETON_CHILD_PATH in a mode ("hold", "yield" or "acquire") and
 * judge it by its exit status. A holding child shows that it holds the lock by creating its ready
 * file, which StartChild polls for. The time bounds bracket the 5000 ms waits in Acquire: under 4
 * s means no wait ran out, and at least 4900 ms means one did.
 */
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/synch.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

// Passed to posix_spawn so that each child runs with this test's environment.
extern char** environ;

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// Only the common suffix and the case sensitivity are checked; the digits are whatever CityHash64
// gives for these exact UTF-16 bytes.
TEST(SetupSingletonNamesTest, NamesCarryTheHashOfThePathAsStored) {
  const SetupSingletonNames names = GetSetupSingletonNames(
      base::FilePath(u"C:\\Program Files\\Quisk\\QUISK Browser\\Application"));
  EXPECT_EQ(u"Global\\LumoraSetupMutex_7136340722695887724", names.setup_mutex);
  EXPECT_EQ(u"Global\\LumoraSetupExitEvent_7136340722695887724",
            names.exit_event);
  EXPECT_EQ(u"Global\\LumoraSetupExitEventMutex_7136340722695887724",
            names.exit_event_mutex);

  // No case folding: another spelling is another installation's lock.
  EXPECT_EQ(u"Global\\LumoraSetupMutex_8873097153414930076",
            GetSetupSingletonNames(
                base::FilePath(
                    u"c:\\program files\\quisk\\quisk browser\\application"))
                .setup_mutex);
}

// A machine test with an elevated administrator token; SetUp makes the host directory for the
// children's ready files and starts per-user.
class SetupSingletonTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    dir_ = win32::test::MakeHostTempDir("singleton");
    Initialize(/*system_level=*/false);
  }
  // A child still tracked here may still hold the lock, so it is killed and reaped before the next
  // test can contend with it.
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // installer_ is built from installation_, so installation_ must be initialised first.
  void Initialize(bool system_level) {
    preferences_ = std::make_unique<InitialPreferences>(
        system_level ? R"({"distribution":{"system_level":true}})" : "{}");
    installation_.Initialize();
    installer_.Initialize(command_line_, *preferences_, installation_);
  }

  std::unique_ptr<SetupSingleton> Acquire() {
    return SetupSingleton::Acquire(command_line_, *preferences_, &installation_,
                                   &installer_);
  }

  // Starts the child in |mode|; with |wait_until_held|, returns once it
  // holds the singleton.
  pid_t StartChild(const std::string& mode, bool wait_until_held) {
    // The file name uses the number of children still tracked, so two children alive at once never
    // share a ready file.
    const std::string ready =
        dir_ + "/ready" + std::to_string(children_.size());
    std::string program = SETUP_SINGLETON_CHILD_PATH;
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()),
                               const_cast<char*>(ready.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr,
                             argv.data(), environ));
    children_.push_back(pid);
    // Polls every 10 ms for up to 30 s; a timeout is only an EXPECT failure, so the test goes on.
    if (wait_until_held) {
      struct stat info;
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (stat(ready.c_str(), &info) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(0, stat(ready.c_str(), &info)) << "child never held it";
    }
    return pid;
  }

  // Returns the exit code, or -1 when the child died by a signal, and stops tracking the pid so
  // TearDown does not kill a reaped process.
  int WaitChild(pid_t pid) {
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  ScopedInstallDetails details_;
  base::CommandLine command_line_{base::FilePath(u"C:\\setup.exe")};
  std::unique_ptr<InitialPreferences> preferences_;
  InstallationState installation_;
  InstallerState installer_;
  std::string dir_;
  std::vector<pid_t> children_;
};

// The product key is written before Acquire, so a non-null product state after it proves that
// Acquire read the installation again.
TEST_F(SetupSingletonTest, AcquireRereadsTheStatesAndReleasesOnDestruction) {
  ASSERT_EQ(nullptr, installation_.GetProductState(false));
  // What a previous holder would have written while this one waited.
  base::win::RegistryKey(win32::HKEY_CURRENT_USER,
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
      .WriteValue(u"pv", u"1.0.0.0");
  base::CommandLine uninstall = command_line_;
  uninstall.AppendSwitch("uninstall");

  std::unique_ptr<SetupSingleton> singleton = SetupSingleton::Acquire(
      uninstall, *preferences_, &installation_, &installer_);
  ASSERT_TRUE(singleton);
  EXPECT_NE(nullptr, installation_.GetProductState(false));
  // UNINSTALL can only come from the switch in |uninstall|, so installer_ was initialised again
  // from the command line passed to Acquire.
  EXPECT_EQ(InstallerState::UNINSTALL, installer_.operation());
  EXPECT_FALSE(singleton->WaitForInterrupt(base::TimeDelta()));
  singleton.reset();

  // Released: another process takes it at once.
  const auto start = Clock::now();
  // Under 4 s, so the child never needed the 5 s wait.
  EXPECT_EQ(0, WaitChild(StartChild("acquire", false)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// Clear leaves the target path empty, and Acquire returns null at once.
TEST_F(SetupSingletonTest, NoTargetIsNeverLocked) {
  installer_.Clear();
  EXPECT_EQ(nullptr, Acquire());
}

// The acquiring child waits out the whole kSetupMutexWaitMs and is expected to exit with 60.
TEST_F(SetupSingletonTest, SecondSetupGivesUpWhenTheHolderNeverYields) {
  StartChild("hold", true);
  const auto start = Clock::now();
  EXPECT_EQ(60, WaitChild(StartChild("acquire", false)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(10));

  // The unanswered request stays until a set-up succeeds.
  base::win::ScopedHandle event(win32::OpenEventW(
      win32::SYNCHRONIZE, false,
      GetSetupSingletonNames(installer_.target_path()).exit_event.c_str()));
  ASSERT_TRUE(event.IsValid());
  // Acquire did not reset the event on its timeout, so a zero-time wait still finds it signaled.
  EXPECT_EQ(win32::WAIT_OBJECT_0, win32::WaitForSingleObject(event.Get(), 0));
}

// The yielding child lets go once signaled, so Acquire succeeds well within its 5 s wait.
TEST_F(SetupSingletonTest, HolderYieldsWhenAsked) {
  const pid_t holder = StartChild("yield", true);
  const auto start = Clock::now();
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  ASSERT_TRUE(singleton);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(0, WaitChild(holder));
  // The request was answered: the new holder is not asked to stop.
  EXPECT_FALSE(singleton->WaitForInterrupt(base::Milliseconds(50)));

  // And this holder is asked in turn by the next set-up.
  const pid_t next = StartChild("acquire", false);
  // The new child signals the event; only the reset below frees the mutex, which lets it finish
  // with status 0.
  EXPECT_TRUE(singleton->WaitForInterrupt(base::Seconds(4)));
  singleton.reset();
  EXPECT_EQ(0, WaitChild(next));
}

// The kill comes 500 ms into the 5 s wait, and WaitTookMutex counts WAIT_ABANDONED_0 as taking the
// mutex.
TEST_F(SetupSingletonTest, KilledHolderLeavesAnAbandonedMutexToTake) {
  const pid_t holder = StartChild("hold", true);
  // The holder dies while this set-up waits for it, so the mutex outlives
  // it (this process has it open) and is abandoned, not destroyed.
  std::thread killer([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(holder, SIGKILL);
  });
  const auto start = Clock::now();
  std::unique_ptr<SetupSingleton> singleton = Acquire();
  killer.join();
  WaitChild(holder);
  EXPECT_TRUE(singleton);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// A system-level install has another target path, so its hash and its three names differ from
// those of the per-user holder.
TEST_F(SetupSingletonTest, OtherLevelsDoNotContend) {
  StartChild("hold", true);
  Initialize(/*system_level=*/true);
  const auto start = Clock::now();
  EXPECT_TRUE(Acquire());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace installer
