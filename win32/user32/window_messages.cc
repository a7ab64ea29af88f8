/*
 * Runs windows, window classes and per-thread message queues inside one process. A Registry under
 * its own mutex maps thread ids to queues, atoms to classes and handles to windows. Each queue's
 * posted messages, quit flag and timers are guarded instead by the process wait lock, because the
 * queue is also a waitable object with a handle. Posting appends under that lock and wakes
 * waiters; PeekQueue hands out posted messages, then a pending quit, then fired timers. Window
 * procedures, timer procedures and hooks are called with no lock held.
 */
#include "win32/user32/window_messages.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"
#include "win32/user32/shell_window.h"
#include "win32/user32/window_hooks.h"

namespace win32 {

namespace {

// Whole steady-clock milliseconds, rounded down. Used for timer checks and, truncated to 32 bits,
// for message times.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a timer set now for `period_ms` comes due. The clock is read in whole
// milliseconds, rounded down; rounding the start up instead keeps a timer
// from firing up to a millisecond before its period has passed.
int64_t DueMs(int64_t period_ms) {
  // Example: a 50 ms timer set at 100.4 ms is due at 151, not 150. The clock reads 150 from 150.0
  // on, which would be before 150.4.
  return std::chrono::ceil<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         period_ms;
}

// One timer of a queue, identified by window and id together; a thread timer has a null window. A
// non-null proc travels in the WM_TIMER lParam and is called by DispatchMessageW.
struct Timer {
  HWND window;
  UINT_PTR id;
  UINT period_ms;
  TIMERPROC proc;
  // Steady-clock ms at which it next fires. It is reset only when its WM_TIMER is removed from the
  // queue.
  int64_t due_ms;
  // A WM_TIMER for it waits in the queue; one at a time.
  bool fired = false;
};

// A thread's message queue. Its state is guarded by the process wait lock,
// so that the wait functions can read it as a waitable object.
class MessageQueue : public WaitableObject {
 public:
  explicit MessageQueue(DWORD thread_id) : thread_id_(thread_id) {}
  ObjectType type() const override { return ObjectType::kOther; }

  // Under the process wait lock.
  bool IsSignaledLocked(DWORD) override {
    // Due timers are marked fired first, so that a waiter wakes for a timer without anyone
    // posting.
    FireDueTimersLocked(NowMs());
    const UINT present = PresentBitsLocked();
    // With MWMO_INPUTAVAILABLE, any masked kind that is present wakes the wait. Otherwise only a
    // masked kind that changed since the queue was last read does.
    if (wait_input_available_ && (present & wake_mask_) != 0) return true;
    return (changed_bits_ & wake_mask_) != 0;
  }
  // The value MsgWaitForMultipleObjectsEx stored: the time to the next unfired timer, or 0 when
  // there is none.
  DWORD PollIntervalMs() const override { return poll_ms_; }

  // Under the process wait lock.
  void FireDueTimersLocked(int64_t now) {
    for (Timer& timer : timers_) {
      // A fired timer is skipped until its WM_TIMER is removed, so each timer has at most one
      // pending WM_TIMER however long the queue goes unread.
      if (!timer.fired && timer.due_ms <= now) {
        timer.fired = true;
        changed_bits_ |= QS_TIMER;
      }
    }
  }
  // What the queue holds now, unlike changed_bits_, which records arrivals since the last read. A
  // pending quit counts as a posted message.
  UINT PresentBitsLocked() const {
    UINT bits = 0;
    if (!posted_.empty() || quit_) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    for (const Timer& timer : timers_) {
      if (timer.fired) bits |= QS_TIMER;
    }
    return bits;
  }
  // Milliseconds to the next timer that has not fired; 0 for none.
  DWORD NextTimerMsLocked(int64_t now) const {
    // Example: two unfired timers due at now+30 and now-5 give waits of 30 and 1, so the result is
    // 1. An overdue timer is clamped to 1 so that 0 keeps meaning none.
    int64_t next = 0;
    for (const Timer& timer : timers_) {
      if (timer.fired) continue;
      const int64_t wait = std::max<int64_t>(1, timer.due_ms - now);
      next = next == 0 ? wait : std::min(next, wait);
    }
    return static_cast<DWORD>(next);
  }

