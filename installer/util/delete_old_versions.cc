/*
 * Deletes the old version directories and old executables of an install directory. The versions
 * named by the file versions of lumora.exe and new_lumora.exe are kept. Every other subdirectory
 * whose name is a four-part version is old, and each old_lumora*.exe is grouped under the
 * directory name its own file version gives. Old directories that no executable names, and
 * executables whose group is not an old directory, are deleted at once as strays. A paired
 * directory goes through DeleteVersion, which first opens every .exe and .dll inside it, and the
 * paired executables, exclusively, so a version with any of them in use is left whole.
 */
#include "installer/util/delete_old_versions.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/file_version_info.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"

namespace installer {

namespace {

constexpr char16_t kBrowserExe[] = u"lumora.exe";
constexpr char16_t kNewBrowserExe[] = u"new_lumora.exe";
constexpr char16_t kOldBrowserExePattern[] = u"old_lumora*.exe";

using DirectorySet = std::set<base::FilePath>;
using ExecutableMap = std::map<base::FilePath, std::vector<base::FilePath>>;

// The name of the version directory that |executable| needs: its file
// version; empty when it has none (or does not exist).
base::FilePath GetExecutableVersionDirName(const base::FilePath& executable) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(executable);
  // A file without version information gives an empty name. That name groups all versionless
  // executables under one key and never equals a directory name.
  if (!info) return base::FilePath();
  return base::FilePath(info->file_version());
}

DirectorySet GetOldVersionDirectories(const base::FilePath& install_dir,
                                      const base::FilePath& keep_a,
                                      const base::FilePath& keep_b) {
  DirectorySet directories;
  base::FileEnumerator enumerator(install_dir, false,
                                  base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    const base::FilePath name = path.BaseName();
    // Only the base name is kept, so it compares directly with the version keys. "2.0.0" has three
    // components and "notes" is not a version, so both stay. An empty keep name equals no
    // directory.
    const base::Version version(base::UTF16ToUTF8(name.value()));
    if (version.IsValid() && version.components().size() == 4 &&
        name != keep_a && name != keep_b) {
      directories.insert(name);
    }
  }
  return directories;
}

ExecutableMap GetOldExecutables(const base::FilePath& install_dir) {
  ExecutableMap executables;
  base::FileEnumerator enumerator(install_dir, false,
                                  base::FileEnumerator::TYPE_FILES,
                                  kOldBrowserExePattern);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    // Executables with the same file version share one entry, in enumeration order.
    executables[GetExecutableVersionDirName(path)].push_back(path);
  }
  return executables;
}

// Opens |path| so that nobody else can read, write or run it while the
// version it belongs to is deleted.
base::File LockFile(const base::FilePath& path) {
  // With FLAG_SHARE_DELETE the files can still be deleted by path while these handles are held,
  // which DeleteVersion relies on.
  return base::File(path, base::File::FLAG_OPEN_EXISTING |
                              base::File::FLAG_READ |
                              base::File::FLAG_EXCLUSIVE_READ |
                              base::File::FLAG_EXCLUSIVE_WRITE |
                              base::File::FLAG_SHARE_DELETE);
}

bool DeleteVersion(const base::FilePath& version_dir,
                   const std::vector<base::FilePath>& old_executables) {
  std::vector<std::pair<base::FilePath, base::File>> locks;
  auto lock = [&](const base::FilePath& path) {
    base::File file = LockFile(path);
    if (!file.IsValid()) {
      LOG(WARNING) << "Failed to delete old version " << version_dir
                   << " because " << path << " is in use.";
      return false;
    }
    locks.emplace_back(path, std::move(file));
    return true;
  };

  // The first file that cannot be locked ends the call before anything is deleted. The handles
  // already taken close when locks is destroyed.
  base::FileEnumerator enumerator(version_dir, true,
                                  base::FileEnumerator::TYPE_FILES);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    if ((path.MatchesExtension(u".exe") || path.MatchesExtension(u".dll")) &&
        !lock(path)) {
      return false;
    }
  }
  for (const base::FilePath& executable : old_executables) {
    if (!lock(executable)) return false;
  }

  bool result = true;
  // Each file is deleted while its handle is still held, so nothing can open it between the check
  // and the deletion. A failure is recorded and the loop goes on.
  for (const auto& [path, file] : locks) {
    if (!base::DeleteFile(path)) {
      PLOG(ERROR) << "Failed to delete locked file " << path;
      result = false;
    }
  }
  // Closing the handles lets the pending deletions finish before the directory tree itself is
  // removed.
  locks.clear();

  if (!base::DeletePathRecursively(version_dir)) {
    PLOG(ERROR) << "Failed to delete version directory " << version_dir;
    result = false;
  }
  return result;
}

}  // namespace

bool DeleteOldVersions(const base::FilePath& install_dir) {
  const base::FilePath keep_new =
      GetExecutableVersionDirName(install_dir.Append(kNewBrowserExe));
  const base::FilePath keep_current =
      GetExecutableVersionDirName(install_dir.Append(kBrowserExe));

  // Enumeration of a missing install directory yields nothing, so both collections are empty and
  // the call returns true.
  const DirectorySet old_directories =
      GetOldVersionDirectories(install_dir, keep_new, keep_current);
  const ExecutableMap old_executables = GetOldExecutables(install_dir);

  // Without a version to keep, the current version's directory and the
  // executable that runs from it would count as old.
  if (keep_new.empty() && keep_current.empty() &&
      (!old_directories.empty() || !old_executables.empty())) {
    LOG(ERROR) << "Not deleting old versions from " << install_dir
               << ": the version of neither lumora.exe nor new_lumora.exe "
                  "can be read.";
    return false;
  }

  bool result = true;
  for (const base::FilePath& name : old_directories) {
    // Directories that an old executable names are handled by DeleteVersion below.
    if (old_executables.count(name)) continue;
    const base::FilePath path = install_dir.Append(name);
    LOG(WARNING) << "Attempting to delete stray directory " << path;
    if (!base::DeletePathRecursively(path)) {
      PLOG(ERROR) << "Failed to delete stray directory " << path;
      result = false;
    }
  }

  for (const auto& [version, executables] : old_executables) {
    if (old_directories.count(version)) continue;
    for (const base::FilePath& executable : executables) {
      LOG(WARNING) << "Attempting to delete stray executable " << executable;
      if (!base::DeleteFile(executable)) {
        PLOG(ERROR) << "Failed to delete stray executable " << executable;
        result = false;
      }
    }
  }

  // A failure on one paired version does not stop the others.
  for (const base::FilePath& name : old_directories) {
    auto executables = old_executables.find(name);
    if (executables == old_executables.end()) continue;
    if (!DeleteVersion(install_dir.Append(name), executables->second)) {
      result = false;
    }
  }
  return result;
}

}  // namespace installer
