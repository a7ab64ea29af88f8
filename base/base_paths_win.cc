#include "base/base_paths_win.h"

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/windows_version.h"
#include "win32/known_folders.h"
#include "win32/module.h"
#include "win32/task_memory.h"
#include "win32/types.h"

namespace base {

namespace {

// A shell folder by its CSIDL; false when the shell fails.
bool GetCsidlPath(int csidl, FilePath* path) {
  char16_t buffer[win32::MAX_PATH] = {};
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
    CHECK(folder);
    *path = FilePath(std::u16string_view(folder));
  }
  win32::CoTaskMemFree(folder);
  return hr >= 0;
}

bool GetModulePath(win32::HMODULE module, FilePath* path) {
  char16_t buffer[win32::MAX_PATH] = {};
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
  win32::GetModuleHandleExW(
      win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
          win32::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<win32::LPCWSTR>(&ThisModule), &module);
  return module;
}

}  // namespace

bool PathProviderWin(int key, FilePath* result) {
  FilePath path;
  switch (key) {
  case EXE_FILE:
    if (!GetModulePath(nullptr, &path)) return false;
    break;
  case MODULE_FILE: {
    const win32::HMODULE module = ThisModule();
    if (!module || !GetModulePath(module, &path)) return false;
    break;
  }
  case USER_DESKTOP_DIR:
    if (!GetCsidlPath(win32::CSIDL_DESKTOPDIRECTORY, &path)) return false;
    break;
  case SOURCE_ROOT_DIR:
    // Two levels above the executable's directory, as the build lays it
    // out; whether it exists is the caller's concern.
    PathService::Get(EXE_DIR, &path);
    path = path.DirName().DirName();
    break;
  case WINDOWS_DIR: {
    char16_t buffer[win32::MAX_PATH] = {};
    win32::GetWindowsDirectoryW(buffer, win32::MAX_PATH);
    path = FilePath(std::u16string_view(buffer));
    break;
  }
  case SYSTEM_DIR: {
    char16_t buffer[win32::MAX_PATH] = {};
    win32::GetSystemDirectoryW(buffer, win32::MAX_PATH);
    path = FilePath(std::u16string_view(buffer));
    break;
  }
  case PROGRAM_FILES_DIR:
  case PROGRAM_FILES_6432_DIR:
    if (!GetCsidlPath(win32::CSIDL_PROGRAM_FILES, &path)) return false;
    break;
  case PROGRAM_FILES_X86_DIR: {
    const bool x86 = win::WindowsVersionInfo::GetArchitecture() ==
                     win::WindowsVersionInfo::kX86Architecture;
    if (!GetCsidlPath(x86 ? win32::CSIDL_PROGRAM_FILES
                          : win32::CSIDL_PROGRAM_FILESX86,
                      &path)) {
      return false;
    }
    break;
  }
  case INTERNET_CACHE_DIR:
    if (!GetCsidlPath(win32::CSIDL_INTERNET_CACHE, &path)) return false;
    break;
  case COMMON_START_MENU_DIR:
    if (!GetCsidlPath(win32::CSIDL_COMMON_PROGRAMS, &path)) return false;
    break;
  case START_MENU_DIR:
    if (!GetCsidlPath(win32::CSIDL_PROGRAMS, &path)) return false;
    break;
  case COMMON_STARTUP_DIR:
    if (!GetCsidlPath(win32::CSIDL_COMMON_STARTUP, &path)) return false;
    break;
  case USER_STARTUP_DIR:
    if (!GetCsidlPath(win32::CSIDL_STARTUP, &path)) return false;
    break;
  case ROAMING_APP_DATA_DIR:
    if (!GetCsidlPath(win32::CSIDL_APPDATA, &path)) return false;
    break;
  case LOCAL_APP_DATA_DIR:
    if (!GetCsidlPath(win32::CSIDL_LOCAL_APPDATA, &path)) return false;
    break;
  case COMMON_APP_DATA_DIR:
    if (!GetCsidlPath(win32::CSIDL_COMMON_APPDATA, &path)) return false;
    break;
  case APP_SHORTCUTS_DIR:
    if (!GetKnownFolderPath(win32::FOLDERID_ApplicationShortcuts, &path)) {
      return false;
    }
    break;
  case COMMON_DESKTOP_DIR:
    if (!GetCsidlPath(win32::CSIDL_COMMON_DESKTOPDIRECTORY, &path)) {
      return false;
    }
    break;
  case QUICK_LAUNCH_DIR:
    if (!PathService::Get(ROAMING_APP_DATA_DIR, &path)) return false;
    path = path.Append(u"Microsoft")
               .Append(u"Internet Explorer")
               .Append(u"Quick Launch");
    break;
  case TASKBAR_PINS_DIR:
    if (!PathService::Get(QUICK_LAUNCH_DIR, &path)) return false;
    path = path.Append(u"User Pinned").Append(u"TaskBar");
    break;
  case IMPLICIT_APP_SHORTCUTS_DIR:
    if (!PathService::Get(QUICK_LAUNCH_DIR, &path)) return false;
    path = path.Append(u"User Pinned").Append(u"ImplicitAppShortcuts");
    break;
  case WINDOWS_FONTS_DIR:
    if (!GetCsidlPath(win32::CSIDL_FONTS, &path)) return false;
    break;
  case SYSTEM_TEMP_DIR: {
    // Only a directory the process may write is a usable temporary
    // directory.
    FilePath windows;
    if (PathService::Get(WINDOWS_DIR, &windows)) {
      path = windows.Append(u"SystemTemp");
      if (PathIsWritable(path)) break;
    }
    if (PathService::Get(PROGRAM_FILES_DIR, &path) && PathIsWritable(path)) {
      break;
    }
    return false;
  }
  case ONE_DRIVE_DIR:
    if (!GetKnownFolderPath(win32::FOLDERID_SkyDrive, &path)) return false;
    break;
  default:
    return false;
  }
  *result = path;
  return true;
}

}  // namespace base
