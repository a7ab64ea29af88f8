// Classes served by a program of their own (CLSCTX_LOCAL_SERVER). The
// stand-in starts no COM servers: a class answers from its registration
// alone. A class with a "LocalServer32" key under HKEY_CLASSES_ROOT\CLSID is
// registered, and its creation fails with CO_E_SERVER_EXEC_FAILURE, as when
// the server program did not come up; any other class is not registered.
#ifndef WIN32_OLE32_LOCAL_SERVER_H_
#define WIN32_OLE32_LOCAL_SERVER_H_

#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE =
    static_cast<HRESULT>(0x80080005);

// Used by CoCreateInstance. REGDB_E_CLASSNOTREG or CO_E_SERVER_EXEC_FAILURE;
// *|object| stays null.
HRESULT CreateLocalServerObject(const GUID& clsid, void** object);

}  // namespace win32

#endif  // WIN32_OLE32_LOCAL_SERVER_H_
