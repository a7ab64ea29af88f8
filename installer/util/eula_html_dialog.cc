/*
 * Shows a licence page in the HTML engine's modal dialog and turns the way the page closes into an
 * outcome. ShowModalImpl looks up ShowHTMLDialog in the engine the constructor loaded, builds a
 * URL moniker and a BSTR argument from parameter_, and runs the dialog. While the dialog runs, a
 * message hook on the calling thread hands the first system-menu window it sees to the customizer.
 * The engine handle, hook, customizer and g_customized flag are file-level globals shared by every
 * dialog in the process. ShowModal maps the raw result onto ACCEPTED, ACCEPTED_OPT_IN or REJECTED.
 */
#include "installer/util/eula_html_dialog.h"

#include <utility>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"
#include "win32/mshtml/html_dialog.h"
#include "win32/oleaut32/bstr.h"
#include "win32/urlmon/url_moniker.h"
#include "win32/user32/icons.h"
#include "win32/user32/window_hooks.h"
#include "win32/user32/window_messages.h"

namespace installer {
namespace {

using ShowHTMLDialogFunction = win32::HRESULT (*)(win32::HWND, win32::IMoniker*,
                                                  win32::VARIANT*,
                                                  win32::LPWSTR,
                                                  win32::VARIANT*);

// The HTML engine, loaded once and kept for the life of the process.
win32::HMODULE g_html_engine = nullptr;
// While a dialog is shown: its message hook and customizer.
win32::HHOOK g_hook = nullptr;
EulaHTMLDialog::Customizer* g_customizer = nullptr;
// Set once the first dialog window has been customized; never cleared, so
// only one window of the process is customized.
bool g_customized = false;

win32::LRESULT GetMessageHook(int code, win32::WPARAM wparam,
                              win32::LPARAM lparam) {
  // The hook sees every message taken from this thread's queue. The WS_SYSMENU test picks the
  // framed dialog window, and since Customize removes that style, the same window does not match
  // again.
  const auto* msg = reinterpret_cast<const win32::MSG*>(lparam);
  if (msg && msg->hwnd && !g_customized && g_customizer &&
      (win32::GetWindowLongW(msg->hwnd, win32::GWL_STYLE) &
       static_cast<win32::LONG>(win32::WS_SYSMENU)) != 0) {
    g_customized = true;
    g_customizer->Customize(msg->hwnd);
  }
  // Every message is passed on, whether or not it led to customization.
  return win32::CallNextHookEx(g_hook, code, wparam, lparam);
}

// Takes away the system menu (and with it the close box) and shows the
// information icon.
class LicenceCustomizer : public EulaHTMLDialog::Customizer {
 public:
  void Customize(win32::HWND window) override {
    const win32::LONG style = win32::GetWindowLongW(window, win32::GWL_STYLE);
    win32::SetWindowLongW(window, win32::GWL_STYLE,
                          style & ~static_cast<win32::LONG>(win32::WS_SYSMENU));
    // IDI_INFORMATION is a shared system icon, so it is loaded with no module.
    win32::HICON icon = win32::LoadIconW(nullptr, win32::IDI_INFORMATION);
    win32::SendMessageW(window, win32::WM_SETICON, win32::ICON_SMALL,
                        reinterpret_cast<win32::LPARAM>(icon));
  }
};

}  // namespace

EulaHTMLDialog::EulaHTMLDialog(std::u16string url, std::u16string parameter)
    : url_(std::move(url)), parameter_(std::move(parameter)) {
  // Loaded only once, and Destroy does not free it, so later dialogs reuse the handle. If loading
  // fails, the handle stays null and ShowModalImpl returns kDialogFailed.
  if (!g_html_engine) g_html_engine = win32::LoadLibraryW(u"MSHTML.DLL");
}

EulaHTMLDialog::~EulaHTMLDialog() = default;

std::unique_ptr<EulaHTMLDialog>
EulaHTMLDialog::Create(std::u16string url, std::u16string parameter) {
  return std::make_unique<EulaHTMLDialog>(std::move(url), std::move(parameter));
}

void EulaHTMLDialog::Destroy(std::unique_ptr<EulaHTMLDialog> dialog) {
  dialog.reset();
}

EulaHTMLDialog::Outcome EulaHTMLDialog::ShowModal() {
  LicenceCustomizer customizer;
  const int32_t outcome = ShowModalImpl(nullptr, &customizer);
  // Only exactly 1 accepts, and a string of any content accepts with opt-in. Values such as 0, 2
  // or 42 reject.
  if (outcome == 1) return ACCEPTED;
  if (outcome == kDialogStringResult) return ACCEPTED_OPT_IN;
  return REJECTED;
}

int32_t EulaHTMLDialog::ShowModalImpl(win32::HWND, Customizer* customizer) {
  int32_t outcome = kDialogNoResult;
  auto show_dialog =
      g_html_engine
          ? reinterpret_cast<ShowHTMLDialogFunction>(
                win32::GetProcAddress(g_html_engine, "ShowHTMLDialog"))
          : nullptr;
  // Returning here, before the hook is installed, leaves g_customized untouched, so a later dialog
  // can still be customized.
  if (!show_dialog) return kDialogFailed;

  win32::IMoniker* moniker = nullptr;
  win32::CreateURLMonikerEx(nullptr, url_.c_str(), &moniker,
                            win32::URL_MK_UNIFORM);
  if (!moniker) return kDialogFailed;

  if (customizer) {
    g_hook = win32::SetWindowsHookExW(win32::WH_GETMESSAGE, &GetMessageHook,
                                      nullptr, win32::GetCurrentThreadId());
    // The customizer is published only when the hook exists, and both are cleared together after
    // the dialog.
    if (g_hook) g_customizer = customizer;
  }

  win32::VARIANT argument;
  win32::VariantInit(&argument);
  argument.vt = win32::VT_BSTR;
  // Freed by VariantClear(&argument) below.
  argument.bstrVal = win32::SysAllocStringLen(
      parameter_.data(), static_cast<win32::UINT>(parameter_.size()));
  win32::VARIANT result;
  win32::VariantInit(&result);

  // Returns when the dialog closes. The dialog is never owned: |parent| is
  // not passed on.
  const win32::HRESULT hr =
      show_dialog(nullptr, moniker, &argument, nullptr, &result);
  moniker->Release();

  // A string result is copied into extra_result_ before VariantClear frees it. An empty string
  // still yields kDialogStringResult.
  if (result.vt == win32::VT_BSTR) {
    outcome = kDialogStringResult;
    extra_result_.assign(result.bstrVal, win32::SysStringLen(result.bstrVal));
  } else if (result.vt == win32::VT_I4) {
    outcome = result.lVal;
  }

  win32::VariantClear(&result);
  // Unhooking ends customization for this dialog; g_customized stays as it is.
  if (g_hook) {
    win32::UnhookWindowsHookEx(g_hook);
    g_hook = nullptr;
    g_customizer = nullptr;
  }
  win32::VariantClear(&argument);

  // A failing HRESULT overrides whatever result the page set, even when extra_result_ has already
  // taken its string.
  if (win32::FAILED(hr)) outcome = kDialogFailed;
  return outcome;
}

std::u16string EulaHTMLDialog::GetExtraResult() const { return extra_result_; }

void EulaHTMLDialog::ResetCustomizedForTesting() { g_customized = false; }

}  // namespace installer
