// Raises the machine's Active Setup "Version" of the browser, so that
// Windows runs the per-user stub again for every user who logs on. The value
// is four comma-separated decimal components; the first is the major number
// of this program, the third the selective trigger that an OS upgrade bumps.
#ifndef INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_
#define INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "installer/util/work_item.h"

namespace installer {

class SetRegValueWorkItem;

class UpdateActiveSetupVersionWorkItem : public WorkItem {
 public:
  enum Operation : int32_t {
    // Set the major number; reset the other components when the value comes
    // from an older major.
    UPDATE = 0,
    // The same, and raise the selective trigger by one.
    UPDATE_AND_BUMP_SELECTIVE_TRIGGER = 1,
  };

  // The major number this program writes.
  static constexpr unsigned kActiveSetupMajorVersion = 43;

  // |active_setup_path| is the key under HKEY_LOCAL_MACHINE (default view).
  UpdateActiveSetupVersionWorkItem(const std::u16string& active_setup_path,
                                   Operation operation);
  ~UpdateActiveSetupVersionWorkItem() override;

  // The new "Version" text computed from |existing| (empty when the value is
  // missing). The selective trigger stops at the largest 32-bit value: a
  // wrap to 0 would lower the version and users would never see a rerun.
  static std::u16string ComputeNewVersion(const std::u16string& existing,
                                          Operation operation);

  Operation operation() const { return operation_; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  std::unique_ptr<SetRegValueWorkItem> set_reg_value_work_item_;
  const Operation operation_;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_
