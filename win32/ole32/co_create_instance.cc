/*
 * Creates a COM object by trying each allowed context in turn: the shell's and then the firewall's
 * in-process factories, then a local server.
 */
#include "win32/ole32/co_create_instance.h"

#include "win32/errors.h"
#include "win32/firewallapi/firewall.h"
#include "win32/ole32/local_server.h"
#include "win32/shell32/shell_objects.h"

namespace win32 {

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context,
                         REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return static_cast<HRESULT>(0x80040110);  // No aggregation.
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (context & CLSCTX_INPROC_SERVER) {
    hr = CreateShellObject(clsid, iid, object);
    // REGDB_E_CLASSNOTREG means the factory does not know the class; any other result, success or
    // failure, is final.
    if (hr != REGDB_E_CLASSNOTREG) return hr;
    hr = CreateFirewallObject(clsid, iid, object);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (context & CLSCTX_LOCAL_SERVER)
    hr = CreateLocalServerObject(clsid, object);
  return hr;
}

}  // namespace win32
