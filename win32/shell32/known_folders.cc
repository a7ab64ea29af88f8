/*
 * Answers the shell's folder queries with fixed paths under C:\, with the per-user ones built from
 * the machine's user name. SHGetFolderPathW copies into the caller's MAX_PATH buffer and can
 * create the folder chain, while SHGetKnownFolderPath hands back a CoTaskMemAlloc copy. Both
 * consult fault::Check with the folder path before giving an answer. CopyOut is shared with the
 * temp, Windows and system directory queries: it returns the length on success, or the size needed
 * with the NUL.
 */
#include "win32/kernel32/system_directories.h"
#include "win32/shell32/known_folders.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "win32/ole32/com.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/ole32/task_memory.h"

namespace win32 {

namespace {

constexpr char16_t kWindows[] = u"C:\\Windows";
constexpr char16_t kSystem[] = u"C:\\Windows\\system32";

// Every per-user folder hangs off this profile path.
std::u16string Profile() { return u"C:\\Users\\" + machine::UserName(); }
std::u16string Roaming() { return Profile() + u"\\AppData\\Roaming"; }
std::u16string Local() { return Profile() + u"\\AppData\\Local"; }
std::u16string CommonPrograms() {
  return u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
}
std::u16string UserPrograms() {
  return Roaming() + u"\\Microsoft\\Windows\\Start Menu\\Programs";
}

// The folder of |csidl|; empty for one this machine does not know.
std::u16string CsidlFolder(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return Profile() + u"\\Desktop";
    case CSIDL_PROGRAMS:
      return UserPrograms();
    case CSIDL_PERSONAL:
      return Profile() + u"\\Documents";
    case CSIDL_STARTUP:
      return UserPrograms() + u"\\Startup";
    case CSIDL_MYMUSIC:
      return Profile() + u"\\Music";
    case CSIDL_MYVIDEO:
      return Profile() + u"\\Videos";
    case CSIDL_MYPICTURES:
      return Profile() + u"\\Pictures";
    case CSIDL_FONTS:
      return std::u16string(kWindows) + u"\\Fonts";
    case CSIDL_COMMON_PROGRAMS:
      return CommonPrograms();
    case CSIDL_COMMON_STARTUP:
      return CommonPrograms() + u"\\Startup";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return u"C:\\Users\\Public\\Desktop";
    case CSIDL_COMMON_DOCUMENTS:
      return u"C:\\Users\\Public\\Documents";
    case CSIDL_APPDATA:
      return Roaming();
    case CSIDL_LOCAL_APPDATA:
      return Local();
    case CSIDL_INTERNET_CACHE:
      return Local() + u"\\Microsoft\\Windows\\INetCache";
    case CSIDL_COMMON_APPDATA:
      return u"C:\\ProgramData";
    case CSIDL_WINDOWS:
      return kWindows;
    case CSIDL_SYSTEM:
      return kSystem;
    case CSIDL_PROGRAM_FILES:
      return u"C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86:
      return u"C:\\Program Files (x86)";
    case CSIDL_PROFILE:
      return Profile();
    default:
      return std::u16string();
  }
}

// Creates |folder| and the folders above it.
void CreateChain(const std::u16string& folder) {
  for (size_t i = 3; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\') {
      CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
    }
  }
}

UINT CopyOut(const std::u16string& text, LPWSTR buffer, UINT size) {
  // A null or short buffer is left untouched and gets the size needed with the NUL; success
  // returns the length without it. C:\Windows has 10 characters, so a null buffer reports 11.
  if (!buffer || size < text.size() + 1) {
    return static_cast<UINT>(text.size() + 1);
  }
  memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return static_cast<UINT>(text.size());
}

bool FolderExists(const std::u16string& folder) {
  std::string host;
  struct stat st;
  // Maps the machine path onto the host and stats it there; a path that does not map counts as
  // missing.
  return ToHostPath(folder, &host) && stat(host.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags,
                         LPWSTR path) {
  (void)window;
  (void)token;
  (void)flags;
  if (!path) return E_INVALIDARG;
  // Emptied first, so every later failure leaves an empty string.
  path[0] = 0;
  // The create flag is stripped before the lookup and acted on separately below.
  const std::u16string folder = CsidlFolder(csidl & ~CSIDL_FLAG_CREATE);
  // Paths that would not fit with their NUL in MAX_PATH units are rejected, so the CopyOut below
  // always fits.
  if (folder.empty() || folder.size() >= MAX_PATH) return E_INVALIDARG;
  // Checked before any folder is created, so an injected failure leaves the disk unchanged.
  if (DWORD error = fault::Check("SHGetFolderPathW", folder)) {
    return HRESULT_FROM_WIN32(error);
  }
  if (csidl & CSIDL_FLAG_CREATE) CreateChain(folder);
  CopyOut(folder, path, MAX_PATH);
  return S_OK;
}

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& id, DWORD flags, HANDLE token,
                             LPWSTR* path) {
  (void)flags;
  (void)token;
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  std::u16string folder;
  if (IsEqualGUID(id, FOLDERID_ApplicationShortcuts)) {
    folder = Local() + u"\\Microsoft\\Windows\\Application Shortcuts";
  } else if (IsEqualGUID(id, FOLDERID_Downloads)) {
    folder = Profile() + u"\\Downloads";
  } else if (IsEqualGUID(id, FOLDERID_LocalAppData)) {
    folder = Local();
  } else if (IsEqualGUID(id, FOLDERID_RoamingAppData)) {
    folder = Roaming();
  } else if (IsEqualGUID(id, FOLDERID_SkyDrive)) {
    folder = Profile() + u"\\OneDrive";
    // Only this folder is checked for existence, and before the fault check, so a missing OneDrive
    // folder wins over an injected fault.
    if (!FolderExists(folder)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  } else {
    return E_INVALIDARG;
  }
  if (DWORD error = fault::Check("SHGetKnownFolderPath", folder)) {
    return HRESULT_FROM_WIN32(error);
  }
  // Sized for the text and its NUL.
  auto* text = static_cast<LPWSTR>(
      CoTaskMemAlloc((folder.size() + 1) * sizeof(char16_t)));
  if (!text) return E_OUTOFMEMORY;
  CopyOut(folder, text, static_cast<UINT>(folder.size() + 1));
  *path = text;
  return S_OK;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  std::u16string folder;
  // Takes the first of TMP, TEMP and USERPROFILE whose value fits. GetEnvironmentVariableW returns
  // 0 for an unset name, and more than MAX_PATH (the size it would need) for a value that is too
  // long.
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
    char16_t value[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) {
      folder.assign(value, length);
      break;
    }
  }
  // With no usable variable, or a path that cannot be canonicalised, the answer falls back to the
  // Windows folder.
  if (folder.empty()) folder = kWindows;
  std::u16string full;
  if (!CanonicalizeWindowsPath(folder, &full)) full = kWindows;
  if (full.back() != u'\\') full.push_back(u'\\');
  // Cleared even when the buffer is too small and only the needed size comes back.
  SetLastError(ERROR_SUCCESS);
  return CopyOut(full, buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOut(kWindows, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOut(kSystem, buffer, size);
}

}  // namespace win32
