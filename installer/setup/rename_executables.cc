#include "installer/setup/rename_executables.h"

#include <memory>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/setup/install.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/update_helper_work_items.h"
#include "installer/setup/version_key_work_items.h"
#include "installer/util/app_command.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

}  // namespace

InstallStatus RenameExecutables(const base::FilePath& setup_path,
                                const InstallationState& installation_state,
                                const InstallerState& installer_state) {
  const base::FilePath& target = installer_state.target_path();
  const base::FilePath browser = target.Append(u"lumora.exe");
  const base::FilePath new_browser = target.Append(u"new_lumora.exe");
  const base::FilePath old_browser = target.Append(u"old_lumora.exe");
  const base::FilePath proxy = target.Append(u"lumora_proxy.exe");
  const base::FilePath new_proxy = target.Append(u"new_lumora_proxy.exe");
  const base::FilePath old_proxy = target.Append(u"old_lumora_proxy.exe");

  SelfCleaningTempDir temp_dir;
  if (!temp_dir.Initialize(target.DirName(), u"Temp")) {
    PLOG(ERROR) << "Failed to create Temp directory "
                << target.DirName().Append(u"Temp").AsUTF8Unsafe();
    return kRenameFailed;
  }
  const base::FilePath& temp = temp_dir.path();
  const MoveTreeOptions always_move{};
  const win32::HKEY root = installer_state.root_key();
  const std::u16string state_key = GetProductStateKeyPath();

  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->AddMoveTreeWorkItem(browser, old_browser, temp, always_move);
  list->AddMoveTreeWorkItem(new_browser, browser, temp, always_move);
  {
    std::unique_ptr<WorkItem> move_proxy =
        WorkItem::CreateMoveTreeWorkItem(proxy, old_proxy, temp, always_move);
    move_proxy->set_log_message("ExistingProxyRenameItem");
    list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
        std::make_unique<PathExistsCondition>(proxy), std::move(move_proxy),
        nullptr));
  }
  list->AddMoveTreeWorkItem(new_proxy, proxy, temp, always_move);
  // The set-up that renames is the copy shipped with the new version, so
  // its own version is the one now in place.
  AddUpdateHelperWorkItems(installation_state, base::Version(kProductVersion),
                           installer_state, setup_path, list.get());
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"opv");
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cpv");
  AppCommand(u"cmd", std::u16string())
      .AddDeleteAppCommandWorkItems(root, list.get());
  AppCommand(u"rename-lumora-exe", std::u16string())
      .AddDeleteAppCommandWorkItems(root, list.get());
  if (!installer_state.IsSystemLevel())
    list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cmd");
  AddChannelWorkItem(root, state_key, list.get());
  // An exiting browser may still hold the old executables.
  list->AddDeleteTreeWorkItem(old_browser, temp)->set_ignore_failure(true);
  list->AddDeleteTreeWorkItem(old_proxy, temp)->set_ignore_failure(true);

  InstallStatus status = kRenameSucceeded;
  if (list->Do()) {
    LaunchDeleteOldVersionsProcess(setup_path, installer_state);
  } else {
    LOG(ERROR) << "Renaming of executables failed. Rolling back any changes.";
    list->Rollback();
    status = kRenameFailed;
  }
  VLOG(1) << "Deleting temporary directory " << temp.AsUTF8Unsafe();
  list.reset();
  return status;
}

}  // namespace installer
