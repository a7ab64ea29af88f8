#include "base/process/kill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <string>

#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/process/test/launch_test_util.h"
#include "base/time/time.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

constexpr char kChild[] = BASE_LAUNCH_CHILD_PATH;
constexpr char16_t kChildName[] = u"win32_process_child";
constexpr int kSleepMs = 20000;

// Accepts only the listed process ids.
class PidFilter : public ProcessFilter {
 public:
  explicit PidFilter(std::set<ProcessId> pids) : pids_(std::move(pids)) {}
  bool Includes(const ProcessEntry& entry) const override {
    return pids_.count(entry.th32ProcessID) != 0;
  }

 private:
  std::set<ProcessId> pids_;
};

class KillTest : public win32::test::MachineTest {
 protected:
  ~KillTest() override {
    for (Process& process : children_) {
      if (process.IsValid()) process.Terminate(1, /*wait=*/true);
    }
  }

  // Starts |host_program| with |arguments|; the fixture ends it at the end.
  Process& Start(const std::string& host_program,
                 const std::string& arguments) {
    children_.push_back(LaunchProcess(
        test::LaunchChildCommand(host_program, arguments), LaunchOptions()));
    EXPECT_TRUE(children_.back().IsValid());
    return children_.back();
  }
  Process& StartSleeper() {
    return Start(kChild, "sleep " + std::to_string(kSleepMs));
  }

  // The test child copied under another name, on the machine's drive.
  std::string OtherProgram() {
    const std::string path = machine_root() + "/drive_c/other_child";
    std::filesystem::copy_file(kChild, path);
    return path;
  }

  static std::set<ProcessId> Walk(ProcessIterator& iter) {
    std::set<ProcessId> pids;
    while (const ProcessEntry* entry = iter.NextProcessEntry()) {
      pids.insert(entry->th32ProcessID);
    }
    return pids;
  }

  static bool IsRunning(const Process& process) {
    return !process.WaitForExitWithTimeout(TimeDelta(), nullptr);
  }

  static int ExitCode(const Process& process) {
    int code = -1;
    EXPECT_TRUE(process.WaitForExitWithTimeout(Seconds(10), &code));
    return code;
  }

  // A deque: references that Start() gave out stay valid.
  std::deque<Process> children_;
};

TEST_F(KillTest, IteratorsSelectByNameAndFilter) {
  const ProcessId first = StartSleeper().Pid();
  const ProcessId second = StartSleeper().Pid();
  const ProcessId other = Start(OtherProgram(), "sleep 20000").Pid();
  const ProcessId self = Process::Current().Pid();

  ProcessIterator all(nullptr);
  const std::set<ProcessId> everything = Walk(all);
  for (ProcessId pid : {first, second, other, self}) {
    EXPECT_TRUE(everything.count(pid)) << pid;
  }

  // The wanted name in capitals still matches the image's name.
  NamedProcessIterator named(u"WIN32_PROCESS_CHILD", nullptr);
  EXPECT_EQ(Walk(named), (std::set<ProcessId>{first, second}));

  // The name decides first, then the filter.
  PidFilter filter({second, other});
  NamedProcessIterator filtered(kChildName, &filter);
  EXPECT_EQ(Walk(filtered), std::set<ProcessId>{second});

  NamedProcessIterator nothing(u"absent.exe", nullptr);
  EXPECT_EQ(nothing.NextProcessEntry(), nullptr);
  // An exhausted walk stays exhausted.
  EXPECT_EQ(nothing.NextProcessEntry(), nullptr);
}

TEST_F(KillTest, KillProcessesEndsOnlyTheMatchingOnes) {
  Process& doomed1 = StartSleeper();
  Process& doomed2 = StartSleeper();
  Process& spared = StartSleeper();
  Process& other = Start(OtherProgram(), "sleep 20000");

  PidFilter filter({doomed1.Pid(), doomed2.Pid(), other.Pid()});
  EXPECT_TRUE(KillProcesses(kChildName, 7, &filter));
  EXPECT_EQ(ExitCode(doomed1), 7);
  EXPECT_EQ(ExitCode(doomed2), 7);
  EXPECT_TRUE(IsRunning(spared));
  EXPECT_TRUE(IsRunning(other));

  // Nothing left to end is a success.
  PidFilter none({});
  EXPECT_TRUE(KillProcesses(kChildName, 7, &none));
}

