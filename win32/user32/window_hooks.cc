/*
 * Keeps each thread's WH_GETMESSAGE hooks in a thread-local vector, oldest first.
 * SetWindowsHookExW checks its arguments and appends a heap-allocated HHOOK__. UnhookWindowsHookEx
 * removes and deletes it. CallGetMessageHooks runs only the newest hook, and each hook reaches the
 * one before it through CallNextHookEx.
 */
#include "win32/user32/window_hooks.h"

#include <algorithm>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

struct HHOOK__ {
  HOOKPROC proc;
};

namespace {

// The calling thread's hooks, oldest first.
std::vector<HHOOK>& ThreadHooks() {
  thread_local std::vector<HHOOK> hooks;
  return hooks;
}

}  // namespace

HHOOK SetWindowsHookExW(int id, HOOKPROC proc, HINSTANCE module,
                        DWORD thread_id) {
  if (id != WH_GETMESSAGE) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (thread_id == 0 && module == nullptr) {
    SetLastError(ERROR_HOOK_NEEDS_HMOD);
    return nullptr;
  }
  // The checks run in a fixed order: kind, then a missing module for thread 0, then another thread
  // or a null proc. So thread 0 with a module still fails here, with ERROR_INVALID_PARAMETER.
  if (thread_id != GetCurrentThreadId() || proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD error = fault::Check("SetWindowsHookExW", u"")) {
    SetLastError(error);
    return nullptr;
  }
  HHOOK hook = new HHOOK__{proc};
  ThreadHooks().push_back(hook);
  return hook;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::vector<HHOOK>& hooks = ThreadHooks();
  // Handles are looked up only in the calling thread's list, so another thread's hook counts as
  // not installed.
  auto it = std::find(hooks.begin(), hooks.end(), hook);
  if (it == hooks.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  hooks.erase(it);
  delete hook;
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  std::vector<HHOOK>& hooks = ThreadHooks();
  auto it = std::find(hooks.begin(), hooks.end(), hook);
  // A hook not on this thread's list, or the oldest one, has no predecessor and yields 0.
  if (it == hooks.end() || it == hooks.begin()) return 0;
  // Example: with hooks [A, B], B's CallNextHookEx(B) reaches A, and A's CallNextHookEx(A) finds A
  // at begin and returns 0.
  HOOKPROC next = (*(it - 1))->proc;
  return next(code, wparam, lparam);
}

void CallGetMessageHooks(UINT removed, MSG* msg) {
  std::vector<HHOOK>& hooks = ThreadHooks();
  if (hooks.empty()) return;
  // Only the newest hook is called; older ones run only if it chains on. The hook's result is
  // discarded.
  hooks.back()->proc(HC_ACTION, removed ? PM_REMOVE : PM_NOREMOVE,
                     reinterpret_cast<LPARAM>(msg));
}

}  // namespace win32
