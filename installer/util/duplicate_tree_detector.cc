/*
 * Walks source and destination in step. It compares each entry's kind and, for files, its size,
 * and stops at the first difference or error.
 */
#include "installer/util/duplicate_tree_detector.h"

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace installer {

bool IsIdenticalFileHierarchy(const base::FilePath& source,
                              const base::FilePath& destination) {
  base::File::Info source_info;
  if (!base::GetFileInfo(source, &source_info)) {
    PLOG(ERROR) << "Failed to get file info for source path: " << source;
    return false;
  }
  base::File::Info destination_info;
  if (!base::GetFileInfo(destination, &destination_info)) {
    const win32::DWORD error = win32::GetLastError();
    // A missing destination is the ordinary negative answer, so only other errors are logged.
    if (error != win32::ERROR_FILE_NOT_FOUND &&
        error != win32::ERROR_PATH_NOT_FOUND) {
      PLOG(ERROR) << "Failed to get file info for destination path: "
                  << destination;
    }
    return false;
  }
  if (source_info.is_directory != destination_info.is_directory) {
    VLOG(1) << "Path types differ: " << source << " vs " << destination;
    return false;
  }
  // Files compare by size alone: two 10-byte files with different contents count as identical.
  if (!source_info.is_directory) {
    if (source_info.size == destination_info.size) return true;
    VLOG(1) << "Files differ in size: " << source << "(" << source_info.size
            << ") vs " << destination << "(" << destination_info.size << ")";
    return false;
  }

  // Only the source's children are listed, so entries found only under the destination are never
  // seen. Each recursive call descends one level.
  base::FileEnumerator enumerator(
      source, /*recursive=*/false,
      base::FileEnumerator::TYPE_FILES | base::FileEnumerator::TYPE_DIRECTORIES,
      std::u16string(), base::FileEnumerator::SEARCH_MATCH_ONLY,
      base::FileEnumerator::ERRORS_STOP);
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    const base::FilePath destination_entry =
        destination.Append(entry.BaseName());
    if (!IsIdenticalFileHierarchy(entry, destination_entry)) {
      VLOG(1) << "Sub-hierarchy differs: " << entry << " vs "
              << destination_entry;
      return false;
    }
  }
  // ERRORS_STOP ends the loop at the first failed read. Checking the error here keeps a partly
  // read directory from counting as identical.
  if (enumerator.GetError() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed to enumerate files in directory: " << source
                << " with error: "
                << base::File::ErrorToString(enumerator.GetError());
    return false;
  }
  return true;
}

}  // namespace installer
