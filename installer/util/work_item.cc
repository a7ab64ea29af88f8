/*
 * Implements the shared Do and Rollback wrappers around each item's DoImpl and RollbackImpl, plus
 * one factory per item kind that returns a new item for the caller to own. Do records the state
 * and applies the item's ignore-failure setting. In tests, a process-wide hook can also turn a
 * success into a failure, so the caller rolls back a change that really happened. The factories
 * only forward their arguments to the concrete constructors; the registry-value ones pick a
 * SetRegValueWorkItem constructor by the type of the data they pass.
 */
#include "installer/util/work_item.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/copy_tree_work_item.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_reg_key_work_item.h"
#include "installer/util/delete_reg_value_work_item.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/set_reg_value_work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// One hook is shared by every item in the process and read on each counted success, so a test sets
// it once for a whole list. Being atomic, a store on one thread is seen by a Do on another.
std::atomic<WorkItemFailureHook> g_failure_hook{nullptr};

}  // namespace

void SetWorkItemFailureHookForTesting(WorkItemFailureHook hook) {
  g_failure_hook.store(hook);
}

WorkItem::WorkItem() = default;

WorkItem::~WorkItem() = default;

bool WorkItem::Do() {
  const bool result = DoImpl();
  // The state becomes kAfterDo whether or not DoImpl succeeded, since a failed DoImpl may still
  // have changed something for Rollback to undo.
  state_ = kAfterDo;
  // The hook is asked only after DoImpl succeeded on an item whose failure counts; a true answer
  // returns false with the change left in place.
  if (result && !ignore_failure_) {
    if (const WorkItemFailureHook hook = g_failure_hook.load(); hook && hook())
      return false;
  }
  // Example: with DoImpl false and ignore_failure set, Do returns true; with DoImpl false and
  // ignore_failure clear, it returns false.
  return result || ignore_failure_;
}

// RollbackImpl is skipped when rollback is disabled, yet the state still moves to kAfterRollback.
// So state() tells only that Rollback was called, not that anything was undone.
void WorkItem::Rollback() {
  if (rollback_enabled_) RollbackImpl();
  state_ = kAfterRollback;
}

// Each factory hands its arguments, moving any callbacks, to the concrete constructor and keeps no
// reference to the item it returns.
std::unique_ptr<CallbackWorkItem>
WorkItem::CreateCallbackWorkItem(DoCallback do_callback,
                                 RollbackCallback rollback_callback) {
  return std::make_unique<CallbackWorkItem>(std::move(do_callback),
                                            std::move(rollback_callback));
}

std::unique_ptr<WorkItem> WorkItem::CreateConditionalWorkItem(
    std::unique_ptr<WorkItemCondition> condition,
    std::unique_ptr<WorkItem> if_true, std::unique_ptr<WorkItem> if_false) {
  return std::make_unique<ConditionalWorkItem>(
      std::move(condition), std::move(if_true), std::move(if_false));
}

std::unique_ptr<CopyTreeWorkItem>
WorkItem::CreateCopyTreeWorkItem(const base::FilePath& source_path,
                                 const base::FilePath& dest_path,
                                 const base::FilePath& temp_path) {
  return std::make_unique<CopyTreeWorkItem>(source_path, dest_path, temp_path);
}

std::unique_ptr<CreateDirWorkItem>
WorkItem::CreateCreateDirWorkItem(const base::FilePath& path) {
  return std::make_unique<CreateDirWorkItem>(path);
}

std::unique_ptr<CreateRegKeyWorkItem>
WorkItem::CreateCreateRegKeyWorkItem(win32::HKEY predefined_root,
                                     const std::u16string& path,
                                     win32::DWORD wow64_access) {
  return std::make_unique<CreateRegKeyWorkItem>(predefined_root, path,
                                                wow64_access);
}

std::unique_ptr<DeleteRegKeyWorkItem>
WorkItem::CreateDeleteRegKeyWorkItem(win32::HKEY predefined_root,
                                     const std::u16string& path,
                                     win32::DWORD wow64_access) {
  return std::make_unique<DeleteRegKeyWorkItem>(predefined_root, path,
                                                wow64_access);
}

std::unique_ptr<DeleteRegValueWorkItem> WorkItem::CreateDeleteRegValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name) {
  return std::make_unique<DeleteRegValueWorkItem>(predefined_root, key_path,
                                                  wow64_access, value_name);
}

std::unique_ptr<DeleteTreeWorkItem>
WorkItem::CreateDeleteTreeWorkItem(const base::FilePath& target_path,
                                   const base::FilePath& temp_path) {
  return std::make_unique<DeleteTreeWorkItem>(target_path, temp_path);
}

std::unique_ptr<MoveTreeWorkItem> WorkItem::CreateMoveTreeWorkItem(
    const base::FilePath& source_path, const base::FilePath& dest_path,
    const base::FilePath& temp_path, MoveTreeOptions options) {
  return std::make_unique<MoveTreeWorkItem>(source_path, dest_path, temp_path,
                                            options);
}

// The string, DWORD and QWORD factories differ only in the value type, which selects the
// SetRegValueWorkItem constructor overload; overwrite passes through unchanged.
std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegStringValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    const std::u16string& value_data, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(predefined_root, key_path,
                                               wow64_access, value_name,
                                               value_data, overwrite);
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegDwordValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    win32::DWORD value_data, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(predefined_root, key_path,
                                               wow64_access, value_name,
                                               value_data, overwrite);
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegQwordValueWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    uint64_t value_data, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(predefined_root, key_path,
                                               wow64_access, value_name,
                                               value_data, overwrite);
}

// The callback takes the place of fixed data and is moved into the item; as a OnceCallback it can
// run at most once.
std::unique_ptr<SetRegValueWorkItem>
WorkItem::CreateSetRegValueFromCallbackWorkItem(
    win32::HKEY predefined_root, const std::u16string& key_path,
    win32::DWORD wow64_access, const std::u16string& value_name,
    GetValueFromExistingCallback get_value_callback) {
  return std::make_unique<SetRegValueWorkItem>(predefined_root, key_path,
                                               wow64_access, value_name,
                                               std::move(get_value_callback));
}

// The new list starts empty; items go in through its Add methods before Do.
std::unique_ptr<WorkItemList> WorkItem::CreateWorkItemList() {
  return std::make_unique<WorkItemList>();
}

}  // namespace installer
