/*
 * Tests the Windows pumps. The UI pump runs on real threads to check that window messages and a
 * self-reposting task both make progress, and that delayed tasks do not run early. It is also
 * driven directly to check the native timer and the single wake-up message in wake-up mode. The IO
 * pump is checked for completion delivery and an empty dequeue. RunOn blocks the test thread until
 * a task on the pump thread finishes, so state that task sets can be read afterwards.
 */
#include <atomic>
#include <memory>
#include <string>

#include "base/at_exit.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_sequence_manager.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/win/message_window.h"
#include "gtest/gtest.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/test/file_test_util.h"

namespace base {
namespace {

// Runs |task| on |thread| and waits for it.
void RunOn(Thread& thread, OnceClosure task) {
  // The event lives on this stack, and done.Wait() returns only after the task's last use of it.
  WaitableEvent done;
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce(
                                     [](OnceClosure task, WaitableEvent* done) {
                                       std::move(task).Run();
                                       done->Signal();
                                     },
                                     std::move(task), &done));
  done.Wait();
}

class MessagePumpForUITest : public ::testing::Test {
 protected:
  AtExitManager at_exit_;
};

// A task that keeps re-posting itself must not starve window messages, and
// window messages must not starve tasks.
TEST_F(MessagePumpForUITest, WindowMessagesAndTasksShareTheThread) {
  Thread thread("ui");
  ASSERT_TRUE(thread.StartWithOptions(Thread::Options(MessagePumpType::kUI)));
  // The window is created and destroyed on the pump thread, because Windows delivers a window's
  // messages to the thread that created it.
  std::unique_ptr<win::MessageWindow> window;
  std::atomic<int> messages{0};
  std::atomic<bool> stop{false};
  std::atomic<int> chain_runs{0};
  RunOn(thread,
        BindOnce(
            [](std::unique_ptr<win::MessageWindow>* window,
               std::atomic<int>* messages) {
              *window = std::make_unique<win::MessageWindow>();
              ASSERT_TRUE((*window)->Create(BindRepeating(
                  [](std::atomic<int>* messages, win32::UINT message,
                     win32::WPARAM, win32::LPARAM, win32::LRESULT* result) {
                    // Counts only the test's own message; any other message is left unhandled.
                    if (message != win32::WM_USER + 5) return false;
                    ++*messages;
                    *result = 0;
                    return true;
                  },
                  messages)));
            },
            &window, &messages));

  struct Chain {
    // Re-posts itself until stop is set, so the task queue is never empty; the UI pump must still
    // dispatch the queued messages between these runs.
    static void Step(std::atomic<bool>* stop, std::atomic<int>* runs) {
      ++*runs;
      if (stop->load()) return;
      SingleThreadTaskRunner::GetThreadDefault()->PostTask(
          FROM_HERE, BindOnce(&Chain::Step, stop, runs));
    }
  };
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce(&Chain::Step, &stop, &chain_runs));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(win32::PostMessageW(window->hwnd(), win32::WM_USER + 5, 0, 0));
  }
  // The chain keeps running while the messages are dispatched; wait for
  // both, as a loaded machine may run either side slowly.
  for (int i = 0; i < 2000 && (messages.load() < 20 || chain_runs.load() <= 20);
       ++i) {
    PlatformThread::Sleep(Milliseconds(1));
  }
  stop = true;
  EXPECT_EQ(messages.load(), 20);
  // More than 20 runs shows that tasks kept running while the messages were being dispatched.
  EXPECT_GT(chain_runs.load(), 20);
  // The window is destroyed on its own thread before that thread stops.
  RunOn(thread, BindOnce(
                    [](std::unique_ptr<win::MessageWindow>* window) {
                      window->reset();
                    },
                    &window));
  thread.Stop();
}

TEST_F(MessagePumpForUITest, DelayedTasksRunOnTime) {
  Thread thread("ui");
  ASSERT_TRUE(thread.StartWithOptions(Thread::Options(MessagePumpType::kUI)));
  WaitableEvent ran;
  const TimeTicks posted = TimeTicks::Now();
  TimeTicks run_at;
  thread.task_runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](TimeTicks* run_at, WaitableEvent* ran) {
            *run_at = TimeTicks::Now();
            ran->Signal();
          },
          &run_at, &ran),
      25000);
  ran.Wait();
  // Checks that the task ran no earlier than its delay after posting.
  EXPECT_GE((run_at - posted).InMicroseconds(), 25000);
  thread.Stop();
}

