// Execute protection of files in the temporary directories: a deny entry
// for the execute right, for everyone.
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/security_util.h"
#include "base/win/sid.h"
#include "win32/advapi32/acl.h"
#include "win32/kernel32/file_types.h"

namespace base {

bool PreventExecuteMapping(const FilePath& path) {
  return PreventExecuteMappingInternal(path, false);
}

// Unless |skip_path_check| is set, |path| must lie below TEMP_DIR or, for an administrator with
// default elevation, below the secure temporary directory. Both sides go through MakeLongFilePath
// before the comparison. Any other path returns false with nothing changed.
bool PreventExecuteMappingInternal(const FilePath& path, bool skip_path_check) {
  if (!skip_path_check) {
    const FilePath long_path = MakeLongFilePath(path);
    std::vector<FilePath> allowed_dirs;
    FilePath dir;
    if (PathService::Get(TEMP_DIR, &dir)) allowed_dirs.push_back(dir);
    if (IsUserAdminWithDefaultElevation() && GetSecureTempDirectory(&dir)) {
      allowed_dirs.push_back(dir);
    }
    bool allowed = false;
    for (const FilePath& allowed_dir : allowed_dirs) {
      if (MakeLongFilePath(allowed_dir).IsParent(long_path)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return false;
  }

  // "WD" is the SDDL alias for the Everyone group.
  const std::optional<std::vector<win::Sid>> everyone =
      win::Sid::FromSddlStringVector({u"WD"});
  // A failed conversion aborts instead of returning false.
  CHECK(everyone);
  // The deny entry covers |path| alone: it is not inherited and not applied below it.
  return win::DenyAccessToPath(path, *everyone, win32::FILE_EXECUTE,
                               win32::NO_INHERITANCE, /*recursive=*/false);
}

}  // namespace base
