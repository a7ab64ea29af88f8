/*
 * Implements the Windows pumps. MessagePumpWin::Run pushes a RunState for each nested run, so
 * every run has its own quit flag, and then hands control to the subclass's RunNativeLoop. The UI
 * pump interleaves dispatching one window message with DoWork and sleeps on its event and the
 * message queue together. When a native nested loop allows tasks, the UI pump switches to message
 * wake-up mode: wake-ups travel as a posted kMsgHaveWork and delayed work as a window timer, both
 * handled in HandleWindowMessage. The IO pump polls and blocks on one completion port and
 * recognises its own wake-up packets because both their key and their overlapped are the pump's
 * address.
 */
#include "base/message_loop/message_pump_win.h"

#include <limits>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/kernel32/io_completion.h"
#include "win32/kernel32/jobs.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace base {

namespace {

// Bit 22 of GetQueueStatus: sent messages wait in the queue.
constexpr win32::DWORD kSentMessagesPending = win32::QS_SENDMESSAGE << 16;
// Lower bound, in milliseconds, that ScheduleNativeTimer applies to native timer delays.
constexpr win32::UINT kShortestNativeTimerMs = 10;

// Milliseconds until the delayed run time, measured from recent_now when the caller measured one
// and otherwise from the clock; GetSleepTimeoutMs does the conversion.
win32::DWORD WaitTimeMs(const MessagePump::NextWorkInfo& info) {
  const TimeTicks now =
      info.recent_now.is_null() ? TimeTicks::Now() : info.recent_now;
  return GetSleepTimeoutMs(info.delayed_run_time, now);
}

void EmitProblem(const char* name) { TRACE_EVENT_INSTANT("base", name); }

}  // namespace

// ---- MessagePumpWin

MessagePumpWin::MessagePumpWin() = default;
MessagePumpWin::~MessagePumpWin() = default;

void MessagePumpWin::Run(Delegate* delegate) {
  // is_nested is true when another Run of this pump is already active.
  RunState state{delegate, false, run_state_ != nullptr};
  // The outer RunState lives on the outer Run's stack, so restoring it after the inner loop
  // returns makes Quit reach the outer run again.
  RunState* previous = std::exchange(run_state_, &state);
  RunNativeLoop();
  run_state_ = previous;
}

void MessagePumpWin::Quit() {
  // Quit marks only the innermost active Run.
  CHECK(run_state_ != nullptr) << "Quit outside Run";
  run_state_->should_quit = true;
}

// ---- MessagePumpForUI

MessagePumpForUI::MessagePumpForUI()
    : event_(WaitableEvent::ResetPolicy::kAutomatic,
             WaitableEvent::InitialState::kNotSignaled) {
  // The window receives the pump's wake-up messages and timers through HandleWindowMessage; it is
  // a member, so it does not outlive the pump it calls back into.
  const bool created = message_window_.Create(
      BindRepeating(&MessagePumpForUI::HandleWindowMessage, Unretained(this)));
  PCHECK(created) << "Failed to create message-only Window";
}

MessagePumpForUI::~MessagePumpForUI() = default;

void MessagePumpForUI::ScheduleWork() {
  // Outside message wake-up mode the pump's own loop sleeps on event_ in WaitForWork, so
  // signalling the event is enough.
  if (!in_message_wakeup_mode_.load(std::memory_order_relaxed)) {
    event_.Signal();
    return;
  }
  bool expected = false;
  // Only the caller that flips work_scheduled_ from false to true posts, so at most one
  // kMsgHaveWork is in flight; the flag is cleared when that message is handled.
  if (!work_scheduled_.compare_exchange_strong(expected, true)) return;
  if (!win32::PostMessageW(message_window_.hwnd(), kMsgHaveWork, 0, 0)) {
    // A later ScheduleWork tries again.
    work_scheduled_.store(false, std::memory_order_release);
    EmitProblem("Lumora.MessageLoopProblem.MESSAGE_POST_ERROR");
  }
}

