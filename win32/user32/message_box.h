// Message boxes. Nothing is drawn and nobody answers at this machine: each
// box is written to the machine's dialog journal and answered at once with
// the configured button (win32/machine/dialog_answers.h).
#ifndef WIN32_USER32_MESSAGE_BOX_H_
#define WIN32_USER32_MESSAGE_BOX_H_

#include "win32/types.h"

namespace win32 {

// Buttons (the low four bits of the type).
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
// Other style bits that callers pass; they change nothing here.
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

// Shows |text| under |caption| (the box shows "Error" for a null one) and
// returns the button pressed. The journal keeps both as given, null as
// empty. 0 with ERROR_INVALID_PARAMETER for an unknown button
// set; an injected "MessageBoxW" fault (match: the text) fails the call
// with its error before anything is shown.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace win32

#endif  // WIN32_USER32_MESSAGE_BOX_H_
