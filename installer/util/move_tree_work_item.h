// A work item that moves a file or tree to a destination, first moving any
// existing destination aside; with duplicate checking, a destination that
// already holds the source's hierarchy is kept and only the source goes.
#ifndef INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
#define INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

class MoveTreeWorkItem : public WorkItem {
 public:
  // Backups go into new directories under |temp_path|.
  MoveTreeWorkItem(const base::FilePath& source_path,
                   const base::FilePath& dest_path,
                   const base::FilePath& temp_path, MoveTreeOptions options);
  ~MoveTreeWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  bool RollbackLeftoversRemain() const override {
    return file_conductor_.UndoLeftoversRemain();
  }

  const base::FilePath source_path_;
  const base::FilePath dest_path_;
  FileConductor file_conductor_;
  const MoveTreeOptions options_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