void MessagePumpForUI::ScheduleDelayedWork(const NextWorkInfo& info) {
  // The loop computes its own wait from each DoWork report; only a native
  // nested loop needs a timer.
  if (in_message_wakeup_mode_.load(std::memory_order_relaxed)) {
    ScheduleNativeTimer(info);
  }
}

// A nested native loop never calls DoWork, so when tasks are allowed the pump enters message
// wake-up mode and posts a first wake-up, so that pending work runs inside the nested loop.
bool MessagePumpForUI::HandleNestedNativeLoop(bool application_tasks_allowed) {
  in_message_wakeup_mode_.store(application_tasks_allowed,
                                std::memory_order_relaxed);
  if (application_tasks_allowed) ScheduleWork();
  return true;
}

void MessagePumpForUI::KillNativeTimer() {
  // The timer id is the pump's address, the same id that SetTimer and the WM_TIMER checks use.
  if (!installed_native_timer_) return;
  win32::KillTimer(message_window_.hwnd(),
                   reinterpret_cast<win32::UINT_PTR>(this));
  installed_native_timer_.reset();
}

void MessagePumpForUI::RunNativeLoop() {
  // kNotWaited makes the first pass read a window message before calling DoWork.
  wake_state_ = kNotWaited;
  for (;;) {
    // Wake-up mode is cleared on every pass and again after each dispatched message, because a
    // dispatch may have run a nested native loop that turned it on; this loop itself wakes on
    // event_.
    in_message_wakeup_mode_.store(false, std::memory_order_relaxed);
    bool more_work_is_plausible = false;
    // After the event woke the wait, the message read is skipped and DoWork runs at once; after
    // input or a timeout, one message is taken first.
    if (wake_state_ != kEventSignaled) {
      more_work_is_plausible = ProcessNextWindowsMessage();
      in_message_wakeup_mode_.store(false, std::memory_order_relaxed);
      if (run_state_->should_quit) break;
    }
    const NextWorkInfo info = run_state_->delegate->DoWork();
    wake_state_ = kNotWaited;
    if (run_state_->should_quit) break;
    // Once this loop runs DoWork itself, any native timer left by a nested loop is not needed.
    KillNativeTimer();
    // A dispatched message or pending sent messages mean the queue may hold more, so the loop goes
    // round again without idling or waiting.
    if (more_work_is_plausible || info.is_immediate()) continue;
    run_state_->delegate->DoIdleWork();
    if (run_state_->should_quit) break;
    WaitForWork(info);
  }
}

void MessagePumpForUI::WaitForWork(NextWorkInfo info) {
  // A run time already due (0 ms) returns without waiting, so the loop calls DoWork again.
  win32::DWORD wait_ms = WaitTimeMs(info);
  if (wait_ms == 0) return;
  // MWMO_INPUTAVAILABLE makes the wait also return for input that is already queued, not only for
  // new input.
  win32::DWORD flags = win32::MWMO_INPUTAVAILABLE;
  bool timed_out_last = false;
  for (;;) {
    // BeforeWait is skipped on the retry after a timeout, so it is called once per real sleep
    // rather than on every wait call.
    if (!timed_out_last) run_state_->delegate->BeforeWait();
    timed_out_last = false;
    const win32::HANDLE event = event_.handle();
    const win32::DWORD result = win32::MsgWaitForMultipleObjectsEx(
        1, &event, wait_ms, win32::QS_ALLINPUT, flags);
    // WAIT_OBJECT_0 is event_; WAIT_OBJECT_0 + 1 is input in the message queue.
    if (result == win32::WAIT_OBJECT_0 || result == win32::WAIT_OBJECT_0 + 1) {
      wake_state_ =
          result == win32::WAIT_OBJECT_0 ? kEventSignaled : kInputAvailable;
      NotifyCurrentThreadWakeObserver(CurrentThreadWakeObserverSlot());
      if (result == win32::WAIT_OBJECT_0) return;
      Delegate* delegate = run_state_->delegate;
      delegate->OnBeginWorkItem();
      const int32_t depth = delegate->RunDepth();
      // Sent messages or a queued message mean real input, so the wait returns and RunNativeLoop
      // processes it; the work-item bracket covers PeekMessage because it dispatches pending sent
      // messages.
      if (win32::GetQueueStatus(win32::QS_SENDMESSAGE) & kSentMessagesPending) {
        delegate->OnEndWorkItem(depth);
        return;
      }
      win32::MSG msg;
      if (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_NOREMOVE)) {
        delegate->OnEndWorkItem(depth);
        return;
      }
      // The input was seen already: only new input may end the wait now.
      flags = 0;
      delegate->OnEndWorkItem(depth);
    } else {
      // On a timeout or a failure the remaining time is recomputed; any result other than
      // WAIT_TIMEOUT is traced as a spurious wake-up.
      wake_state_ = kTimedOutOrFailed;
      if (result != win32::WAIT_TIMEOUT) {
        TRACE_EVENT_INSTANT("base",
                            "MessagePumpForUI::WaitForWork Spurious Wakeup");
      }
      timed_out_last = true;
    }
    // Recomputed from the clock, because an empty recent_now makes WaitTimeMs read it; zero means
    // the delayed run is now due.
    wait_ms = WaitTimeMs({info.delayed_run_time, info.leeway, TimeTicks()});
    if (wait_ms == 0) return;
  }
}

