// A work item that deletes a file or tree by moving it into a backup
// directory; the rollback moves it back, and destroying the item after a
// successful run removes the backup.
#ifndef INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

class DeleteTreeWorkItem : public WorkItem {
 public:
  // An empty |target_path| makes an item that does nothing.
  DeleteTreeWorkItem(const base::FilePath& target_path,
                     const base::FilePath& temp_path);
  ~DeleteTreeWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  bool RollbackLeftoversRemain() const override {
    return file_conductor_.UndoLeftoversRemain();
  }

  const base::FilePath target_path_;
  FileConductor file_conductor_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_
