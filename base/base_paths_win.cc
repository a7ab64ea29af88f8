/*
 * Answers Windows path keys from the shell, the loader and the system-directory calls.
 * PathProviderWin first looks the key up in a table of single shell folders, then falls into a
 * switch for keys that need their own call or that build on another key through PathService, such
 * as the Quick Launch chain. Every path that returns false leaves *result untouched.
 */
#include "base/base_paths_win.h"

#include <initializer_list>
#include <string_view>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/windows_version.h"
#include "win32/kernel32/system_directories.h"
#include "win32/shell32/known_folders.h"
#include "win32/kernel32/module.h"
#include "win32/ole32/task_memory.h"
#include "win32/types.h"

namespace base {

namespace {

// A shell folder by its CSIDL; false when the shell fails.
bool GetCsidlPath(int csidl, FilePath* path) {
  char16_t buffer[win32::MAX_PATH] = {};
  // Any negative HRESULT is a failure; any non-negative one yields the buffer's contents.
  if (win32::SHGetFolderPathW(nullptr, csidl, nullptr,
                              win32::SHGFP_TYPE_CURRENT, buffer) < 0) {
    return false;
  }
  *path = FilePath(std::u16string_view(buffer));
  return true;
}

// A shell folder by its known-folder id; false when the shell fails.
bool GetKnownFolderPath(const win32::KNOWNFOLDERID& id, FilePath* path) {
  char16_t* folder = nullptr;
  const win32::HRESULT hr =
      win32::SHGetKnownFolderPath(id, 0, nullptr, &folder);
  if (hr >= 0) {
    // A success must come with a string; a null one crashes here instead of building a path from
    // null.
    CHECK(folder);
    *path = FilePath(std::u16string_view(folder));
  }
  // This is reached on both paths; CoTaskMemFree accepts null, so the case where nothing was
  // allocated is covered too.
  win32::CoTaskMemFree(folder);
  return hr >= 0;
}

bool GetModulePath(win32::HMODULE module, FilePath* path) {
  char16_t buffer[win32::MAX_PATH] = {};
  // The call returns the full buffer size when it truncates. For example, a 300-character path
  // with MAX_PATH 260 returns 260, which the test below rejects.
  const win32::DWORD length =
      win32::GetModuleFileNameW(module, buffer, win32::MAX_PATH);
  // A truncated name is not the module's path.
  if (length == 0 || length >= win32::MAX_PATH) return false;
  *path = FilePath(std::u16string_view(buffer, length));
  return true;
}

// The module whose code this is.
win32::HMODULE ThisModule() {
  win32::HMODULE module = nullptr;
  // Looks up the module that contains ThisModule's own address. The unchanged-refcount flag means
  // the handle needs no release. If the call fails, module stays null and MODULE_FILE fails.
  win32::GetModuleHandleExW(
      win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
          win32::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<win32::LPCWSTR>(&ThisModule), &module);
  return module;
}

// The keys answered by one shell folder each.
struct CsidlKey {
  int key;
  int csidl;
};
constexpr CsidlKey kCsidlKeys[] = {
    {USER_DESKTOP_DIR, win32::CSIDL_DESKTOPDIRECTORY},
    {PROGRAM_FILES_DIR, win32::CSIDL_PROGRAM_FILES},
    {PROGRAM_FILES_6432_DIR, win32::CSIDL_PROGRAM_FILES},
    {INTERNET_CACHE_DIR, win32::CSIDL_INTERNET_CACHE},
    {COMMON_START_MENU_DIR, win32::CSIDL_COMMON_PROGRAMS},
    {START_MENU_DIR, win32::CSIDL_PROGRAMS},
    {COMMON_STARTUP_DIR, win32::CSIDL_COMMON_STARTUP},
    {USER_STARTUP_DIR, win32::CSIDL_STARTUP},
    {ROAMING_APP_DATA_DIR, win32::CSIDL_APPDATA},
    {LOCAL_APP_DATA_DIR, win32::CSIDL_LOCAL_APPDATA},
    {COMMON_APP_DATA_DIR, win32::CSIDL_COMMON_APPDATA},
    {COMMON_DESKTOP_DIR, win32::CSIDL_COMMON_DESKTOPDIRECTORY},
    {WINDOWS_FONTS_DIR, win32::CSIDL_FONTS},
};

// The Windows or system directory; empty when the call fails.
FilePath SystemDirectory(win32::UINT (*call)(win32::LPWSTR, win32::UINT)) {
  // The buffer is zero-filled because the length the call returns is not used; a failed call
  // therefore yields an empty path.
  char16_t buffer[win32::MAX_PATH] = {};
  call(buffer, win32::MAX_PATH);
  return FilePath(std::u16string_view(buffer));
}

// The path of |base_key| with |names| appended.
bool Below(int base_key, std::initializer_list<std::u16string_view> names,
           FilePath* path) {
  if (!PathService::Get(base_key, path)) return false;
  // Each name adds one component in order. For example, ...\Roaming plus the three Quick Launch
  // names gives ...\Roaming\Microsoft\Internet Explorer\Quick Launch.
  for (std::u16string_view name : names) *path = path->Append(name);
  return true;
}

}  // namespace

bool PathProviderWin(int key, FilePath* result) {
  // The table is searched first. A key found there returns the shell's answer directly, success or
  // not, and never reaches the switch.
  for (const CsidlKey& entry : kCsidlKeys) {
    if (entry.key == key) return GetCsidlPath(entry.csidl, result);
  }

  FilePath path;
  switch (key) {
  case EXE_FILE:
    // A null module asks for the executable's own file.
    if (!GetModulePath(nullptr, &path)) return false;
    break;
  case MODULE_FILE: {
    const win32::HMODULE module = ThisModule();
    if (!module || !GetModulePath(module, &path)) return false;
    break;
  }
  case SOURCE_ROOT_DIR:
    // Two levels above the executable's directory, as the build lays it
    // out; whether it exists is the caller's concern.
    PathService::Get(EXE_DIR, &path);
    // For example, an EXE_DIR of X:\a\b\c becomes X:\a.
    path = path.DirName().DirName();
    break;
  case WINDOWS_DIR:
    path = SystemDirectory(&win32::GetWindowsDirectoryW);
    break;
  case SYSTEM_DIR:
    path = SystemDirectory(&win32::GetSystemDirectoryW);
    break;
  case PROGRAM_FILES_X86_DIR: {
    // On an x86 system there is no separate 32-bit folder, so the plain Program Files CSIDL is
    // used; elsewhere CSIDL_PROGRAM_FILESX86 gives the 32-bit one.
    const bool x86 = win::WindowsVersionInfo::GetArchitecture() ==
                     win::WindowsVersionInfo::kX86Architecture;
    if (!GetCsidlPath(x86 ? win32::CSIDL_PROGRAM_FILES
                          : win32::CSIDL_PROGRAM_FILESX86,
                      &path)) {
      return false;
    }
    break;
  }
  case APP_SHORTCUTS_DIR:
    if (!GetKnownFolderPath(win32::FOLDERID_ApplicationShortcuts, &path)) {
      return false;
    }
    break;
  case QUICK_LAUNCH_DIR:
    if (!Below(ROAMING_APP_DATA_DIR,
               {u"Microsoft", u"Internet Explorer", u"Quick Launch"}, &path)) {
      return false;
    }
    break;
  case TASKBAR_PINS_DIR:
    // Both pinned-item keys ask PathService for QUICK_LAUNCH_DIR, which in turn asks for
    // ROAMING_APP_DATA_DIR, so an override of either one moves them.
    if (!Below(QUICK_LAUNCH_DIR, {u"User Pinned", u"TaskBar"}, &path)) {
      return false;
    }
    break;
  case IMPLICIT_APP_SHORTCUTS_DIR:
    if (!Below(QUICK_LAUNCH_DIR, {u"User Pinned", u"ImplicitAppShortcuts"},
               &path)) {
      return false;
    }
    break;
  case SYSTEM_TEMP_DIR: {
    // Only a directory the process may write is a usable temporary
    // directory.
    FilePath windows;
    if (PathService::Get(WINDOWS_DIR, &windows)) {
      path = windows.Append(u"SystemTemp");
      if (PathIsWritable(path)) break;
    }
    // This is reached when SystemTemp is unknown or not writable; the lookup overwrites path with
    // Program Files, which must also be writable.
    if (PathService::Get(PROGRAM_FILES_DIR, &path) && PathIsWritable(path)) {
      break;
    }
    return false;
  }
  case ONE_DRIVE_DIR:
    // Returns false when the shell reports no such folder for the user.
    if (!GetKnownFolderPath(win32::FOLDERID_SkyDrive, &path)) return false;
    break;
  default:
    return false;
  }
  *result = path;
  return true;
}

}  // namespace base