// Takes at most one message. The queue status is read before PeekMessage, because the peek
// dispatches sent messages. True means more work is plausible.
bool MessagePumpForUI::ProcessNextWindowsMessage() {
  Delegate* delegate = run_state_->delegate;
  delegate->OnBeginWorkItem();
  const int32_t depth = delegate->RunDepth();
  const bool sent_messages_pending =
      (win32::GetQueueStatus(win32::QS_SENDMESSAGE) & kSentMessagesPending) !=
      0;
  win32::MSG msg;
  const bool removed =
      win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE) != 0;
  delegate->OnEndWorkItem(depth);
  // E.g. when no posted message is found but a sent message was pending, the result is still true
  // and the loop goes round again.
  if (removed) return ProcessMessage(msg) || sent_messages_pending;
  return sent_messages_pending;
}

bool MessagePumpForUI::ProcessMessage(const win32::MSG& msg) {
  if (msg.message == win32::WM_QUIT) {
    // A quit that reaches the pump's own dispatch is dropped.
    EmitProblem("Lumora.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR");
    return true;
  }
  // Only a wake-up sent to the pump's own window is treated as one; the same message id sent to
  // another window is dispatched normally.
  if (msg.message == kMsgHaveWork && msg.hwnd == message_window_.hwnd()) {
    return ProcessPumpReplacementMessage();
  }
  Delegate* delegate = run_state_->delegate;
  // BeginNativeWork and the work-item bracket let the delegate account for the time spent inside
  // the window procedure.
  delegate->BeginNativeWork();
  delegate->OnBeginWorkItem();
  const int32_t depth = delegate->RunDepth();
  {
    TRACE_EVENT("base,toplevel", "MessagePumpForUI DispatchMessage");
    win32::TranslateMessage(&msg);
    win32::DispatchMessageW(&msg);
  }
  delegate->OnEndWorkItem(depth);
  return true;
}

// Handles a kMsgHaveWork taken from the queue. It clears work_scheduled_ so a later ScheduleWork
// posts again, then takes and processes one more queued message. Returns false when the queue was
// empty.
bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  Delegate* delegate = run_state_->delegate;
  delegate->OnBeginWorkItem();
  const int32_t depth = delegate->RunDepth();
  win32::MSG msg;
  const bool have_message =
      win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE) != 0;
  delegate->OnEndWorkItem(depth);
  work_scheduled_.store(false, std::memory_order_release);
  if (!have_message) return false;
  if (msg.message == win32::WM_QUIT) {
    // The outer loop that owns the quit must still see it.
    win32::PostQuitMessage(static_cast<int>(msg.wParam));
    return true;
  }
  // The pump's own native timer: kill it and run the due work now, unless the timer was already
  // cleared.
  if (msg.message == win32::WM_TIMER &&
      msg.wParam == reinterpret_cast<win32::WPARAM>(this)) {
    if (installed_native_timer_) {
      KillNativeTimer();
      if (run_state_ != nullptr) DoWorkFromWindowMessage();
    }
    return true;
  }
  // The wake-up is re-armed before dispatch, because the dispatch may enter a nested loop that
  // runs no work on its own.
  ScheduleWork();
  return ProcessMessage(msg);
}

