/*
 * Replaces the destination tree with a copy of the source. The delete and the copy both go through
 * one conductor, whose Undo is the rollback; a failed undo marks the rollback incomplete.
 */
#include "installer/util/copy_tree_work_item.h"

namespace installer {

CopyTreeWorkItem::CopyTreeWorkItem(const base::FilePath& source_path,
                                   const base::FilePath& dest_path,
                                   const base::FilePath& temp_path)
    : source_path_(source_path), dest_path_(dest_path),
      file_conductor_(temp_path) {}

CopyTreeWorkItem::~CopyTreeWorkItem() = default;

bool CopyTreeWorkItem::DoImpl() {
  // A missing destination is fine.
  if (!file_conductor_.DeleteEntry(dest_path_)) return false;
  return file_conductor_.CopyEntry(source_path_, dest_path_);
}

void CopyTreeWorkItem::RollbackImpl() {
  if (!file_conductor_.Undo()) set_rollback_incomplete();
}

}  // namespace installer
