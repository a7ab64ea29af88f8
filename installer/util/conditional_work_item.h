// A work item that evaluates a condition when it is done and then does one of
// two other items, and the conditions the set-up driver uses with it.
#ifndef INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_
#define INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "installer/util/work_item.h"

namespace installer {

class WorkItemCondition {
 public:
  virtual ~WorkItemCondition() = default;
  virtual bool ShouldRun() const = 0;
};

class ConditionalWorkItem : public WorkItem {
 public:
  // |condition| and |if_true| may not be null; |if_false| may.
  ConditionalWorkItem(std::unique_ptr<WorkItemCondition> condition,
                      std::unique_ptr<WorkItem> if_true,
                      std::unique_ptr<WorkItem> if_false);
  ~ConditionalWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  bool RollbackLeftoversRemain() const override;

  // Declared so that destruction goes |if_false_|, |if_true_|, |condition_|.
  std::unique_ptr<WorkItemCondition> condition_;
  std::unique_ptr<WorkItem> if_true_;
  std::unique_ptr<WorkItem> if_false_;
  bool condition_result_ = false;
};

// True when the path exists.
class PathExistsCondition : public WorkItemCondition {
 public:
  explicit PathExistsCondition(const base::FilePath& path);
  bool ShouldRun() const override;

 private:
  const base::FilePath key_path_;
};

// True when the file cannot be opened for writing with every kind of sharing
// allowed (another process holds it, or it is a directory); false when it
// opens or does not exist.
class FileInUseCondition : public WorkItemCondition {
 public:
  explicit FileInUseCondition(const base::FilePath& path);
  bool ShouldRun() const override;

 private:
  const base::FilePath path_;
};

// "true" or "false", for log text.
std::string BoolToString(bool value);

}  // namespace installer

#endif  // INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_
