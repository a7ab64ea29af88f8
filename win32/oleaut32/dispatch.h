// Automation objects and enumerators of variants. Late binding (type
// information, calls by name) is not provided: the program binds to the
// interfaces it knows.
#ifndef WIN32_OLEAUT32_DISPATCH_H_
#define WIN32_OLEAUT32_DISPATCH_H_

#include "win32/ole32/com.h"
#include "win32/oleaut32/bstr.h"
#include "win32/types.h"

namespace win32 {

inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumVARIANT = {
    0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IDispatch : public IUnknown {
 public:
  // 0 here: no type information.
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;

 protected:
  ~IDispatch() = default;
};

class IEnumVARIANT : public IUnknown {
 public:
  // Fills up to |count| variants; S_FALSE when fewer were left.
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumVARIANT() = default;
};

}  // namespace win32

#endif  // WIN32_OLEAUT32_DISPATCH_H_
