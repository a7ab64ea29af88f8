/*
 * Creates version information through the platform reader, which returns null when the file has no
 * usable version resource.
 */
#include "base/file_version_info.h"

#include "base/file_version_info_win.h"
#include "base/files/file_path.h"

namespace base {

// static
std::unique_ptr<FileVersionInfo> FileVersionInfo::CreateFileVersionInfo(
    const FilePath& file_path) {
  return FileVersionInfoWin::CreateFileVersionInfoWin(file_path);
}

}  // namespace base
