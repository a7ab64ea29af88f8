/*
 * Shows an HTML dialog without rendering a page. It makes a window of a private class and pumps
 * that window's first message so message hooks run. It then captures the window's style and small
 * icon, destroys the window and fills the result from the configured answer. The window procedure
 * keeps each window's small icon in a shared map under IconLock. ShowHTMLDialog reads that map
 * before DestroyWindow, because WM_NCDESTROY removes the entry.
 */
#include "win32/mshtml/html_dialog.h"

#include <map>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/machine/dialog_answers.h"
#include "win32/machine/fault_injection.h"
#include "win32/ole32/task_memory.h"
#include "win32/user32/icons.h"
#include "win32/user32/window_messages.h"

namespace win32 {
namespace {

constexpr char16_t kWindowClass[] = u"StandInHtmlDialogWindow";

std::mutex& IconLock() {
  static std::mutex lock;
  return lock;
}

// The small icon of each open dialog window.
std::map<HWND, HICON>& SmallIcons() {
  // Allocated once and never destroyed; every access holds IconLock.
  static auto* icons = new std::map<HWND, HICON>();
  return *icons;
}

LRESULT DialogWindowProc(HWND window, UINT message, WPARAM wparam,
                         LPARAM lparam) {
  // Only the small icon is recorded. The previous value is returned, as WM_SETICON expects, and a
  // window's first set returns null because the map value-initialises the new slot.
  if (message == WM_SETICON && wparam == ICON_SMALL) {
    std::lock_guard<std::mutex> hold(IconLock());
    HICON& slot = SmallIcons()[window];
    HICON previous = slot;
    slot = reinterpret_cast<HICON>(lparam);
    return reinterpret_cast<LRESULT>(previous);
  }
  // The entry is dropped here, and the message still falls through to the default procedure.
  if (message == WM_NCDESTROY) {
    std::lock_guard<std::mutex> hold(IconLock());
    SmallIcons().erase(window);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool RegisterDialogClass() {
  // Registration is tried once per process; a failure is kept, and every later dialog then fails
  // with E_FAIL.
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &DialogWindowProc;
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0;
  }();
  return registered;
}

std::u16string MonikerUrl(IMoniker* moniker) {
  LPWSTR name = nullptr;
  // The display name is task memory the caller must free, so it is copied and freed; a failed call
  // or null name leaves the URL empty.
  if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &name)) || !name) {
    return std::u16string();
  }
  std::u16string url(name);
  CoTaskMemFree(name);
  return url;
}

}  // namespace

HRESULT ShowHTMLDialog(HWND parent, IMoniker* moniker, VARIANT* argument,
                       LPWSTR options, VARIANT* result) {
  if (!moniker) return E_INVALIDARG;
  DialogRecord record;
  record.kind = DialogRecord::Kind::kHtmlDialog;
  record.url = MonikerUrl(moniker);
  // Checked before anything is shown, so a fault or a configured failure returns with no window
  // and no journal record.
  if (DWORD error = fault::Check("ShowHTMLDialog", record.url)) {
    return HRESULT_FROM_WIN32(error);
  }
  const HtmlDialogAnswer answer = ConfiguredHtmlDialogAnswer();
  if (answer.kind == HtmlDialogAnswer::Kind::kFail) return E_FAIL;
  if (!RegisterDialogClass()) return E_FAIL;
  HWND window = CreateWindowExW(0, kWindowClass, record.url.c_str(),
                                kHtmlDialogWindowStyle, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
  if (!window) return E_FAIL;
  // The posted WM_NULL gives the pump a message to retrieve. A WH_GETMESSAGE hook thus sees this
  // window and may change its style or icon before they are captured.
  PostMessageW(window, WM_NULL, 0, 0);
  MSG msg;
  while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  record.window_style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
  {
    std::lock_guard<std::mutex> hold(IconLock());
    auto it = SmallIcons().find(window);
    if (it != SmallIcons().end()) record.small_icon = StockIconId(it->second);
  }
  DestroyWindow(window);

  // Only a non-null BSTR argument is kept; taking its length from SysStringLen keeps embedded
  // nulls.
  if (argument && argument->vt == VT_BSTR && argument->bstrVal) {
    record.argument.assign(argument->bstrVal, SysStringLen(argument->bstrVal));
  }
  if (options) record.options = options;
  record.owner = reinterpret_cast<uintptr_t>(parent);
  // For any other answer the result is left untouched; VariantClear first releases whatever the
  // caller's VARIANT held.
  if (result) {
    if (answer.kind == HtmlDialogAnswer::Kind::kNumber) {
      VariantClear(result);
      result->vt = VT_I4;
      result->lVal = answer.number;
      record.answer = answer.number;
    } else if (answer.kind == HtmlDialogAnswer::Kind::kString) {
      VariantClear(result);
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocStringLen(
          answer.text.data(), static_cast<UINT>(answer.text.size()));
      record.text = answer.text;
    }
  }
  AppendDialogRecord(record);
  return S_OK;
}

}  // namespace win32