bool MessagePumpForUI::HandleWindowMessage(win32::UINT message,
                                           win32::WPARAM wparam, win32::LPARAM,
                                           win32::LRESULT*) {
  // Reached through the window procedure, e.g. when a nested native loop dispatches the wake-up;
  // outside any Run it only clears the flag so later posts are not blocked.
  if (message == kMsgHaveWork) {
    if (run_state_ == nullptr) {
      work_scheduled_.store(false, std::memory_order_release);
      return false;
    }
    ProcessPumpReplacementMessage();
    // The nested loop will not call DoWork, so the due work runs here.
    DoWorkFromWindowMessage();
  } else if (message == win32::WM_TIMER &&
             wparam == reinterpret_cast<win32::WPARAM>(this) &&
             installed_native_timer_) {
    KillNativeTimer();
    if (run_state_ != nullptr) DoWorkFromWindowMessage();
  }
  return false;
}

// Immediate work posts another wake-up, which hands control back to the nested loop between
// batches so its messages keep flowing; otherwise a timer is set for the next delayed run.
void MessagePumpForUI::DoWorkFromWindowMessage() {
  const NextWorkInfo info = run_state_->delegate->DoWork();
  if (info.is_immediate()) {
    ScheduleWork();
  } else {
    run_state_->delegate->BeforeWait();
    ScheduleNativeTimer(info);
  }
}

void MessagePumpForUI::ScheduleNativeTimer(NextWorkInfo info) {
  // No timer is needed when there is no delayed work, and a timer already set for the same run
  // time is kept.
  if (info.has_no_delayed_work()) return;
  if (installed_native_timer_ &&
      *installed_native_timer_ == info.delayed_run_time) {
    return;
  }
  win32::DWORD wait_ms = WaitTimeMs(info);
  // Work that is already due gets a wake-up message instead of a timer.
  if (wait_ms == 0) {
    ScheduleWork();
    return;
  }
  // E.g. 3 ms is raised to 10 ms; very long waits are capped at the largest int32 millisecond
  // count.
  if (wait_ms < kShortestNativeTimerMs) wait_ms = kShortestNativeTimerMs;
  if (wait_ms > static_cast<win32::DWORD>(std::numeric_limits<int32_t>::max()))
    wait_ms = std::numeric_limits<int32_t>::max();
  // The same id is used on every call, so a new SetTimer replaces the pump's previous timer; the
  // run time is recorded only once SetTimer succeeds.
  if (win32::SetTimer(message_window_.hwnd(),
                      reinterpret_cast<win32::UINT_PTR>(this), wait_ms,
                      nullptr) == 0) {
    EmitProblem("Lumora.MessageLoopProblem.SET_TIMER_ERROR");
    return;
  }
  installed_native_timer_ = info.delayed_run_time;
}

// ---- MessagePumpForIO

MessagePumpForIO::MessagePumpForIO()
    : port_(win32::CreateIoCompletionPort(win32::INVALID_HANDLE_VALUE, nullptr,
                                          0, 1)) {}

MessagePumpForIO::~MessagePumpForIO() = default;

// Same one-in-flight scheme as the UI pump, using a completion packet whose key and overlapped are
// both the pump's address, which is the marker WaitForIOCompletion checks.
void MessagePumpForIO::ScheduleWork() {
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true)) return;
  if (!win32::PostQueuedCompletionStatus(
          port_.Get(), 0, reinterpret_cast<win32::ULONG_PTR>(this),
          reinterpret_cast<win32::OVERLAPPED*>(this))) {
    work_scheduled_.store(false, std::memory_order_release);
    EmitProblem("Lumora.MessageLoopProblem.COMPLETION_POST_ERROR");
  }
}

