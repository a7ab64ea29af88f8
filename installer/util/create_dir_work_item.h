// A work item that creates a directory and any missing ancestors; its
// rollback removes, while they are empty, the directories it created.
#ifndef INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
#define INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_

#include <vector>

#include "base/files/file_path.h"
#include "installer/util/work_item.h"
#include "win32/types.h"

namespace installer {

class CreateDirWorkItem : public WorkItem {
 public:
  explicit CreateDirWorkItem(const base::FilePath& path);
  ~CreateDirWorkItem() override;

  // The top-most directory that Do created; empty when it created none.
  const base::FilePath& top_path() const { return top_path_; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  bool RollbackLeftoversRemain() const override;

  // Creates |path| and missing ancestors; 0 on success, else a Win32 error
  // (ERROR_ALREADY_EXISTS when |path| exists).
  win32::DWORD CreateDirectoryRecursive(const base::FilePath& path_for_messages,
                                        const base::FilePath& path);

  const base::FilePath path_;
  base::FilePath top_path_;
  // The created directories that the rollback could not remove.
  std::vector<base::FilePath> not_removed_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
