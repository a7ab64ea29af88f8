// COM and Windows Runtime basics: per-thread apartment state with its
// initialisation spies, BSTR and VARIANT, and Windows Runtime strings. No
// COM class is registered on this machine, so activation fails as it does
// for an unregistered class.
#ifndef WIN32_OLE32_COM_H_
#define WIN32_OLE32_COM_H_

#include <cstddef>

#include "win32/types.h"

namespace win32 {

using IID = GUID;
using REFIID = const IID&;

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IInitializeSpy = {
    0x00000034, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool IsEqualGUID(const GUID& a, const GUID& b);

// The base of every COM interface.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Told about every apartment initialisation and uninitialisation of the
// thread it is registered on.
class IInitializeSpy : public IUnknown {
 public:
  virtual HRESULT PreInitialize(DWORD coinit, DWORD current_apartment_refs) = 0;
  virtual HRESULT PostInitialize(HRESULT result, DWORD coinit,
                                 DWORD new_apartment_refs) = 0;
  virtual HRESULT PreUninitialize(DWORD current_apartment_refs) = 0;
  virtual HRESULT PostUninitialize(DWORD new_apartment_refs) = 0;

 protected:
  ~IInitializeSpy() = default;
};

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

enum APTTYPE {
  APTTYPE_CURRENT = -1,
  APTTYPE_STA = 0,
  APTTYPE_MTA = 1,
  APTTYPE_NA = 2,
  APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER {
  APTTYPEQUALIFIER_NONE = 0,
  APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

// S_OK for the thread's first initialisation, S_FALSE for a further one in
// the same mode (each needs its CoUninitialize), RPC_E_CHANGED_MODE (not
// counted) in the other mode. The first single-threaded apartment of the
// process is its main one.
// An injected "CoInitializeEx" fault makes it return HRESULT_FROM_WIN32 of
// the error and leave the apartment as it was.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
void CoUninitialize();
// CO_E_NOTINITIALIZED for a thread outside any apartment; a thread of a
// process with a multithreaded apartment is in it implicitly.
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);
HRESULT CoRegisterInitializeSpy(IInitializeSpy* spy, ULARGE_INTEGER* cookie);
HRESULT CoRevokeInitializeSpy(ULARGE_INTEGER cookie);

// ---- Windows Runtime
enum RO_INIT_TYPE {
  RO_INIT_SINGLETHREADED = 0,
  RO_INIT_MULTITHREADED = 1,
};
HRESULT RoInitialize(RO_INIT_TYPE type);
void RoUninitialize();

struct HSTRING__;
using HSTRING = HSTRING__*;
// Room for a string reference that the caller keeps (no allocation).
struct HSTRING_HEADER {
  union {
    void* Reserved1;
    char Reserved2[24];
  } Reserved;
};

class IInspectable : public IUnknown {
 public:
  virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
  virtual HRESULT GetTrustLevel(int* level) = 0;

 protected:
  ~IInspectable() = default;
};

// The empty string is the null HSTRING. A reference string points at the
// caller's characters (which must end with a NUL at |length|) and lives in
// |header|; deleting it does nothing.
HRESULT WindowsCreateString(const char16_t* text, UINT32 length,
                            HSTRING* string);
HRESULT WindowsCreateStringReference(const char16_t* text, UINT32 length,
                                     HSTRING_HEADER* header, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
// Never null: the empty string reads as u"".
const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
UINT32 WindowsGetStringLen(HSTRING string);
// REGDB_E_CLASSNOTREG: no runtime class is registered here.
HRESULT RoActivateInstance(HSTRING class_id, IInspectable** instance);

// ---- BSTR and VARIANT
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
// A length-prefixed string; SysAllocString(nullptr) is null.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR string);
UINT SysStringLen(BSTR string);

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI4 = 19;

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
  };
};
// How many BSTRs and owned HSTRINGs exist in the process now, so tests can
// tell that their owners freed them.
size_t LiveBstrCountForTesting();
size_t LiveHStringCountForTesting();

void VariantInit(VARIANT* variant);
// Frees what the variant owns (a BSTR, an interface reference) and makes it
// VT_EMPTY.
HRESULT VariantClear(VARIANT* variant);

}  // namespace win32

#endif  // WIN32_OLE32_COM_H_
