/*
 * Answers the keys that are built from other keys by asking PathService for the base key and
 * deriving from it, so an override of the base moves the derived path too. SourceRootPathProvider
 * answers only SOURCE_ROOT_DIR, from an environment variable.
 */
#include "base/base_paths.h"

#include <memory>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"

namespace base {

bool PathProvider(int key, FilePath* result) {
  FilePath path;
  switch (key) {
  case EXE_DIR:
    if (!PathService::Get(EXE_FILE, &path)) return false;
    path = path.DirName();
    break;
  case MODULE_DIR:
    if (!PathService::Get(MODULE_FILE, &path)) return false;
    path = path.DirName();
    break;
  // Both keys are MODULE_DIR itself, unchanged.
  case ASSETS_DIR:
  case OUT_TEST_DATA_DIR:
    if (!PathService::Get(MODULE_DIR, &path)) return false;
    break;
  case TEMP_DIR:
    if (!GetTempDir(&path)) return false;
    break;
  case HOME_DIR:
    path = GetHomeDir();
    break;
  case SOURCE_ROOT_DIR:
    // The Windows provider always answers it first.
    NOTREACHED();
  case GEN_TEST_DATA_DIR:
    if (!PathService::Get(OUT_TEST_DATA_DIR, &path)) return false;
    // For example, an OUT_TEST_DATA_DIR of D:\out gives D:\out\gen.
    path = path.Append(u"gen");
    break;
  case BASE_TEST_DATA_DIR:
    if (!PathService::Get(SOURCE_ROOT_DIR, &path)) return false;
    path = path.Append(u"base").Append(u"test").Append(u"data");
    // Unlike the other cases, this key fails when the directory is absent.
    if (!PathExists(path)) return false;
    break;
  default:
    return false;
  }
  *result = path;
  return true;
}

bool SourceRootPathProvider(int key, FilePath* result) {
  if (key != SOURCE_ROOT_DIR) return false;
  const std::optional<std::string> value =
      Environment::Create()->GetVar("QX_SOURCE_ROOT");
  if (!value) return false;
  FilePath path = FilePath::FromUTF8Unsafe(*value);
  if (!path.IsAbsolute()) {
    FilePath exe_dir;
    // If EXE_DIR is unknown, the relative path is kept as it is and is then tested for existence.
    if (PathService::Get(EXE_DIR, &exe_dir)) path = exe_dir.Append(path);
  }
  if (!DirectoryExists(path)) return false;
  *result = path;
  return true;
}

}  // namespace base
