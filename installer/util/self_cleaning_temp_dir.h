// A named working directory under a parent directory, made together with
// the parents it needs and removed with them again when it is deleted or
// destroyed. What cannot be removed at once is scheduled for deletion at the
// next restart.
#ifndef INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_
#define INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_

#include <string>

#include "base/files/file_path.h"

namespace installer {

class SelfCleaningTempDir {
 public:
  SelfCleaningTempDir();
  SelfCleaningTempDir(const SelfCleaningTempDir&) = delete;
  SelfCleaningTempDir& operator=(const SelfCleaningTempDir&) = delete;
  // Deletes the directory when it was made.
  ~SelfCleaningTempDir();

  // Creates |parent_dir|\|temp_name| and any missing parents. Fails when
  // this object already holds a directory.
  bool Initialize(const base::FilePath& parent_dir,
                  const std::u16string& temp_name);

  // The working directory; empty until initialised.
  const base::FilePath& path() const { return temp_dir_; }

  // Removes the working directory and the parents made for it (or schedules
  // them for removal at the next restart).
  bool Delete();

  // Forgets the working directory without deleting it, for a caller that
  // must leave what it holds in place.
  void Release();

 private:
  // The top-most ancestor of |parent_dir| that does not exist (|parent_dir|
  // itself at the most); empty when |parent_dir| exists.
  static base::FilePath
  FindTopMissingDirectory(const base::FilePath& parent_dir);

  // The highest directory that Initialize created on the way; empty when the
  // parent existed.
  base::FilePath base_dir_;
  base::FilePath temp_dir_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_
