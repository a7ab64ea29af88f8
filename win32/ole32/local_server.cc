/*
 * Decides the outcome of creating a local-server class from the registry alone. ServerKeyPath
 * turns the class id into the path CLSID\{...}\LocalServer32, and CreateLocalServerObject opens
 * that path under HKEY_CLASSES_ROOT.
 */
#include "win32/ole32/local_server.h"

#include <cstdio>
#include <string>

#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace win32 {

namespace {

std::u16string ServerKeyPath(const GUID& clsid) {
  // 38 characters of braced upper-case hex in 8-4-4-4-12 groups, plus the NUL, fill the 39 bytes.
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                clsid.Data1, clsid.Data2, clsid.Data3, clsid.Data4[0],
                clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4],
                clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  std::u16string path = u"CLSID\\";
  // The text is ASCII, so widening each char keeps the same characters.
  for (const char* c = text; *c; ++c) path.push_back(static_cast<char16_t>(*c));
  return path + u"\\LocalServer32";
}

}  // namespace

HRESULT CreateLocalServerObject(const GUID& clsid, void** object) {
  *object = nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ServerKeyPath(clsid).c_str(), 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  // Only the key's existence matters: it is closed at once and the class is reported as registered
  // but not started.
  RegCloseKey(key);
  return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace win32
