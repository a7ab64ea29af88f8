/*
 * Answers message boxes without showing anything. MessageBoxW takes the button set from the low
 * four type bits and lets an injected fault fail the call. It then picks the configured answer
 * when that is one of the set's buttons, and otherwise the set's first button. It appends one
 * journal record of the box before returning that answer.
 */
#include "win32/user32/message_box.h"

#include <optional>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/dialog_answers.h"
#include "win32/machine/fault_injection.h"

namespace win32 {
namespace {

// The buttons of each button set; the first is what dismissing the box
// answers.
std::vector<int> Buttons(UINT set) {
  // The order in each list matters: front() is the dismiss answer, so cancel-like buttons come
  // first. Example: MB_YESNO dismisses as IDNO.
  switch (set) {
  case MB_OK:
    return {IDOK};
  case MB_OKCANCEL:
    return {IDCANCEL, IDOK};
  case MB_ABORTRETRYIGNORE:
    return {IDABORT, IDRETRY, IDIGNORE};
  case MB_YESNOCANCEL:
    return {IDCANCEL, IDYES, IDNO};
  case MB_YESNO:
    return {IDNO, IDYES};
  case MB_RETRYCANCEL:
    return {IDCANCEL, IDRETRY};
  case MB_CANCELTRYCONTINUE:
    return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
  default:
    return {};
  }
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  // Icon and style bits above the mask play no part in choosing buttons, but the full type is
  // still journalled in flags.
  const std::vector<int> buttons = Buttons(type & MB_TYPEMASK);
  if (buttons.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A null text counts as empty, both for matching injected faults and for the journal.
  const std::u16string shown = text ? text : u"";
  if (DWORD error = fault::Check("MessageBoxW", shown)) {
    SetLastError(error);
    return 0;
  }
  // Example: for MB_YESNO with IDCANCEL configured, no button matches, so the answer stays IDNO.
  int answer = buttons.front();
  if (std::optional<int> configured = ConfiguredMessageBoxAnswer()) {
    for (int button : buttons) {
      if (button == *configured) answer = button;
    }
  }
  DialogRecord record;
  record.kind = DialogRecord::Kind::kMessageBox;
  record.text = shown;
  record.caption = caption ? caption : u"";
  record.flags = type;
  record.owner = reinterpret_cast<uintptr_t>(owner);
  record.answer = answer;
  AppendDialogRecord(record);
  return answer;
}

}  // namespace win32
