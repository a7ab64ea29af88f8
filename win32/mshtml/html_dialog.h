// The HTML engine's modal dialog. No page is rendered here: the dialog
// window is made, the thread's queue hands it its first message (so message
// hooks see the window, as they would while a page loads), and the page
// closes at once with the answer the machine is configured to give
// (win32/machine/dialog_answers.h). Each dialog shown leaves a record in
// the machine's dialog journal: URL, argument, options, and the window's
// style and small icon as they were when it closed.
#ifndef WIN32_MSHTML_HTML_DIALOG_H_
#define WIN32_MSHTML_HTML_DIALOG_H_

#include "win32/oleaut32/bstr.h"
#include "win32/types.h"
#include "win32/urlmon/url_moniker.h"

namespace win32 {

// The style the dialog window starts with.
inline constexpr DWORD kHtmlDialogWindowStyle =
    0x80000000 /* WS_POPUP */ | 0x10000000 /* WS_VISIBLE */ |
    0x00C00000 /* WS_CAPTION */ | 0x00080000 /* WS_SYSMENU */;

// Shows the page that |moniker| names, passing |argument| (may be null) as
// the page's dialog argument, and returns when the dialog closes with the
// page's return value in |result| (VT_I4 for a number, VT_BSTR for a string,
// left as it was when the page returns nothing; may be null). |parent| is
// the owner window (may be null); |options| the feature text (may be null).
// E_INVALIDARG without a moniker; E_FAIL when the engine is configured to
// fail (nothing is shown); an injected "ShowHTMLDialog" fault (match: the
// URL) fails with HRESULT_FROM_WIN32 of its error.
HRESULT ShowHTMLDialog(HWND parent, IMoniker* moniker, VARIANT* argument,
                       LPWSTR options, VARIANT* result);

}  // namespace win32

#endif  // WIN32_MSHTML_HTML_DIALOG_H_
