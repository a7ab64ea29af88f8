// Where the browser is, or will be, installed: the target of a new
// installation, the directory of an existing one, and a version directory.
// Base folders come from the path service, with the environment as a
// fallback.
#ifndef INSTALLER_UTIL_INSTALL_PATHS_H_
#define INSTALLER_UTIL_INSTALL_PATHS_H_

#include "base/files/file_path.h"

namespace base {
class Version;
}  // namespace base

namespace installer {

class InitialPreferences;

// The existing directory the path service gives for |key| or, failing that,
// the one the key's environment variable names when that is absolute,
// shorter than MAX_PATH and free of "..". Empty when neither exists.
base::FilePath GetEnvFolderFallback(int key);

// The existing directory of |version| (which must be valid) at the given
// level, probing the candidate base folders in order; empty when none.
base::FilePath FindInstalledVersionDirectory(bool system_level,
                                             const base::Version& version);

// Base folder + product path + "Application". Empty when no base folder is
// known: callers fail rather than install relative to the current
// directory.
base::FilePath GetDefaultInstallDirectory(bool system_level);

// The "Application" directory of the installation at the given level, found
// from its uninstall program; empty when there is none.
base::FilePath GetInstalledDirectory(bool system_level);

// The "Application" directory above the uninstall program
// <dir>\<version>\Installer\setup.exe; empty unless the program is absolute
// and free of "..", and the directory is no root and exists.
base::FilePath
GetInstalledDirectoryFromUninstallProgram(const base::FilePath& program);

// The installation target: an existing installation's directory; else, at
// machine level, a "program_files_dir" preference naming one of the
// program-files folders (spelled as the machine spells it); else the
// default directory. A preference naming any other folder is ignored, so
// it can never point the install, and a later uninstall's deletion, at an
// arbitrary folder.
base::FilePath GetInstallPath(bool system_level,
                              const InitialPreferences& preferences);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_PATHS_H_
