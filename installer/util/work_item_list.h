// A work item that owns an ordered list of work items: Do runs them front to
// back and stops at the first failure; Rollback, which the list's owner
// calls, undoes the items that ran, the failed one included, most recent
// first. Lists nest.
#ifndef INSTALLER_UTIL_WORK_ITEM_LIST_H_
#define INSTALLER_UTIL_WORK_ITEM_LIST_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/memory/checked_ptr.h"
#include "installer/util/work_item.h"

namespace installer {

class WorkItemList : public WorkItem {
 public:
  WorkItemList();
  ~WorkItemList() override;

  // Takes ownership and appends |work_item| to the pending items.
  virtual void AddWorkItem(std::unique_ptr<WorkItem> work_item);

  // Each creates an item through the matching factory of WorkItem, appends
  // it and returns it, still owned by the list.
  virtual WorkItem* AddCallbackWorkItem(DoCallback do_callback,
                                        RollbackCallback rollback_callback);
  virtual WorkItem* AddCopyTreeWorkItem(const base::FilePath& source_path,
                                        const base::FilePath& dest_path,
                                        const base::FilePath& temp_path);
  virtual WorkItem* AddCreateDirWorkItem(const base::FilePath& path);
  virtual WorkItem* AddCreateRegKeyWorkItem(win32::HKEY predefined_root,
                                            const std::u16string& path,
                                            win32::DWORD wow64_access);
  virtual WorkItem* AddDeleteRegKeyWorkItem(win32::HKEY predefined_root,
                                            const std::u16string& path,
                                            win32::DWORD wow64_access);
  virtual WorkItem* AddDeleteRegValueWorkItem(win32::HKEY predefined_root,
                                              const std::u16string& key_path,
                                              win32::DWORD wow64_access,
                                              const std::u16string& value_name);
  virtual WorkItem* AddDeleteTreeWorkItem(const base::FilePath& target_path,
                                          const base::FilePath& temp_path);
  virtual WorkItem* AddMoveTreeWorkItem(const base::FilePath& source_path,
                                        const base::FilePath& dest_path,
                                        const base::FilePath& temp_path,
                                        MoveTreeOptions options);
  virtual WorkItem* AddSetRegValueFromCallbackWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      GetValueFromExistingCallback get_value_callback);
  virtual WorkItem* AddSetRegQwordValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      uint64_t value_data, bool overwrite);
  virtual WorkItem* AddSetRegDwordValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      win32::DWORD value_data, bool overwrite);
  virtual WorkItem* AddSetRegStringValueWorkItem(
      win32::HKEY predefined_root, const std::u16string& key_path,
      win32::DWORD wow64_access, const std::u16string& value_name,
      const std::u16string& value_data, bool overwrite);

 protected:
  bool DoImpl() override;
  void RollbackImpl() override;
  bool RollbackLeftoversRemain() const override;

 private:
  // The sequences hold checked pointers to the items the list owns.
  using ItemSequence = std::list<base::CheckedPtr<WorkItem>>;

  // Removes the first item of |sequence| and hands it to the caller.
  static WorkItem* TakeFront(ItemSequence& sequence);

  // Adds |item| through AddWorkItem and returns it, for the Add*WorkItem
  // helpers.
  WorkItem* AddAndReturn(std::unique_ptr<WorkItem> item);

  // Not yet run, in the order they were added.
  ItemSequence list_;
  // Already run, most recent first.
  ItemSequence executed_list_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_LIST_H_
