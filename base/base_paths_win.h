// Keys of PathService for the Windows folders, and their provider.
#ifndef BASE_BASE_PATHS_WIN_H_
#define BASE_BASE_PATHS_WIN_H_

namespace base {

class FilePath;

enum BasePathKeyWin {
  PATH_WIN_START = 100,

  WINDOWS_DIR = 101,  // C:\Windows
  SYSTEM_DIR = 102,   // C:\Windows\System32
  // The Program Files folder of this process's bitness.
  PROGRAM_FILES_DIR = 103,
  // The 32-bit Program Files folder ("Program Files (x86)" on a 64-bit
  // system).
  PROGRAM_FILES_X86_DIR = 104,
  // The native Program Files folder.
  PROGRAM_FILES_6432_DIR = 105,
  INTERNET_CACHE_DIR = 106,
  COMMON_START_MENU_DIR = 107,  // all users' Start menu programs
  START_MENU_DIR = 108,         // the user's Start menu programs
  COMMON_STARTUP_DIR = 109,
  USER_STARTUP_DIR = 110,
  ROAMING_APP_DATA_DIR = 111,
  LOCAL_APP_DATA_DIR = 112,
  COMMON_APP_DATA_DIR = 113,
  APP_SHORTCUTS_DIR = 114,
  COMMON_DESKTOP_DIR = 115,
  QUICK_LAUNCH_DIR = 116,
  TASKBAR_PINS_DIR = 117,
  IMPLICIT_APP_SHORTCUTS_DIR = 118,
  WINDOWS_FONTS_DIR = 119,
  // A temporary directory only administrators can write: SystemTemp in the
  // Windows folder, else Program Files, whichever the process may write.
  SYSTEM_TEMP_DIR = 120,
  ONE_DRIVE_DIR = 121,  // only when the user has one

  PATH_WIN_END
};

// Answers the keys above, EXE_FILE, MODULE_FILE, USER_DESKTOP_DIR and
// SOURCE_ROOT_DIR (two levels above EXE_DIR).
bool PathProviderWin(int key, FilePath* result);

}  // namespace base

#endif  // BASE_BASE_PATHS_WIN_H_
