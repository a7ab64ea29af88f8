/*
 * Deletes a path through a FileConductor, which moves it into a backup directory under the temp
 * path. The rollback asks the conductor to undo that move.
 */
#include "installer/util/delete_tree_work_item.h"

namespace installer {

DeleteTreeWorkItem::DeleteTreeWorkItem(const base::FilePath& target_path,
                                       const base::FilePath& temp_path)
    : target_path_(target_path), file_conductor_(temp_path) {}

DeleteTreeWorkItem::~DeleteTreeWorkItem() = default;

bool DeleteTreeWorkItem::DoImpl() {
  if (target_path_.empty()) return true;
  // A target that is already missing also counts as success.
  return file_conductor_.DeleteEntry(target_path_);
}

void DeleteTreeWorkItem::RollbackImpl() {
  if (!file_conductor_.Undo()) set_rollback_incomplete();
}

}  // namespace installer