TEST_F(KillTest, WaitForProcessesToExit) {
  // Nothing to wait for.
  EXPECT_TRUE(WaitForProcessesToExit(kChildName, Seconds(5), nullptr));

  // Running processes make the wait time out.
  Process& first = StartSleeper();
  Process& second = StartSleeper();
  const TimeTicks start = TimeTicks::Now();
  EXPECT_FALSE(WaitForProcessesToExit(kChildName, Milliseconds(300), nullptr));
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(250));
  EXPECT_FALSE(WaitForProcessesToExit(kChildName, TimeDelta(), nullptr));
  EXPECT_TRUE(IsRunning(first));
  EXPECT_TRUE(IsRunning(second));

  // A filter that leaves them out has nothing to wait for.
  PidFilter none({});
  EXPECT_TRUE(WaitForProcessesToExit(kChildName, Seconds(5), &none));

  // Processes that end within the limit, and without a limit.
  first.Terminate(0, /*wait=*/true);
  second.Terminate(0, /*wait=*/true);
  Start(kChild, "sleep 200");
  Start(kChild, "sleep 300");
  EXPECT_TRUE(WaitForProcessesToExit(kChildName, Seconds(20), nullptr));
  Start(kChild, "sleep 200");
  EXPECT_TRUE(WaitForProcessesToExit(kChildName, TimeDelta::Max(), nullptr));
}

TEST_F(KillTest, CleanupProcessesWithoutWaitKillsTheRunningOnes) {
  Process& quick = Start(kChild, "exit 0");
  ASSERT_EQ(ExitCode(quick), 0);
  Process& first = StartSleeper();
  Process& second = StartSleeper();
  EXPECT_TRUE(CleanupProcesses(kChildName, TimeDelta(), 2, nullptr));
  EXPECT_EQ(ExitCode(first), 2);
  EXPECT_EQ(ExitCode(second), 2);

  // Processes that end in time are left to end by themselves.
  Process& finishing = Start(kChild, "sleep 200 5");
  EXPECT_TRUE(CleanupProcesses(kChildName, Seconds(20), 2, nullptr));
  EXPECT_EQ(ExitCode(finishing), 5);
}

// Ends each process it is asked about before the walk can open it, and lets
// go of it so that its id names nothing any more.
class EndingFilter : public ProcessFilter {
 public:
  explicit EndingFilter(std::deque<Process>* processes)
      : processes_(processes) {}
  bool Includes(const ProcessEntry& entry) const override {
    for (Process& process : *processes_) {
      if (process.IsValid() && process.Pid() == entry.th32ProcessID) {
        process.Terminate(0, /*wait=*/true);
        process.Close();
        return true;
      }
    }
    return false;
  }

 private:
  std::deque<Process>* processes_;
};

TEST_F(KillTest, AProcessGoneBeforeItIsOpenedIsAFailure) {
  StartSleeper();
  EndingFilter ending(&children_);
  EXPECT_FALSE(WaitForProcessesToExit(kChildName, Seconds(5), &ending));
  StartSleeper();
  EXPECT_FALSE(KillProcesses(kChildName, 1, &ending));
}

TEST_F(KillTest, AReusedIdIsNotTheListedProcess) {
  Process& child = StartSleeper();
  PidFilter filter({child.Pid()});
  NamedProcessIterator iter(kChildName, &filter);
  const ProcessEntry* entry = iter.NextProcessEntry();
  ASSERT_NE(entry, nullptr);
  const Process opened = Process::Open(entry->th32ProcessID);
  ASSERT_TRUE(opened.IsValid());

  EXPECT_TRUE(internal::IsProcessOfEntry(opened, *entry, Time::Now()));
  // Created after the snapshot: the listed process's id was given again.
  EXPECT_FALSE(
      internal::IsProcessOfEntry(opened, *entry, Time::Now() - Hours(1)));
  // Another executable behind the same id.
  ProcessEntry renamed = *entry;
  std::copy_n(u"other.exe", 10, renamed.szExeFile);
  EXPECT_FALSE(internal::IsProcessOfEntry(opened, renamed, Time::Now()));
}

}  // namespace
}  // namespace base
