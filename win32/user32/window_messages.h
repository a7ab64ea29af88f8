// Windows and their messages: window classes, message-only windows, each
// thread's message queue (posting from any thread, peeking, dispatching,
// timers, quit), and waiting on kernel objects and the queue together.
//
// Only message-only windows exist here: nothing is drawn and no input
// arrives from devices; the queue holds posted messages, the quit request
// and timer messages. Sent messages are delivered only within the thread
// that owns the window.
#ifndef WIN32_USER32_WINDOW_MESSAGES_H_
#define WIN32_USER32_WINDOW_MESSAGES_H_

#include "win32/types.h"

namespace win32 {

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

inline const HWND HWND_MESSAGE =
    reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

inline constexpr DWORD ERROR_INVALID_INDEX = 1413;

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;

inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr UINT QS_KEY = 0x0001;
inline constexpr UINT QS_MOUSEMOVE = 0x0002;
inline constexpr UINT QS_MOUSEBUTTON = 0x0004;
inline constexpr UINT QS_POSTMESSAGE = 0x0008;
inline constexpr UINT QS_TIMER = 0x0010;
inline constexpr UINT QS_PAINT = 0x0020;
inline constexpr UINT QS_SENDMESSAGE = 0x0040;
inline constexpr UINT QS_HOTKEY = 0x0080;
inline constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr UINT QS_RAWINPUT = 0x0400;
inline constexpr UINT QS_ALLINPUT = 0x04FF;

inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// The shortest and longest timer periods; others are raised or lowered.
inline constexpr UINT USER_TIMER_MINIMUM = 10;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// A class name given as an atom (MAKEINTATOM).
inline LPCWSTR MakeIntAtom(ATOM atom) {
  return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom));
}

// ---- Classes
// Names compare without case. 0 with ERROR_CLASS_ALREADY_EXISTS for a name
// taken, ERROR_INVALID_PARAMETER for a bad size or no procedure.
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
// By name or atom; ERROR_CLASS_DOES_NOT_EXIST or ERROR_CLASS_HAS_WINDOWS.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);

// ---- Windows
// Only message-only windows (parent HWND_MESSAGE, or none). The procedure
// receives WM_NCCREATE and WM_CREATE (lParam: the CREATESTRUCTW) before the
// call returns; FALSE from WM_NCCREATE or -1 from WM_CREATE destroys the
// window and fails the call. The window belongs to the calling thread.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name,
                     DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// On the owning thread only (ERROR_ACCESS_DENIED elsewhere): sends
// WM_DESTROY and WM_NCDESTROY, kills the window's timers and drops the
// messages posted to it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// WM_CLOSE destroys the window, WM_NCCREATE answers TRUE, the rest 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Calls the window's procedure; the window must belong to this thread
// (0 with ERROR_ACCESS_DENIED otherwise).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The window's style (GWL_STYLE) or extended style (GWL_EXSTYLE), as given
// at creation or set since. 0 with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_INVALID_INDEX (any other index); SetWindowLongW returns the value
// it replaced.
LONG GetWindowLongW(HWND window, int index);
LONG SetWindowLongW(HWND window, int index, LONG value);

// ---- The queue
// Any thread. A null window posts to the calling thread's queue.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// ERROR_INVALID_THREAD_ID when the thread has no queue yet.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam,
                        LPARAM lparam);
// WM_QUIT comes once the posted messages are taken.
void PostQuitMessage(int exit_code);
// Posted messages first, then WM_QUIT, then due timers. The thread's
// WH_GETMESSAGE hooks (window_hooks.h) see each message found. A filter of 0, 0
// takes every message; a window filter takes that window's messages.
BOOL PeekMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max,
                  UINT remove);
// 0 for WM_QUIT, -1 for a bad window, else TRUE.
BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
// High word: the kinds of message in the queue; low word: those that came
// since the queue was last looked at (which this call counts as a look).
DWORD GetQueueStatus(UINT flags);

// ---- Timers
// Periods below USER_TIMER_MINIMUM are raised to it. With no window, the id
// is chosen here and returned. Re-setting a timer restarts it.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// ---- Waiting
// Waits for the handles and for input in the calling thread's queue of the
// kinds in |wake_mask|: WAIT_OBJECT_0 + count means input. Input counts
// only when it came since the queue was last looked at (peek, get, status),
// unless MWMO_INPUTAVAILABLE is given, when any input present counts.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                  DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags);

}  // namespace win32

#endif  // WIN32_USER32_WINDOW_MESSAGES_H_
