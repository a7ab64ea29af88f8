// Icons. Only the system's stock icons exist here: each is a fixed handle
// that a window can be given (WM_SETICON) and that tests can name again.
#ifndef WIN32_USER32_ICONS_H_
#define WIN32_USER32_ICONS_H_

#include <cstdint>

#include "win32/types.h"
#include "win32/user32/window_messages.h"

namespace win32 {

// A resource named by number.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id));
}

inline constexpr WORD kIdiApplication = 32512;
inline constexpr WORD kIdiError = 32513;
inline constexpr WORD kIdiQuestion = 32514;
inline constexpr WORD kIdiWarning = 32515;
inline constexpr WORD kIdiInformation = 32516;
inline const LPCWSTR IDI_APPLICATION = MAKEINTRESOURCEW(kIdiApplication);
inline const LPCWSTR IDI_ERROR = MAKEINTRESOURCEW(kIdiError);
inline const LPCWSTR IDI_QUESTION = MAKEINTRESOURCEW(kIdiQuestion);
inline const LPCWSTR IDI_WARNING = MAKEINTRESOURCEW(kIdiWarning);
inline const LPCWSTR IDI_INFORMATION = MAKEINTRESOURCEW(kIdiInformation);

inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// A stock icon (null |module|, one of the IDI_ ids). Anything else: null
// with ERROR_RESOURCE_NAME_NOT_FOUND (no module here carries icons).
HICON LoadIconW(HINSTANCE module, LPCWSTR name);

// The stock icon's id of |icon|, or 0 when it is not a stock icon.
int StockIconId(HICON icon);

}  // namespace win32

#endif  // WIN32_USER32_ICONS_H_