// In message wake-up mode a short delay arms a native timer of at least
// 10 ms; the timer's message then runs the due work.
TEST_F(MessagePumpForUITest, ShortDelayInWakeUpModeSetsATenMillisecondTimer) {
  // The pump is driven on the test thread without Run, so its window and timer belong to this
  // thread's queue.
  MessagePumpForUI pump;
  pump.set_message_wakeup_mode_for_testing(true);
  MessagePump::NextWorkInfo info;
  // 3 ms is below kShortestNativeTimerMs, so ScheduleNativeTimer raises it to 10 ms.
  info.delayed_run_time = TimeTicks::Now() + Milliseconds(3);
  const TimeTicks start = TimeTicks::Now();
  pump.ScheduleDelayedWork(info);
  // If the thread was descheduled past the due time, WaitTimeMs gives 0 and a wake-up message is
  // posted instead of a timer.
  if (TimeTicks::Now() >= info.delayed_run_time) {
    GTEST_SKIP() << "descheduled past the delay: the work was due already";
  }
  EXPECT_TRUE(pump.has_native_timer_for_testing());
  // The timer message reaches the pump through the thread's dispatch.
  win32::MSG msg;
  ASSERT_EQ(win32::GetMessageW(&msg, nullptr, 0, 0), win32::TRUE);
  EXPECT_EQ(msg.message, win32::WM_TIMER);
  // At least 10 ms since start shows the raised minimum was used, not the 3 ms delay.
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(10));
}

// In message wake-up mode only one wake-up message is ever in flight.
TEST_F(MessagePumpForUITest, OneWakeUpMessageAtATime) {
  MessagePumpForUI pump;
  pump.set_message_wakeup_mode_for_testing(true);
  // The second call finds work_scheduled_ already set and posts nothing, because no message was
  // handled in between.
  pump.ScheduleWork();
  pump.ScheduleWork();
  int wake_ups = 0;
  win32::MSG msg;
  // Drains the queue without dispatching and counts the pump's wake-ups.
  while (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
    wake_ups += msg.message == MessagePumpForUI::kMsgHaveWork;
  }
  EXPECT_EQ(wake_ups, 1);
}

class IOHandlerRecorder : public IOHandler {
 public:
  // Called on the IO thread; done lets the test thread wait for the first completion.
  void OnIOCompleted(void* context, uint32_t bytes, uint32_t error) override {
    ++calls;
    last_context = context;
    last_bytes = bytes;
    last_error = error;
    done.Signal();
  }
  std::atomic<int> calls{0};
  void* last_context = nullptr;
  uint32_t last_bytes = 0;
  uint32_t last_error = 0;
  WaitableEvent done;
};

// The IO pump hands completions to their handler, and its own wake-ups to
// no one.
TEST(MessagePumpForIOTest, DeliversCompletionsToTheirHandler) {
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\io.bin", "hello world"));
  Thread thread("io");
  ASSERT_TRUE(thread.StartWithOptions(Thread::Options(MessagePumpType::kIO)));
  IOHandlerRecorder handler;
  win32::HANDLE file = nullptr;
  char buffer[5] = {};
  win32::OVERLAPPED overlapped{};
  RunOn(thread,
        BindOnce(
            [](IOHandlerRecorder* handler, win32::HANDLE* file, char* buffer,
               win32::OVERLAPPED* overlapped) {
              *file = win32::CreateFileW(u"C:\\io.bin", win32::GENERIC_READ, 7,
                                         nullptr, win32::OPEN_EXISTING,
                                         win32::FILE_FLAG_OVERLAPPED, nullptr);
              ASSERT_NE(*file, win32::INVALID_HANDLE_VALUE);
              ASSERT_TRUE(
                  CurrentSequenceManager::RegisterIOHandler(*file, handler));
              // Overlapped read of 5 bytes; the completion reaches the handler through the pump's
              // port with &overlapped as its context.
              win32::ReadFile(*file, buffer, 5, nullptr, overlapped);
            },
            &handler, &file, buffer, &overlapped));
  handler.done.Wait();
  // Wake-ups (each post schedules one) never reach the handler.
  for (int i = 0; i < 10; ++i) RunOn(thread, BindOnce([] {}));
  thread.Stop();
  // Exactly one call: the wake-up packets from the ten posts were filtered out by the pump.
  EXPECT_EQ(handler.calls.load(), 1);
  EXPECT_EQ(handler.last_context, &overlapped);
  EXPECT_EQ(handler.last_bytes, 5u);
  EXPECT_EQ(handler.last_error, 0u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  win32::CloseHandle(file);
  // Registering the closed handle is expected to fail.
  EXPECT_FALSE(CurrentSequenceManager::RegisterIOHandler(file, &handler));
}

TEST(MessagePumpForIOTest, DequeueTimesOutWithoutAPacket) {
  MessagePumpForIO pump;
  ASSERT_TRUE(pump.IsValid());
  MessagePumpForIO::IOItem item;
  // With a zero timeout and an empty port, the dequeue finds no packet and returns false.
  EXPECT_FALSE(pump.DequeueCompletion(0, &item));
}

}  // namespace
}  // namespace base
