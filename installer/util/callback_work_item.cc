/*
 * Runs the creator's callbacks as this item's Do and Rollback. Each OnceCallback is moved out as
 * it runs, so a second Do or Rollback on the same item fails its CHECK.
 */
#include "installer/util/callback_work_item.h"

#include <utility>

#include "base/check.h"

namespace installer {

CallbackWorkItem::CallbackWorkItem(DoCallback do_callback,
                                   RollbackCallback rollback_callback)
    : do_callback_(std::move(do_callback)),
      rollback_callback_(std::move(rollback_callback)) {}

CallbackWorkItem::~CallbackWorkItem() = default;

bool CallbackWorkItem::DoImpl() {
  CHECK(!do_callback_.is_null());
  return std::move(do_callback_).Run(*this);
}

void CallbackWorkItem::RollbackImpl() {
  CHECK(!rollback_callback_.is_null());
  // Cleared first, so a report made from the Do callback cannot mark this rollback incomplete.
  incomplete_reported_ = false;
  std::move(rollback_callback_).Run(*this);
  if (incomplete_reported_) set_rollback_incomplete();
}

}  // namespace installer
