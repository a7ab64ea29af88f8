// COM basics: interfaces, GUIDs and the per-thread apartment state with its
// initialisation spies.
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

}  // namespace win32

#endif  // WIN32_OLE32_COM_H_
