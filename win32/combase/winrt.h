// Windows Runtime basics: initialisation and strings. The only runtime
// classes registered on this machine are the Store's install control
// (app_install_control.h); activating any other fails as it does for an
// unregistered class.
#ifndef WIN32_COMBASE_WINRT_H_
#define WIN32_COMBASE_WINRT_H_

#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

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
// REGDB_E_CLASSNOTREG for a class that is not registered here.
HRESULT RoActivateInstance(HSTRING class_id, IInspectable** instance);

// How many owned HSTRINGs exist in the process now, so tests can tell that
// their owners freed them.
size_t LiveHStringCountForTesting();

}  // namespace win32

#endif  // WIN32_COMBASE_WINRT_H_
