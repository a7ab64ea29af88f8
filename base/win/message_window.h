// An invisible message-only window whose messages go to a callback. The UI
// message pump wakes itself and receives its timers through one. The same
// header keeps the per-thread wake observer that pumps tell when they wake.
#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

#include "base/functional/callback.h"
#include "win32/types.h"
#include "win32/user32/window_messages.h"

namespace base {

namespace win {

class MessageWindow {
 public:
  // Returns true when it handled the message and set |*result|; false lets
  // the default window procedure handle it.
  using MessageCallback =
      RepeatingCallback<bool(win32::UINT message, win32::WPARAM wparam,
                             win32::LPARAM lparam, win32::LRESULT* result)>;

  MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  // Destroys the window when it still exists.
  ~MessageWindow();

  // Creates the window on the calling thread, whose message loop then
  // dispatches its messages. False when it cannot be created.
  bool Create(MessageCallback message_callback);

  // Null before Create and once the window was destroyed.
  win32::HWND hwnd() const { return window_; }

  static win32::LRESULT WindowProc(win32::HWND hwnd, win32::UINT message,
                                   win32::WPARAM wparam, win32::LPARAM lparam);

 private:
  MessageCallback message_callback_;
  win32::HWND window_ = nullptr;
};

}  // namespace win

// Told by a message pump of this thread each time it wakes up.
class ThreadWakeObserver {
 public:
  virtual void OnThreadWake(bool woken) = 0;

 protected:
  virtual ~ThreadWakeObserver() = default;
};

// The calling thread's observer slot (null by default).
ThreadWakeObserver** CurrentThreadWakeObserverSlot();
// Tells the observer in |slot|, when there is one.
void NotifyCurrentThreadWakeObserver(ThreadWakeObserver** slot);

}  // namespace base

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
