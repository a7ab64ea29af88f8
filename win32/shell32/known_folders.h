// Where the machine keeps its well-known folders: the shell's folder
// queries (CSIDL values and known-folder ids). The answers are the machine's layout under
// C:\ for the interactive user (win32/machine/machine.h); they need not exist, except
// for the OneDrive folder, which is answered only when it does. Both queries
// fail on demand (fault injection, matched against the folder's path).
#ifndef WIN32_SHELL32_KNOWN_FOLDERS_H_
#define WIN32_SHELL32_KNOWN_FOLDERS_H_

#include "win32/types.h"

namespace win32 {

inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PROGRAMS = 0x0002;
inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_STARTUP = 0x0007;
inline constexpr int CSIDL_MYMUSIC = 0x000D;
inline constexpr int CSIDL_MYVIDEO = 0x000E;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_FONTS = 0x0014;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_COMMON_STARTUP = 0x0018;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_INTERNET_CACHE = 0x0020;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_MYPICTURES = 0x0027;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

using KNOWNFOLDERID = GUID;
inline constexpr KNOWNFOLDERID FOLDERID_ApplicationShortcuts = {
    0xA3918781,
    0xE5F2,
    0x4890,
    {0xB3, 0xD9, 0xA7, 0xE5, 0x43, 0x32, 0x32, 0x8C}};
inline constexpr KNOWNFOLDERID FOLDERID_SkyDrive = {
    0xA52BBA46,
    0xE9E1,
    0x435F,
    {0xB3, 0xD9, 0x28, 0xDA, 0xA6, 0x48, 0xC0, 0xF6}};
inline constexpr KNOWNFOLDERID FOLDERID_Downloads = {
    0x374DE290,
    0x123F,
    0x4565,
    {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785,
    0x6FBA,
    0x4FCF,
    {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB,
    0x65F9,
    0x4CF6,
    {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

// Writes the folder into |path| (MAX_PATH units). E_INVALIDARG for a CSIDL
// this machine does not know; with CSIDL_FLAG_CREATE the folder is created.
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags,
                         LPWSTR path);
// The folder in memory that the caller frees with CoTaskMemFree
// (win32/ole32/task_memory.h). E_INVALIDARG for an unknown id,
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a OneDrive folder that does
// not exist.
HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& id, DWORD flags, HANDLE token,
                             LPWSTR* path);

}  // namespace win32

#endif  // WIN32_SHELL32_KNOWN_FOLDERS_H_