  const DWORD thread_id_;
  // Posted messages, oldest first. A filter can take one from the middle.
  std::deque<MSG> posted_;
  // Set by PostQuitMessage and handed out only after the posted messages that match.
  bool quit_ = false;
  int quit_code_ = 0;
  std::vector<Timer> timers_;
  // Ids for thread timers start at 1 and count up.
  UINT_PTR next_timer_id_ = 1;
  // Kinds that arrived since the queue was last peeked or its status read; PeekQueue and
  // GetQueueStatus clear it.
  UINT changed_bits_ = 0;
  // Set by the owning thread for its own waits.
  UINT wake_mask_ = 0;
  bool wait_input_available_ = false;
  DWORD poll_ms_ = 0;
};

struct WindowClass {
  ATOM atom;
  std::u16string name;
  WNDPROC proc;
  HINSTANCE instance;
  // Count of live windows of the class; UnregisterClassW refuses while it is above 0.
  int windows = 0;
};

struct Window {
  HWND handle;
  ATOM atom;
  WNDPROC proc;
  DWORD thread_id;
  // Set once DestroyWindow starts, so that a nested DestroyWindow returns without sending the
  // messages twice.
  bool destroying = false;
  LONG style = 0;
  LONG ex_style = 0;
};

struct Registry {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
  std::map<ATOM, WindowClass> classes;
  // Class atoms count up from 0xC000, one per registration.
  ATOM next_atom = 0xC000;
  std::map<HWND, Window> windows;
  // Window handles count up from 0x10010 in steps of two, so they stay even; another process's
  // shell window handle is odd and never one of these.
  uintptr_t next_window = 0x10010;
};

Registry& TheRegistry() {
  // Heap-allocated and never deleted, so it stays valid for the ThreadQueueHolder destructors that
  // run when threads end.
  static auto* registry = new Registry;
  return *registry;
}

// The calling thread's queue, made on first use and dropped (with its
// handle) when the thread ends.
class ThreadQueueHolder {
 public:
  // The handle lets waits name the queue. Registering it by thread id lets other threads post to
  // it.
  ThreadQueueHolder() {
    queue_ = std::make_shared<MessageQueue>(GetCurrentThreadId());
    handle_ = InsertHandle(queue_);
    std::lock_guard<std::mutex> lock(TheRegistry().lock);
    TheRegistry().queues[queue_->thread_id_] = queue_;
  }
  // Unregistering first makes later posts from other threads fail to find the queue. A poster
  // already holding the shared_ptr keeps the object alive.
  ~ThreadQueueHolder() {
    {
      std::lock_guard<std::mutex> lock(TheRegistry().lock);
      TheRegistry().queues.erase(queue_->thread_id_);
    }
    CloseHandle(handle_);
  }
  MessageQueue* queue() const { return queue_.get(); }
  HANDLE handle() const { return handle_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
  HANDLE handle_;
};

ThreadQueueHolder& CurrentQueueHolder() {
  // Built on the thread's first call, so each thread gets its own queue; destroyed when the thread
  // ends.
  thread_local ThreadQueueHolder holder;
  return holder;
}
MessageQueue* CurrentQueue() { return CurrentQueueHolder().queue(); }

// Returns shared ownership so the queue stays alive while another thread posts to it, even if its
// own thread ends meanwhile.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  auto it = TheRegistry().queues.find(thread_id);
  if (it == TheRegistry().queues.end()) return nullptr;
  return it->second;
}

bool IsAtom(LPCWSTR name) {
  // A pointer value that fits in 16 bits names a class by atom, not by string.
  return reinterpret_cast<uintptr_t>(name) <= 0xFFFF;
}

// Upper-cases ASCII letters only, so class names compare without case for a to z; every other
// character must match exactly.
std::u16string Fold(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

// Under the registry lock.
WindowClass* FindClassLocked(LPCWSTR name) {
  Registry& registry = TheRegistry();
  if (name == nullptr) return nullptr;
  if (IsAtom(name)) {
    auto it = registry.classes.find(
        static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)));
    return it == registry.classes.end() ? nullptr : &it->second;
  }
  // Example: "shelltestwindow" finds the class registered as "ShellTestWindow". The search is
  // linear over all classes.
  const std::u16string folded = Fold(name);
  for (auto& [atom, window_class] : registry.classes) {
    if (Fold(window_class.name) == folded) return &window_class;
  }
  return nullptr;
}

// Copies the entry out, so callers can use it, for example to call its procedure, after the
// registry lock is released.
bool LookupWindow(HWND handle, Window* out) {
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  auto it = TheRegistry().windows.find(handle);
  if (it == TheRegistry().windows.end()) return false;
  *out = it->second;
  return true;
}

// Appends under the wait lock and notifies outside it. The changed bits are what wake a waiter
// whose mask includes posted messages.
void PostToQueue(MessageQueue* queue, const MSG& msg) {
  {
    ScopedProcessWaitLock lock;
    queue->posted_.push_back(msg);
    queue->changed_bits_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  NotifyProcessWaiters();
}

// A null window matches every message, including thread messages. A 0/0 filter accepts every
// message number; otherwise the range is inclusive.
bool Matches(const MSG& msg, HWND window, UINT filter_min, UINT filter_max) {
  if (window != nullptr && msg.hwnd != window) return false;
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
  // The name must be a string, not an atom, and a procedure is required.
  if (window_class == nullptr || window_class->cbSize != sizeof(WNDCLASSEXW) ||
      window_class->lpfnWndProc == nullptr ||
      window_class->lpszClassName == nullptr ||
      IsAtom(window_class->lpszClassName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD error =
          fault::Check("RegisterClassExW", window_class->lpszClassName)) {
    SetLastError(error);
    return 0;
  }
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  // The duplicate check goes through FindClassLocked, so names differing only in ASCII case
  // conflict.
  if (FindClassLocked(window_class->lpszClassName) != nullptr) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  Registry& registry = TheRegistry();
  const ATOM atom = registry.next_atom++;
  registry.classes[atom] = {atom, window_class->lpszClassName,
                            window_class->lpfnWndProc, window_class->hInstance,
                            0};
  return atom;
}

// The instance is ignored; a class is found by name or atom alone.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  WindowClass* window_class = FindClassLocked(class_name);
  if (window_class == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (window_class->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  TheRegistry().classes.erase(window_class->atom);
  return TRUE;
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                     DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  // Only top-level and message-only (HWND_MESSAGE) windows can be made.
  if (parent != nullptr && parent != HWND_MESSAGE) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (DWORD error = fault::Check("CreateWindowExW", u"")) {
    SetLastError(error);
    return nullptr;
  }
  // Ensures the thread has a queue before the window exists, so posts to the new window find its
  // thread's queue.
  CurrentQueue();
  HWND handle;
  WNDPROC proc;
  ATOM atom;
  {
    std::lock_guard<std::mutex> lock(TheRegistry().lock);
    WindowClass* window_class = FindClassLocked(class_name);
    if (window_class == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    Registry& registry = TheRegistry();
    handle = reinterpret_cast<HWND>(registry.next_window);
    registry.next_window += 2;
    proc = window_class->proc;
    atom = window_class->atom;
    // Counted before the create messages; a failed creation goes through DestroyWindow, which
    // takes the count back down.
    ++window_class->windows;
    registry.windows[handle] = {handle,
                                atom,
                                proc,
                                GetCurrentThreadId(),
                                false,
                                static_cast<LONG>(style),
                                static_cast<LONG>(ex_style)};
  }
  // Fields in CREATESTRUCTW's order, which lists the arguments in reverse.
  CREATESTRUCTW create{param,       instance,   menu,
                       parent,      height,     width,
                       y,           x,          static_cast<LONG>(style),
                       window_name, class_name, ex_style};
  const LPARAM lparam = reinterpret_cast<LPARAM>(&create);
  // FALSE from WM_NCCREATE or -1 from WM_CREATE aborts the creation. The half-made window is
  // destroyed, which still sends WM_DESTROY and WM_NCDESTROY, and null is returned.
  if (!proc(handle, WM_NCCREATE, 0, lparam) ||
      proc(handle, WM_CREATE, 0, lparam) == -1) {
    DestroyWindow(handle);
    return nullptr;
  }
  // Success leaves ERROR_SUCCESS as the last error, whatever the procedures set.
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL DestroyWindow(HWND handle) {
  Window window;
  if (!LookupWindow(handle, &window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the owning thread may destroy a window.
  if (window.thread_id != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(TheRegistry().lock);
    Window& live = TheRegistry().windows[handle];
    // A DestroyWindow made from inside WM_DESTROY or WM_NCDESTROY returns TRUE at once.
    if (live.destroying) return TRUE;
    live.destroying = true;
  }
  // The window is still registered while these run, so its procedure can still look it up and send
  // to it.
  window.proc(handle, WM_DESTROY, 0, 0);
  window.proc(handle, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> lock(TheRegistry().lock);
    Registry& registry = TheRegistry();
    registry.windows.erase(handle);
    auto it = registry.classes.find(window.atom);
    if (it != registry.classes.end()) --it->second.windows;
  }
  // Only the owning thread gets here, so the caller's queue is the window's queue; its posted
  // messages and timers are dropped with it.
  MessageQueue* queue = CurrentQueue();
  {
    ScopedProcessWaitLock lock;
    std::erase_if(queue->posted_,
                  [handle](const MSG& msg) { return msg.hwnd == handle; });
    std::erase_if(queue->timers_, [handle](const Timer& timer) {
      return timer.window == handle;
    });
  }
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND handle, DWORD* pid) {
  Window window;
  if (!LookupWindow(handle, &window)) {
    // The pid is zeroed first, so it reads 0 unless ForeignShellWindowOwner fills it for another
    // running process's shell window.
    if (pid) *pid = 0;
    if (const DWORD thread = ForeignShellWindowOwner(handle, pid)) {
      return thread;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Every registered window belongs to this process.
  if (pid) *pid = GetCurrentProcessId();
  return window.thread_id;
}

BOOL IsWindow(HWND handle) {
  Window window;
  return LookupWindow(handle, &window) ? TRUE : FALSE;
}

// WM_NCCREATE answers TRUE so creation goes on with a default procedure; WM_CLOSE destroys the
// window; everything else gets 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
  case WM_CLOSE:
    DestroyWindow(window);
    return 0;
  case WM_NCCREATE:
    return TRUE;
  default:
    return 0;
  }
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
  Window window;
  if (!LookupWindow(handle, &window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Sends are never passed to another thread; the procedure is called directly and only on the
  // owning thread.
  if (window.thread_id != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return window.proc(handle, message, wparam, lparam);
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
  // The fault check comes first, so an injected fault fails the call even for a bad handle.
  if (DWORD error = fault::Check("PostMessageW", u"")) {
    SetLastError(error);
    return FALSE;
  }
  // The time is the steady clock truncated to 32 bits, and the point stays zero.
  MSG msg{handle, message, wparam, lparam, static_cast<DWORD>(NowMs()), {0, 0}};
  // A null handle posts a thread message to the caller's own queue.
  if (handle == nullptr) {
    PostToQueue(CurrentQueue(), msg);
    return TRUE;
  }
  Window window;
  if (!LookupWindow(handle, &window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::shared_ptr<MessageQueue> queue = QueueOfThread(window.thread_id);
  // The window's thread has ended and dropped its queue.
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  PostToQueue(queue.get(), msg);
  return TRUE;
}

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam,
                        LPARAM lparam) {
  // Only threads that have made a queue, by any call that reaches CurrentQueue, can be posted to.
  std::shared_ptr<MessageQueue> queue = QueueOfThread(thread_id);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  PostToQueue(
      queue.get(),
      {nullptr, message, wparam, lparam, static_cast<DWORD>(NowMs()), {0, 0}});
  return TRUE;
}

// The quit is a flag, not a queued message: a second call before it is read only overwrites the
// code.
void PostQuitMessage(int exit_code) {
  MessageQueue* queue = CurrentQueue();
  {
    ScopedProcessWaitLock lock;
    queue->quit_ = true;
    queue->quit_code_ = exit_code;
    queue->changed_bits_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  NotifyProcessWaiters();
}

namespace {

// Searches posted messages oldest first, then the quit flag, then fired timers in the order they
// were set. Each call clears changed_bits_, so later waits wake only for newer arrivals.
BOOL PeekQueue(MSG* msg, HWND window, UINT filter_min, UINT filter_max,
               UINT remove) {
  MessageQueue* queue = CurrentQueue();
  const bool take = (remove & PM_REMOVE) != 0;
  ScopedProcessWaitLock lock;
  queue->changed_bits_ = 0;
  for (auto it = queue->posted_.begin(); it != queue->posted_.end(); ++it) {
    if (!Matches(*it, window, filter_min, filter_max)) continue;
    *msg = *it;
    if (take) queue->posted_.erase(it);
    return TRUE;
  }
  // WM_QUIT is handed out only when no window filter is given and the range includes it.
  if (queue->quit_ && window == nullptr &&
      ((filter_min == 0 && filter_max == 0) ||
       (WM_QUIT >= filter_min && WM_QUIT <= filter_max))) {
    *msg = {nullptr,
            WM_QUIT,
            static_cast<WPARAM>(queue->quit_code_),
            0,
            static_cast<DWORD>(NowMs()),
            {0, 0}};
    // A peek without removal leaves the quit pending.
    if (take) queue->quit_ = false;
    return TRUE;
  }
  const int64_t now = NowMs();
  queue->FireDueTimersLocked(now);
  // Timers fired just now set QS_TIMER as a change; that is cleared again because the caller is
  // reading the queue now.
  queue->changed_bits_ = 0;
  for (Timer& timer : queue->timers_) {
    if (!timer.fired) continue;
    // The WM_TIMER is built on the fly, and its lParam carries the timer procedure for
    // DispatchMessageW.
    MSG timer_msg{timer.window,
                  WM_TIMER,
                  timer.id,
                  reinterpret_cast<LPARAM>(timer.proc),
                  static_cast<DWORD>(now),
                  {0, 0}};
    if (!Matches(timer_msg, window, filter_min, filter_max)) continue;
    *msg = timer_msg;
    if (take) {
      timer.fired = false;
      // Removal re-arms the timer from now, not from its old due time, so a late read delays later
      // ticks instead of bunching them.
      timer.due_ms = DueMs(timer.period_ms);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOL PeekMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max,
                  UINT remove) {
  if (!PeekQueue(msg, window, filter_min, filter_max, remove)) return FALSE;
  // The thread's message hooks see each message as it is retrieved.
  CallGetMessageHooks(remove & PM_REMOVE, msg);
  return TRUE;
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max) {
  // Returns -1 for a window filter that names no window.
  if (window != nullptr && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  // Between peeks, waits with no timeout for any input on this thread's queue. The result is FALSE
  // only for WM_QUIT.
  while (!PeekMessageW(msg, window, filter_min, filter_max, PM_REMOVE)) {
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

// No key messages exist here, so there is never anything to translate.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  // A WM_TIMER with a procedure goes to that procedure, not the window, with the message time as
  // its last argument.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  // A thread message has no window to go to.
  if (msg->hwnd == nullptr) return 0;
  Window window;
  if (!LookupWindow(msg->hwnd, &window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window.thread_id != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return window.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD GetQueueStatus(UINT flags) {
  MessageQueue* queue = CurrentQueue();
  ScopedProcessWaitLock lock;
  queue->FireDueTimersLocked(NowMs());
  const UINT present = queue->PresentBitsLocked() & flags;
  const UINT changed = queue->changed_bits_ & flags;
  queue->changed_bits_ = 0;
  // High word: the kinds present now. Low word: the kinds changed since the last read, which this
  // call clears. So a repeated call reports a waiting message in the high word only.
  return (static_cast<DWORD>(present) << 16) | changed;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  if (DWORD error = fault::Check("SetTimer", u"")) {
    SetLastError(error);
    return 0;
  }
  MessageQueue* queue = CurrentQueue();
  if (window != nullptr) {
    Window found;
    if (!LookupWindow(window, &found)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Timers live in the calling thread's queue, so a window of another thread is refused.
    std::shared_ptr<MessageQueue> owner = QueueOfThread(found.thread_id);
    if (!owner || owner.get() != queue) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  const UINT period =
      std::clamp(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  {
    ScopedProcessWaitLock lock;
    if (window == nullptr) {
      // A thread timer gets an id of its own unless it names one of ours.
      bool known = false;
      for (const Timer& timer : queue->timers_) {
        // A thread timer keeps a passed id only if it names an existing thread timer, which it
        // then replaces. Example: the first SetTimer(nullptr, 0, ...) returns 1, and a later
        // SetTimer(nullptr, 9, ...) gets 2.
        known |= timer.window == nullptr && timer.id == id;
      }
      if (!known) id = queue->next_timer_id_++;
    }
    // Setting a timer again replaces it, restarting its period and dropping a pending fire.
    std::erase_if(queue->timers_, [&](const Timer& timer) {
      return timer.window == window && timer.id == id;
    });
    queue->timers_.push_back({window, id, period, proc, DueMs(period)});
  }
  NotifyProcessWaiters();
  // A window timer returns its id, or 1 for id 0, so success is nonzero.
  return window == nullptr ? id : (id == 0 ? 1 : id);
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  MessageQueue* queue = CurrentQueue();
  size_t removed;
  {
    ScopedProcessWaitLock lock;
    // Only the calling thread's timers can be killed, and a match needs both the window and the
    // id.
    removed = std::erase_if(queue->timers_, [&](const Timer& timer) {
      return timer.window == window && timer.id == id;
    });
  }
  if (removed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                  DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags) {
  // One slot is kept for the queue handle, so at most MAXIMUM_WAIT_OBJECTS - 1 handles can be
  // given.
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadQueueHolder& holder = CurrentQueueHolder();
  MessageQueue* queue = holder.queue();
  {
    ScopedProcessWaitLock lock;
    // Stored on the queue, where IsSignaledLocked reads them during the wait.
    queue->wake_mask_ = wake_mask;
    queue->wait_input_available_ = (flags & MWMO_INPUTAVAILABLE) != 0;
    // Timers come due without a wake-up: look again when the next one does.
    queue->poll_ms_ = queue->NextTimerMsLocked(NowMs());
  }
  HANDLE all[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) all[i] = handles[i];
  // The queue handle goes last, after the caller's handles.
  all[count] = holder.handle();
  return WaitForMultipleObjects(
      count + 1, all, (flags & MWMO_WAITALL) ? TRUE : FALSE, milliseconds);
}

LONG GetWindowLongW(HWND window, int index) {
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  auto it = TheRegistry().windows.find(window);
  if (it == TheRegistry().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWL_STYLE && index != GWL_EXSTYLE) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  // The last error is set on success so that a stored 0 can be told from a failure.
  SetLastError(ERROR_SUCCESS);
  return index == GWL_STYLE ? it->second.style : it->second.ex_style;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
  std::lock_guard<std::mutex> lock(TheRegistry().lock);
  auto it = TheRegistry().windows.find(window);
  if (it == TheRegistry().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWL_STYLE && index != GWL_EXSTYLE) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  // Only the two style words are stored. Changing one sends no message to the window; the previous
  // value is returned.
  LONG& slot = index == GWL_STYLE ? it->second.style : it->second.ex_style;
  const LONG previous = slot;
  slot = value;
  SetLastError(ERROR_SUCCESS);
  return previous;
}

}  // namespace win32
