/*
 * Runs message-only windows whose messages reach a per-object callback, and keeps a thread-local
 * wake observer slot. Create fetches the process-wide window class, built under a lock on first
 * use and rebuilt after an at-exit pass deletes it, and passes the object as the creation
 * parameter. WindowProc finds the object for each handle in a thread-local table: WM_CREATE adds
 * the entry and sets window_, WM_DESTROY removes both after the callback, and messages for unknown
 * handles go to the default procedure.
 */
#include "base/win/message_window.h"

#include <map>
#include <memory>
#include <utility>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/process/memory.h"
#include "base/synchronization/lock.h"
#include "base/win/resource_exhaustion.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"

namespace base {

namespace win {

namespace {

constexpr char16_t kClassName[] = u"Lumora_MessageWindow";

// The one window class of the process, registered on first use and
// unregistered at exit.
class WindowClass {
 public:
  // A failed registration is logged and reported, leaving atom_ at 0 so the destructor skips
  // unregistering.
  WindowClass() : instance_(win32::GetModuleHandleW(nullptr)) {
    win32::WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MessageWindow::WindowProc;
    window_class.hInstance = instance_;
    window_class.lpszClassName = kClassName;
    atom_ = win32::RegisterClassExW(&window_class);
    if (atom_ == 0) {
      PLOG(ERROR)
          << "Failed to register the window class for a message-only window";
      OnResourceExhausted();
    }
  }
  ~WindowClass() {
    if (atom_ != 0)
      win32::UnregisterClassW(win32::MakeIntAtom(atom_), instance_);
  }

  win32::ATOM atom() const { return atom_; }
  win32::HINSTANCE instance() const { return instance_; }

 private:
  win32::ATOM atom_ = 0;
  win32::HINSTANCE instance_;
};

// Guarded by the lock; made again after an at-exit pass dropped it.
WindowClass* g_window_class = nullptr;

Lock& WindowClassLock() {
  // Allocated once and never deleted, so the at-exit callback can still take it.
  static Lock* lock = new Lock;
  return *lock;
}

const WindowClass& GetWindowClass() {
  AutoLock lock(WindowClassLock());
  if (g_window_class == nullptr) {
    g_window_class = new WindowClass;
    // Each new class registers its own callback; it deletes the class and nulls the pointer so the
    // next call registers it again.
    AtExitManager::RegisterCallback(
        [](void*) {
          AutoLock lock(WindowClassLock());
          delete g_window_class;
          g_window_class = nullptr;
        },
        nullptr);
  }
  return *g_window_class;
}

using WindowTable = std::map<win32::HWND, MessageWindow*>;

WindowTable& ThreadWindows() {
  // A window's messages are dispatched on the thread that created it, so each thread needs only
  // its own handles.
  thread_local WindowTable table;
  return table;
}

}  // namespace

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
  if (window_ != nullptr) {
    // DestroyWindow sends WM_DESTROY through WindowProc, which clears window_ and the table entry.
    const win32::BOOL destroyed = win32::DestroyWindow(window_);
    CHECK(destroyed) << "The message-only window could not be destroyed";
  }
}

bool MessageWindow::Create(MessageCallback message_callback) {
  CHECK(window_ == nullptr) << "The window exists already";
  message_callback_ = std::move(message_callback);
  const WindowClass& window_class = GetWindowClass();
  // Passing this as the creation parameter lets WindowProc bind the handle on WM_CREATE, before
  // CreateWindowExW returns; window_ is set there, not from created.
  const win32::HWND created = win32::CreateWindowExW(
      0, win32::MakeIntAtom(window_class.atom()), nullptr, 0, 0, 0, 0, 0,
      win32::HWND_MESSAGE, nullptr, window_class.instance(), this);
  if (created == nullptr) {
    if (win32::GetLastError() == win32::ERROR_NOT_ENOUGH_MEMORY) {
      TerminateBecauseOutOfMemory(0);
    }
    PLOG(ERROR) << "Failed to create a message-only window";
    return false;
  }
  return true;
}

win32::LRESULT MessageWindow::WindowProc(win32::HWND hwnd, win32::UINT message,
                                         win32::WPARAM wparam,
                                         win32::LPARAM lparam) {
  WindowTable& table = ThreadWindows();
  MessageWindow* self = nullptr;
  auto it = table.find(hwnd);
  if (it != table.end()) {
    self = it->second;
  } else if (message == win32::WM_CREATE) {
    auto* create = reinterpret_cast<win32::CREATESTRUCTW*>(lparam);
    self = static_cast<MessageWindow*>(create->lpCreateParams);
    self->window_ = hwnd;
    const bool inserted = table.emplace(hwnd, self).second;
    CHECK(inserted) << "A window handle was registered twice";
  } else {
    return win32::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  win32::LRESULT result = 0;
  // A copy keeps the callback's bound state alive if it destroys us.
  MessageCallback callback = self->message_callback_;
  if (!callback.Run(message, wparam, lparam, &result)) {
    result = win32::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  if (message == win32::WM_DESTROY) {
    // Removed only after the callback saw WM_DESTROY; later messages for the handle reach the
    // default procedure.
    self->window_ = nullptr;
    const size_t removed = table.erase(hwnd);
    CHECK(removed == 1) << "A destroyed window was not in the table";
  }
  return result;
}

}  // namespace win

namespace {
thread_local ThreadWakeObserver* g_wake_observer = nullptr;
}  // namespace

ThreadWakeObserver** CurrentThreadWakeObserverSlot() {
  // Callers set or clear the current thread's observer through this pointer.
  return &g_wake_observer;
}

void NotifyCurrentThreadWakeObserver(ThreadWakeObserver** slot) {
  if (slot != nullptr && *slot != nullptr) (*slot)->OnThreadWake(true);
}

}  // namespace base
