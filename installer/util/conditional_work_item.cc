/*
 * Picks one of two work items at Do time by asking a condition. It keeps the answer so that
 * rollback and the leftover check reach the same branch, and it passes a partial undo of that
 * branch upward. Two conditions are defined: a path-exists test, and a write-open probe for a file
 * that is held.
 */
#include "installer/util/conditional_work_item.h"

#include <sstream>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace installer {

ConditionalWorkItem::ConditionalWorkItem(
    std::unique_ptr<WorkItemCondition> condition,
    std::unique_ptr<WorkItem> if_true, std::unique_ptr<WorkItem> if_false)
    : condition_(std::move(condition)), if_true_(std::move(if_true)),
      if_false_(std::move(if_false)) {
  CHECK(condition_);
  CHECK(if_true_);
}

ConditionalWorkItem::~ConditionalWorkItem() = default;

bool ConditionalWorkItem::DoImpl() {
  condition_result_ = condition_->ShouldRun();
  VLOG(1) << "Condition for " << log_message() << " evaluated to "
          << BoolToString(condition_result_);
  if (condition_result_) return if_true_->Do();
  if (if_false_) return if_false_->Do();
  // A false condition with no else item succeeds without running anything, and rollback then finds
  // no branch to undo.
  return true;
}

void ConditionalWorkItem::RollbackImpl() {
  VLOG(1) << "Rolling back conditional item " << log_message();
  // The condition is not asked again: what ran at Do is what is undone.
  WorkItem* ran = condition_result_ ? if_true_.get() : if_false_.get();
  if (!ran) return;
  ran->Rollback();
  // A partial undo of the chosen branch makes this item's rollback incomplete too.
  if (!ran->rollback_complete()) set_rollback_incomplete();
}

bool ConditionalWorkItem::RollbackLeftoversRemain() const {
  const WorkItem* ran = condition_result_ ? if_true_.get() : if_false_.get();
  return ran && !ran->rollback_complete();
}

PathExistsCondition::PathExistsCondition(const base::FilePath& path)
    : key_path_(path) {}

bool PathExistsCondition::ShouldRun() const {
  return base::PathExists(key_path_);
}

FileInUseCondition::FileInUseCondition(const base::FilePath& path)
    : path_(path) {}

bool FileInUseCondition::ShouldRun() const {
  win32::HANDLE handle =
      win32::CreateFileW(path_.value().c_str(), win32::FILE_WRITE_DATA,
                         win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE |
                             win32::FILE_SHARE_DELETE,
                         nullptr, win32::OPEN_EXISTING, 0, nullptr);
  // The open worked, so nothing holds the file in a way that blocks writing; the handle is closed
  // at once.
  if (handle != win32::INVALID_HANDLE_VALUE) {
    win32::CloseHandle(handle);
    return false;
  }
  const win32::DWORD error = win32::GetLastError();
  // Only a missing file or missing folder reads as not in use; any other failure, such as a
  // sharing violation, reads as in use.
  return error != win32::ERROR_FILE_NOT_FOUND &&
         error != win32::ERROR_PATH_NOT_FOUND;
}

std::string BoolToString(bool value) {
  std::ostringstream stream;
  stream << (value ? "true" : "false");
  return stream.str();
}

}  // namespace installer
