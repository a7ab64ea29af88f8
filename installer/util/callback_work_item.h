// A work item whose Do and Rollback are callbacks supplied by its creator,
// for logic that no other kind expresses.
#ifndef INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_
#define INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_

#include "base/functional/callback.h"
#include "installer/util/work_item.h"

namespace installer {

class CallbackWorkItem : public WorkItem {
 public:
  // Both callbacks must be non-null; each receives the item itself, so it
  // can read the item's flags and log message, and the rollback callback
  // can report an undo it could not finish.
  CallbackWorkItem(DoCallback do_callback, RollbackCallback rollback_callback);
  ~CallbackWorkItem() override;

  // For the rollback callback: part of the change could not be undone, so
  // the item reports its rollback incomplete. A callback that never calls
  // this claims to have undone everything.
  void ReportRollbackIncomplete() const { incomplete_reported_ = true; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  DoCallback do_callback_;
  RollbackCallback rollback_callback_;
  // The callbacks see the item as const; this is all they may change.
  mutable bool incomplete_reported_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_
