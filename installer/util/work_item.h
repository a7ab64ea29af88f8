// A work item is one reversible change to the machine: Do performs it and
// Rollback undoes it. Every install, update, registration and uninstall is
// built from them; the factories below create each kind the toolkit has.
#ifndef INSTALLER_UTIL_WORK_ITEM_H_
#define INSTALLER_UTIL_WORK_ITEM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/functional/callback_forward.h"
#include "win32/types.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class CallbackWorkItem;
class CopyTreeWorkItem;
class CreateDirWorkItem;
class CreateRegKeyWorkItem;
class DeleteRegKeyWorkItem;
class DeleteRegValueWorkItem;
class DeleteTreeWorkItem;
class MoveTreeWorkItem;
class SetRegValueWorkItem;
class WorkItemCondition;
class WorkItemList;

// How a move-tree item treats its source and destination.
struct MoveTreeOptions {
  // When the destination already holds the source's hierarchy, the move only
  // deletes the source.
  bool check_duplicates = false;
  // A source that cannot be deleted after being copied does not fail the
  // move.
  bool lenient_deletion = false;
  // The source is a working copy that the run can make again (its unpacked
  // archive), never the only copy of anything: a rollback that cannot move
  // it back deletes it from the destination instead, so that the
  // destination's earlier contents can come back. So no later item may put
  // inside the destination what may be the only copy of anything (none puts
  // more than its own copies into the new version's folder).
  bool expendable_source = false;
};

class WorkItem {
 public:
  enum State : int32_t {
    kBeforeDo = 0,
    kAfterDo = 1,
    kAfterRollback = 2,
  };

  using DoCallback = base::OnceCallback<bool(const CallbackWorkItem&)>;
  using RollbackCallback = base::OnceCallback<void(const CallbackWorkItem&)>;
  // Computes a new string value from the existing one.
  using GetValueFromExistingCallback =
      base::OnceCallback<std::u16string(const std::u16string&)>;

  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  // Releases the item's resources; never undoes its change.
  virtual ~WorkItem();

  // Performs the change. True on success, or whatever happened when the
  // item ignores failures.
  bool Do();
  // Undoes what Do did, when rollback is enabled.
  void Rollback();

  void set_ignore_failure(bool ignore_failure) {
    ignore_failure_ = ignore_failure;
  }
  bool ignore_failure() const { return ignore_failure_; }
  void set_rollback_enabled(bool rollback_enabled) {
    rollback_enabled_ = rollback_enabled;
  }
  bool rollback_enabled() const { return rollback_enabled_; }
  void set_log_message(const std::string& log_message) {
    log_message_ = log_message;
  }
  const std::string& log_message() const { return log_message_; }
  State state() const { return state_; }
  // False once a Rollback could not undo all of the change and what it left
  // is still there: what it could not put back is kept where the item's
  // error records say. A later rollback of another item may yet take a
  // leftover away (moving back the directory that holds it), so this is
  // asked after the whole rollback.
  bool rollback_complete() const {
    return rollback_complete_ || !RollbackLeftoversRemain();
  }

  // Factories; each returns a new item owned by the caller.
  static std::unique_ptr<CallbackWorkItem>
  CreateCallbackWorkItem(DoCallback do_callback,
                         RollbackCallback rollback_callback);
  // |if_false| may be empty; |condition| and |if_true| may not.
  static std::unique_ptr<WorkItem>
  CreateConditionalWorkItem(std::unique_ptr<WorkItemCondition> condition,
                            std::unique_ptr<WorkItem> if_true,
                            std::unique_ptr<WorkItem> if_false);
  static std::unique_ptr<CopyTreeWorkItem>
  CreateCopyTreeWorkItem(const base::FilePath& source_path,
                         const base::FilePath& dest_path,
                         const base::FilePath& temp_path);
  static std::unique_ptr<CreateDirWorkItem>
  CreateCreateDirWorkItem(const base::FilePath& path);
  static std::unique_ptr<CreateRegKeyWorkItem>
  CreateCreateRegKeyWorkItem(win32::HKEY predefined_root,
                             const std::u16string& path,
                             win32::DWORD wow64_access);
  static std::unique_ptr<DeleteRegKeyWorkItem>
  CreateDeleteRegKeyWorkItem(win32::HKEY predefined_root,
                             const std::u16string& path,
                             win32::DWORD wow64_access);
  static std::unique_ptr<DeleteRegValueWorkItem> CreateDeleteRegValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name);
  static std::unique_ptr<DeleteTreeWorkItem>
  CreateDeleteTreeWorkItem(const base::FilePath& target_path,
                           const base::FilePath& temp_path);
  static std::unique_ptr<MoveTreeWorkItem> CreateMoveTreeWorkItem(
      const base::FilePath& source_path, const base::FilePath& dest_path,
      const base::FilePath& temp_path, MoveTreeOptions options);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegStringValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      const std::u16string& value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegDwordValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      win32::DWORD value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegQwordValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      uint64_t value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem>
  CreateSetRegValueFromCallbackWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      GetValueFromExistingCallback get_value_callback);
  static std::unique_ptr<WorkItemList> CreateWorkItemList();

 protected:
  WorkItem();

  // Performs the change; may read rollback_enabled() to skip saving what a
  // rollback would need.
  virtual bool DoImpl() = 0;
  // Undoes exactly what DoImpl did, also after a DoImpl that failed part-way
  // or changed nothing.
  virtual void RollbackImpl() = 0;
  // For RollbackImpl: part of the change could not be undone.
  void set_rollback_incomplete() { rollback_complete_ = false; }
  // Asked once a rollback was incomplete: whether what it left is still
  // there. An item that cannot tell answers true.
  virtual bool RollbackLeftoversRemain() const { return true; }

 private:
  State state_ = kBeforeDo;
  bool ignore_failure_ = false;
  bool rollback_enabled_ = true;
  bool rollback_complete_ = true;
  std::string log_message_;
};

// Tests only: called after each item whose failure would count has done its
// work successfully; a true answer makes that item report failure, so that
// a test can roll a whole install back from each of its items in turn.
// Null (the default) fails no item.
using WorkItemFailureHook = bool (*)();
void SetWorkItemFailureHookForTesting(WorkItemFailureHook hook);

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_H_
