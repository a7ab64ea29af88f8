// Automation strings (BSTR) and variants.
#ifndef WIN32_OLEAUT32_BSTR_H_
#define WIN32_OLEAUT32_BSTR_H_

#include <cstddef>
#include <cstdint>

#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;
// A length-prefixed string; SysAllocString(nullptr) is null.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR string);
UINT SysStringLen(BSTR string);

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI4 = 19;

// An automation object (oleaut32/dispatch.h).
class IDispatch;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    ULONG ulVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};
// How many BSTRs exist in the process now, so tests can tell that their
// owners freed them.
size_t LiveBstrCountForTesting();

void VariantInit(VARIANT* variant);
// Frees what the variant owns (a BSTR, an interface reference) and makes it
// VT_EMPTY.
HRESULT VariantClear(VARIANT* variant);

}  // namespace win32

#endif  // WIN32_OLEAUT32_BSTR_H_
