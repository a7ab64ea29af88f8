// What the machine's user answers when the program shows a message box or an
// HTML dialog, and the journal of every box and dialog shown. Nobody sits at
// this machine, so nothing ever waits for input: each call answers at once
// from the configuration and leaves a record that tests read.
//
// The answers are environment settings, so child processes inherit them:
//   WIN32_MESSAGE_BOX_ANSWER   the button pressed: a number (IDOK 1, IDCANCEL
//                              2, IDABORT 3, IDRETRY 4, IDIGNORE 5, IDYES 6,
//                              IDNO 7, IDTRYAGAIN 10, IDCONTINUE 11) or one of
//                              "ok", "cancel", "abort", "retry", "ignore",
//                              "yes", "no", "tryagain", "continue". Unset, or
//                              a button the box does not have: the box is
//                              dismissed (Cancel, else No, else Abort, else
//                              OK).
//   WIN32_HTML_DIALOG_ANSWER   how the page closes: "number:<n>" (the page
//                              returns the integer n), "string:<text>" (the
//                              page returns the UTF-8 text), "fail" (the HTML
//                              engine fails, E_FAIL, without showing
//                              anything). Unset or anything else: the user
//                              closes the window and the page returns nothing.
//
// The journal is the file "dialog_journal.txt" under the machine root, one
// record a line, shared by every process of the machine.
#ifndef WIN32_MACHINE_DIALOG_ANSWERS_H_
#define WIN32_MACHINE_DIALOG_ANSWERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr char kMessageBoxAnswerVariable[] = "WIN32_MESSAGE_BOX_ANSWER";
inline constexpr char kHtmlDialogAnswerVariable[] = "WIN32_HTML_DIALOG_ANSWER";

// The configured message-box button, when one is set and recognised.
std::optional<int> ConfiguredMessageBoxAnswer();

struct HtmlDialogAnswer {
  enum class Kind { kClosed, kNumber, kString, kFail };
  Kind kind = Kind::kClosed;
  int32_t number = 0;
  std::u16string text;
};
HtmlDialogAnswer ConfiguredHtmlDialogAnswer();

struct DialogRecord {
  enum class Kind { kMessageBox, kHtmlDialog };
  Kind kind = Kind::kMessageBox;
  // Message boxes: the text and caption shown, the style flags, the owner
  // window and the button that answered.
  std::u16string text;
  std::u16string caption;
  UINT flags = 0;
  uintptr_t owner = 0;
  int answer = 0;
  // HTML dialogs: the page's URL, the argument passed to it (its text when
  // a string, else empty), the options text, the dialog window's style and
  // small icon (a stock icon's id, 0 for none) when it closed, and the
  // owner window. The page's return value is in |answer| (a number) or in
  // |text| (a string).
  std::u16string url;
  std::u16string argument;
  std::u16string options;
  DWORD window_style = 0;
  int small_icon = 0;
};

// Adds |record| to the machine's journal.
void AppendDialogRecord(const DialogRecord& record);
// Every record of the machine's journal, oldest first.
std::vector<DialogRecord> DialogJournal();
void ClearDialogJournal();

}  // namespace win32

#endif  // WIN32_MACHINE_DIALOG_ANSWERS_H_
