/*
 * Runs an ordered sequence of work items as a single work item: Do runs them in the order added
 * and stops at the first failure, and Rollback undoes those that started, newest first. The list
 * owns each item as a raw pointer held in list_ until it runs and in executed_list_ from the
 * moment it starts. Ignore-failure and disabled rollback set on the list are pushed down to each
 * item as it runs.
 */
#include "installer/util/work_item_list.h"

#include <utility>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/logging.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/copy_tree_work_item.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_reg_key_work_item.h"
#include "installer/util/delete_reg_value_work_item.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/set_reg_value_work_item.h"

namespace installer {

WorkItemList::WorkItemList() = default;

// Frees every item in both sequences without rolling any back, including items a failed Do never
// reached.
WorkItemList::~WorkItemList() {
  while (!list_.empty()) delete TakeFront(list_);
  while (!executed_list_.empty()) delete TakeFront(executed_list_);
}

// static
WorkItem* WorkItemList::TakeFront(ItemSequence& sequence) {
  // The pointer is taken out of the front slot before the slot is removed, so ownership passes to
  // the caller, which deletes the item or stores it in the other sequence.
  WorkItem* item = sequence.front().Take();
  sequence.pop_front();
  return item;
}

void WorkItemList::AddWorkItem(std::unique_ptr<WorkItem> work_item) {
  // From here the list owns the item, which is freed only by the destructor, whether or not it
  // ever runs.
  list_.push_back(work_item.release());
}

// Each Add method returns a pointer the caller does not own and that stays valid while the list
// lives, so the caller can set the item's log message or flags after adding it.
WorkItem*
WorkItemList::AddCallbackWorkItem(DoCallback do_callback,
                                  RollbackCallback rollback_callback) {
  return AddAndReturn(WorkItem::CreateCallbackWorkItem(
      std::move(do_callback), std::move(rollback_callback)));
}

WorkItem* WorkItemList::AddCopyTreeWorkItem(const base::FilePath& source_path,
                                            const base::FilePath& dest_path,
                                            const base::FilePath& temp_path) {
  return AddAndReturn(
      WorkItem::CreateCopyTreeWorkItem(source_path, dest_path, temp_path));
}

WorkItem* WorkItemList::AddAndReturn(std::unique_ptr<WorkItem> item) {
  // The pointer is read before the move because the unique_ptr is empty afterwards.
  WorkItem* result = item.get();
  AddWorkItem(std::move(item));
  return result;
}

WorkItem* WorkItemList::AddCreateDirWorkItem(const base::FilePath& path) {
  return AddAndReturn(WorkItem::CreateCreateDirWorkItem(path));
}

WorkItem* WorkItemList::AddCreateRegKeyWorkItem(win32::HKEY predefined_root,
                                                const std::u16string& path,
                                                win32::DWORD wow64_access) {
  return AddAndReturn(WorkItem::CreateCreateRegKeyWorkItem(predefined_root,
                                                           path, wow64_access));
}

WorkItem* WorkItemList::AddDeleteRegKeyWorkItem(win32::HKEY predefined_root,
                                                const std::u16string& path,
                                                win32::DWORD wow64_access) {
  return AddAndReturn(WorkItem::CreateDeleteRegKeyWorkItem(predefined_root,
                                                           path, wow64_access));
}

WorkItem* WorkItemList::AddDeleteRegValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name) {
  return AddAndReturn(WorkItem::CreateDeleteRegValueWorkItem(
      predefined_root, key_path, wow64_access, value_name));
}

WorkItem* WorkItemList::AddDeleteTreeWorkItem(const base::FilePath& target_path,
                                              const base::FilePath& temp_path) {
  return AddAndReturn(
      WorkItem::CreateDeleteTreeWorkItem(target_path, temp_path));
}

WorkItem* WorkItemList::AddMoveTreeWorkItem(const base::FilePath& source_path,
                                            const base::FilePath& dest_path,
                                            const base::FilePath& temp_path,
                                            MoveTreeOptions options) {
  return AddAndReturn(WorkItem::CreateMoveTreeWorkItem(source_path, dest_path,
                                                       temp_path, options));
}

WorkItem* WorkItemList::AddSetRegValueFromCallbackWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    GetValueFromExistingCallback get_value_callback) {
  return AddAndReturn(WorkItem::CreateSetRegValueFromCallbackWorkItem(
      predefined_root, key_path, wow64_access, value_name,
      std::move(get_value_callback)));
}

WorkItem* WorkItemList::AddSetRegQwordValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    uint64_t value_data, bool overwrite) {
  return AddAndReturn(WorkItem::CreateSetRegQwordValueWorkItem(
      predefined_root, key_path, wow64_access, value_name, value_data,
      overwrite));
}

WorkItem* WorkItemList::AddSetRegDwordValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    win32::DWORD value_data, bool overwrite) {
  return AddAndReturn(WorkItem::CreateSetRegDwordValueWorkItem(
      predefined_root, key_path, wow64_access, value_name, value_data,
      overwrite));
}

WorkItem* WorkItemList::AddSetRegStringValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    const std::u16string& value_data, bool overwrite) {
  return AddAndReturn(WorkItem::CreateSetRegStringValueWorkItem(
      predefined_root, key_path, wow64_access, value_name, value_data,
      overwrite));
}

bool WorkItemList::DoImpl() {
  VLOG(1) << "Beginning execution of work item list " << log_message();
  while (!list_.empty()) {
    // Pushing to the front keeps executed_list_ newest-first, the order RollbackImpl needs.
    // Example: for items A, B, C with B failing, executed_list_ holds B then A, and C stays in
    // list_, never run or rolled back.
    WorkItem* work_item = TakeFront(list_);
    // The item counts as executed before it runs, so a rollback also
    // reaches an item that failed part-way.
    executed_list_.push_front(work_item);
    // Flags are only widened, never cleared: an ignoring list makes each item ignore, and a list
    // without rollback disables each item's. With ignore set, every item's Do returns true and the
    // loop runs to the end.
    if (ignore_failure()) work_item->set_ignore_failure(true);
    if (!rollback_enabled()) work_item->set_rollback_enabled(false);
    if (!work_item->Do()) {
      LOG(ERROR) << "item execution failed " << work_item->log_message();
      LOG(ERROR) << "Failed execution of work item list " << log_message();
      return false;
    }
  }
  VLOG(1) << "Successful execution of work item list " << log_message();
  return true;
}

void WorkItemList::RollbackImpl() {
  // Each item's own Rollback checks its rollback flag. Any child that reports itself incomplete
  // marks the list incomplete, though RollbackLeftoversRemain can still clear that.
  for (const base::CheckedPtr<WorkItem>& work_item : executed_list_) {
    work_item->Rollback();
    if (!work_item->rollback_complete()) set_rollback_incomplete();
  }
}

// Re-asks every started item once the whole rollback is over, so a leftover that a later-undone
// item took away no longer counts; nested lists answer the same way. An empty executed_list_ gives
// false.
bool WorkItemList::RollbackLeftoversRemain() const {
  for (const base::CheckedPtr<WorkItem>& work_item : executed_list_) {
    if (!work_item->rollback_complete()) return true;
  }
  return false;
}

}  // namespace installer
