// Removes the version directories of an install directory that neither the
// browser executable nor a waiting new executable needs, and the old
// executables left beside them, never touching a version of which an
// executable or library is in use.
#ifndef INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_
#define INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_

#include "base/files/file_path.h"

namespace installer {

// True when everything that was to be deleted was deleted. When the version
// of neither "lumora.exe" nor "new_lumora.exe" can be read, no directory is
// known to be needed: nothing is deleted and the result is false (unless
// there is nothing to delete).
bool DeleteOldVersions(const base::FilePath& install_dir);

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_
