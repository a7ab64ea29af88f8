// The pumps that run a thread's tasks between Windows' own event sources:
// MessagePumpForUI dispatches the thread's window messages and sleeps on
// its event and the message queue together; MessagePumpForIO sleeps on an
// I/O completion port on which IO completions and its own wake-ups arrive.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/win/message_window.h"
#include "base/win/scoped_handle.h"
#include "win32/user32/window_messages.h"

namespace base {

class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin();
  ~MessagePumpWin() override;

  void Run(Delegate* delegate) override;
  void Quit() override;

 protected:
  struct RunState {
    Delegate* delegate;
    bool should_quit = false;
    bool is_nested = false;
  };

  virtual void RunNativeLoop() = 0;

  // A wake-up message or packet is in flight.
  std::atomic<bool> work_scheduled_{false};
  RunState* run_state_ = nullptr;
};

class MessagePumpForUI : public MessagePumpWin {
 public:
  // The pump's wake-up message.
  static constexpr win32::UINT kMsgHaveWork = win32::WM_USER + 1;

  MessagePumpForUI();
  ~MessagePumpForUI() override;

  void ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;
  bool HandleNestedNativeLoop(bool application_tasks_allowed) override;

  // For tests: the pump's window and whether a native timer is set.
  win32::HWND message_hwnd() const { return message_window_.hwnd(); }
  bool has_native_timer_for_testing() const {
    return installed_native_timer_.has_value();
  }
  void set_message_wakeup_mode_for_testing(bool on) {
    in_message_wakeup_mode_.store(on, std::memory_order_relaxed);
  }

 private:
  enum WakeState : int32_t {
    kEventSignaled = 0,
    kInputAvailable = 1,
    kNotWaited = 2,
    kTimedOutOrFailed = 3,
  };

  void RunNativeLoop() override;
  bool HandleWindowMessage(win32::UINT message, win32::WPARAM wparam,
                           win32::LPARAM lparam, win32::LRESULT* result);
  void WaitForWork(NextWorkInfo next_work_info);
  bool ProcessNextWindowsMessage();
  bool ProcessMessage(const win32::MSG& msg);
  bool ProcessPumpReplacementMessage();
  void ScheduleNativeTimer(NextWorkInfo next_work_info);
  void KillNativeTimer();
  // DoWork from a window message, then arrange the next wake-up.
  void DoWorkFromWindowMessage();

  win::MessageWindow message_window_;
  std::optional<TimeTicks> installed_native_timer_;
  WaitableEvent event_;
  std::atomic<bool> in_message_wakeup_mode_{false};
  WakeState wake_state_ = kTimedOutOrFailed;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  MessagePumpForIO();
  ~MessagePumpForIO() override;

  // False when the completion port could not be created: such a pump must
  // not run.
  bool IsValid() const { return port_.IsValid(); }

  void ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  // Completions of |file| go to |handler| (as the completion key).
  bool RegisterIOHandler(win32::HANDLE file, IOHandler* handler);
  // Job notifications of |job| go to |handler|.
  bool RegisterJobObject(win32::HANDLE job, IOHandler* handler);

  // Handles at most one completion within |timeout_ms|; true when a packet
  // was dequeued.
  bool WaitForIOCompletion(win32::DWORD timeout_ms);

  struct IOItem {
    IOHandler* handler;
    void* context;
    uint32_t bytes_transferred;
    uint32_t error;
  };
  // False on timeout or a failure of the port itself.
  bool DequeueCompletion(win32::DWORD timeout_ms, IOItem* item);

 private:
  void RunNativeLoop() override;

  win::ScopedHandle port_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
