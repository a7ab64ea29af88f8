/*
 * Carries out and rolls back MoveTreeWorkItem through its FileConductor. The conductor deletes,
 * moves and keeps backups under the temp path, and it is the only state that DoImpl leaves behind
 * for RollbackImpl.
 */
#include "installer/util/move_tree_work_item.h"

#include "installer/util/duplicate_tree_detector.h"

namespace installer {

MoveTreeWorkItem::MoveTreeWorkItem(const base::FilePath& source_path,
                                   const base::FilePath& dest_path,
                                   const base::FilePath& temp_path,
                                   MoveTreeOptions options)
    : source_path_(source_path), dest_path_(dest_path),
      file_conductor_(temp_path), options_(options) {}

MoveTreeWorkItem::~MoveTreeWorkItem() = default;

bool MoveTreeWorkItem::DoImpl() {
  // When duplicate checking finds the same hierarchy, the destination stays untouched and only the
  // source is removed; expendable_source is passed on to that removal.
  if (options_.check_duplicates &&
      IsIdenticalFileHierarchy(source_path_, dest_path_)) {
    // The destination already holds the same files: keep it as it is.
    return file_conductor_.DeleteEntry(source_path_,
                                       options_.expendable_source);
  }
  // The existing destination is removed through the conductor first, so the move targets an empty
  // path and Undo can bring the old destination back.
  if (!file_conductor_.DeleteEntry(dest_path_)) return false;
  return file_conductor_.MoveEntry(source_path_, dest_path_,
                                   options_.lenient_deletion,
                                   options_.expendable_source);
}

void MoveTreeWorkItem::RollbackImpl() {
  // A failed Undo does not stop the rollback; it only marks it incomplete.
  if (!file_conductor_.Undo()) set_rollback_incomplete();
}

}  // namespace installer
