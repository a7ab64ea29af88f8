#include "win32/kernel32/pipe_write.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace win32 {
namespace {

volatile sig_atomic_t g_pipe_signals = 0;

void CountPipeSignal(int) { g_pipe_signals = g_pipe_signals + 1; }

// Where SIGPIPE stands when the writer is called.
enum class Before {
  kLetIn,          // not blocked, none pending
  kHeldBack,       // blocked by the caller, none pending
  kForTheThread,   // blocked, one pending for the calling thread
  kForTheProcess,  // blocked, one pending for the whole process
  kForBoth,        // blocked, one pending for each
};

// What a child saw around one write into a pipe whose reader had gone.
struct Outcome {
  int error = -1;
  bool blocked_after = false;
  bool pending_after = false;
  // The SIGPIPEs the child took once it let them in, after the call.
  int delivered = -1;
};

bool PipeSignalIn(int how) {
  sigset_t set;
  sigemptyset(&set);
  if (how == 0) {
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
  } else {
    sigpending(&set);
  }
  return sigismember(&set, SIGPIPE) == 1;
}

// Runs in a forked child, which has this one thread only: a SIGPIPE sent
// to the process stays pending while it is blocked here. Makes only calls
// that are safe after a fork.
void WriteInChild(Before before, const std::string& bytes, int report) {
  Outcome outcome;
  // The signal's own action, which ends the process, is in force for the
  // write: a SIGPIPE that got through would end this child.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(before == Before::kLetIn ? SIG_UNBLOCK : SIG_BLOCK,
                  &pipe_signal, nullptr);
  if (before == Before::kForTheThread || before == Before::kForBoth) {
    pthread_kill(pthread_self(), SIGPIPE);
  }
  if (before == Before::kForTheProcess || before == Before::kForBoth) {
    kill(getpid(), SIGPIPE);
  }
  int fds[2];
  if (pipe(fds) != 0) _exit(2);
  close(fds[0]);
  outcome.error = WriteWithoutPipeSignal(fds[1], bytes);
  outcome.blocked_after = PipeSignalIn(0);
  outcome.pending_after = PipeSignalIn(1);
  // Now count what is left: each pending SIGPIPE is taken once.
  action.sa_handler = &CountPipeSignal;
  sigaction(SIGPIPE, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  outcome.delivered = g_pipe_signals;
  if (write(report, &outcome, sizeof(outcome)) !=
      static_cast<ssize_t>(sizeof(outcome))) {
    _exit(3);
  }
  _exit(0);
}

// The writer fails with EPIPE on a pipe whose reader has gone, and the
// caller lives on with its signals as they were: its mask restored, the
// write's own SIGPIPE taken off, and a SIGPIPE that was pending before the
// call (for the thread, for the process, or both) still there, once each.
// Each case runs in a child of its own, so that a SIGPIPE that gets through
// ends that child, which the test reports, and not the test binary.
TEST(PipeWriteTest,
     AReaderThatHasGoneFailsTheWriteAndLeavesTheSignalsAsTheyWere) {
  const struct {
    const char* what;
    Before before;
    bool blocked_after;
    int delivered;
  } kCases[] = {
      {"nothing pending, SIGPIPE let in", Before::kLetIn, false, 0},
      {"nothing pending, SIGPIPE held back", Before::kHeldBack, true, 0},
      {"one pending for the thread", Before::kForTheThread, true, 1},
      {"one pending for the process", Before::kForTheProcess, true, 1},
      {"one pending for each", Before::kForBoth, true, 2},
  };
  // Made before the fork: the child does not allocate.
  const std::string bytes(64, 'r');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      WriteInChild(c.before, bytes, report[1]);
    }
    close(report[1]);
    Outcome outcome;
    const ssize_t got = read(report[0], &outcome, sizeof(outcome));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ASSERT_EQ(signal, 0) << "the child was ended by a signal";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(outcome)));
    EXPECT_EQ(outcome.error, EPIPE);
    EXPECT_EQ(outcome.blocked_after, c.blocked_after);
    EXPECT_EQ(outcome.pending_after, c.delivered > 0);
    EXPECT_EQ(outcome.delivered, c.delivered);
  }
}

}  // namespace
}  // namespace win32
