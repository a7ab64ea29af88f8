// URL monikers: the name of a page that the HTML engine loads. A moniker
// here only keeps its URL; binding (fetching the page) is the engine's work.
#ifndef WIN32_URLMON_URL_MONIKER_H_
#define WIN32_URLMON_URL_MONIKER_H_

#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

inline constexpr IID IID_IMoniker = {
    0x0000000F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline constexpr DWORD URL_MK_LEGACY = 0;
inline constexpr DWORD URL_MK_UNIFORM = 1;
inline constexpr DWORD URL_MK_NO_CANONICALIZE = 2;

inline constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4);

class IMoniker : public IUnknown {
 public:
  // The URL, in task memory (CoTaskMemFree); no bind context is needed.
  virtual HRESULT GetDisplayName(void* bind_context, IMoniker* left,
                                 LPWSTR* name) = 0;

 protected:
  ~IMoniker() = default;
};

// A moniker for |url|, which must be absolute: a scheme of two or more
// characters (a letter, then letters, digits, "+", "-" or "."), a ":" and
// something after it. E_INVALIDARG for null pointers or unknown flags,
// MK_E_SYNTAX for any other text; the context moniker is not supported
// (E_NOTIMPL). An injected "CreateURLMonikerEx" fault (match: the URL) makes
// it fail with HRESULT_FROM_WIN32 of the error.
HRESULT CreateURLMonikerEx(IMoniker* context, LPCWSTR url, IMoniker** moniker,
                           DWORD flags);

}  // namespace win32

#endif  // WIN32_URLMON_URL_MONIKER_H_
