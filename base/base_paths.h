// Keys of PathService for the program's own, temporary and home
// directories, answered on every platform.
#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

#include "base/base_paths_win.h"

namespace base {

class FilePath;

enum BasePathKey {
  PATH_START = 0,

  EXE_FILE = 1,     // the executable's full path
  MODULE_FILE = 2,  // the full path of the module holding this code
  EXE_DIR = 3,      // the directory of EXE_FILE
  MODULE_DIR = 4,   // the directory of MODULE_FILE
  ASSETS_DIR = 5,   // where the program's data files live (MODULE_DIR)
  TEMP_DIR = 6,     // the temporary directory
  HOME_DIR = 7,     // the user's profile directory
  USER_DESKTOP_DIR = 8,
  CURRENT_DIR = 9,       // read afresh on every query, never cached
  SOURCE_ROOT_DIR = 10,  // the source tree ("QX_SOURCE_ROOT" when set)
  OUT_TEST_DATA_DIR = 11,
  GEN_TEST_DATA_DIR = 12,   // OUT_TEST_DATA_DIR\gen
  BASE_TEST_DATA_DIR = 13,  // SOURCE_ROOT_DIR\base\test\data, when it exists

  PATH_END
};

// The provider of the keys above that derive from other keys. Asks
// PathService for what it derives from, so overrides carry through.
bool PathProvider(int key, FilePath* result);

// Answers SOURCE_ROOT_DIR from the environment variable "QX_SOURCE_ROOT",
// when that names an existing directory (a relative value is taken below
// EXE_DIR).
bool SourceRootPathProvider(int key, FilePath* result);

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
