// Creation of COM objects. The in-process classes known here are the
// shell's (win32/shell32/shell_objects.h) and the firewall's
// (win32/firewallapi/firewall.h); a local-server class answers from the
// registry (win32/ole32/local_server.h); any other class is not registered. An
// injected "CoCreateInstance" fault (match: the class GUID in braces, upper
// case) makes a creation fail.
#ifndef WIN32_OLE32_CO_CREATE_INSTANCE_H_
#define WIN32_OLE32_CO_CREATE_INSTANCE_H_

#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// CLASS_E_NOAGGREGATION for an outer object, REGDB_E_CLASSNOTREG for a class
// that no context of |context| knows.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context,
                         REFIID iid, void** object);

}  // namespace win32

#endif  // WIN32_OLE32_CO_CREATE_INSTANCE_H_