void MessagePumpForIO::ScheduleDelayedWork(const NextWorkInfo&) {
  // The loop computes its own wait from each DoWork report.
}

// Associates the file with the pump's port, with the handler pointer as the completion key; on
// failure it stores the error code in a crash key, records a dump without crashing, and returns
// false.
bool MessagePumpForIO::RegisterIOHandler(win32::HANDLE file,
                                         IOHandler* handler) {
  const win32::HANDLE port = win32::CreateIoCompletionPort(
      file, port_.Get(), reinterpret_cast<win32::ULONG_PTR>(handler), 1);
  if (port == nullptr) {
    static debug::CrashKey* key = debug::AllocateCrashKey(
        "RegisterIOHandlerError", debug::CrashKeySize::Size32);
    debug::SetCrashKeyValue(key, std::to_string(win32::GetLastError()));
    debug::DumpWithoutCrashing(
        Location::Current("RegisterIOHandler",
                          "base/message_loop/message_pump_win.cc", 812),
        Days(1));
    return false;
  }
  return true;
}

bool MessagePumpForIO::RegisterJobObject(win32::HANDLE job,
                                         IOHandler* handler) {
  // Job notifications arrive on the same port, with the handler as the key.
  win32::JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{handler, port_.Get()};
  return win32::SetInformationJobObject(
             job, win32::JobObjectAssociateCompletionPortInformation,
             &association, sizeof(association)) != 0;
}

// Each pass first takes one completion without blocking. Only when none was handled and DoWork
// reported no immediate work does it idle and then block on the port until the next delayed run.
// DoWork follows every pass, so tasks run between completions.
void MessagePumpForIO::RunNativeLoop() {
  Delegate* delegate = run_state_->delegate;
  NextWorkInfo info = delegate->DoWork();
  if (run_state_->should_quit) return;
  while (!run_state_->should_quit) {
    const bool handled = WaitForIOCompletion(0);
    if (run_state_->should_quit) break;
    if (!handled && !info.is_immediate()) {
      delegate->DoIdleWork();
      if (run_state_->should_quit) break;
      delegate->BeforeWait();
      WaitForIOCompletion(WaitTimeMs(info));
      if (run_state_->should_quit) break;
    }
    info = delegate->DoWork();
  }
}

bool MessagePumpForIO::WaitForIOCompletion(win32::DWORD timeout_ms) {
  IOItem item;
  if (!DequeueCompletion(timeout_ms, &item)) return false;
  NotifyCurrentThreadWakeObserver(CurrentThreadWakeObserverSlot());
  // The pump's own wake-up: the flag is cleared so ScheduleWork posts again, and no handler is
  // called.
  if (item.handler == reinterpret_cast<IOHandler*>(this) &&
      item.context == this) {
    work_scheduled_.store(false, std::memory_order_release);
    return true;
  }
  Delegate* delegate = run_state_->delegate;
  delegate->BeginNativeWork();
  delegate->OnBeginWorkItem();
  const int32_t depth = delegate->RunDepth();
  {
    TRACE_EVENT("base,toplevel", "IOHandler::OnIOCompleted");
    item.handler->OnIOCompleted(item.context, item.bytes_transferred,
                                item.error);
  }
  delegate->OnEndWorkItem(depth);
  return true;
}

// A failed dequeue that still returns an overlapped is a failed IO, handed on with GetLastError as
// its error; with no overlapped, it is a timeout or a failure of the port.
bool MessagePumpForIO::DequeueCompletion(win32::DWORD timeout_ms,
                                         IOItem* item) {
  win32::DWORD bytes = 0;
  win32::ULONG_PTR key = 0;
  win32::OVERLAPPED* overlapped = nullptr;
  if (!win32::GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped,
                                        timeout_ms)) {
    if (overlapped == nullptr) return false;
    item->error = win32::GetLastError();
  } else {
    item->error = 0;
  }
  item->bytes_transferred = bytes;
  item->handler = reinterpret_cast<IOHandler*>(key);
  item->context = overlapped;
  return true;
}

}  // namespace base
