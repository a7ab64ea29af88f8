#include "installer/setup/rename_executables.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/setup/install.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_temp_dir.h"
#include "installer/setup/update_helper_work_items.h"
#include "installer/setup/version_key_work_items.h"
#include "installer/util/app_command.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

}  // namespace

void AddRenameWorkItems(const base::FilePath& setup_path,
                        const InstallationState& installation_state,
                        const InstallerState& installer_state,
                        const base::FilePath& temp, WorkItemList* list) {
  const base::FilePath& target = installer_state.target_path();
  const base::FilePath browser = target.Append(u"lumora.exe");
  const base::FilePath new_browser = target.Append(u"new_lumora.exe");
  const base::FilePath old_browser = target.Append(u"old_lumora.exe");
  const base::FilePath proxy = target.Append(u"lumora_proxy.exe");
  const base::FilePath new_proxy = target.Append(u"new_lumora_proxy.exe");
  const base::FilePath old_proxy = target.Append(u"old_lumora_proxy.exe");
  const MoveTreeOptions always_move{};
  const win32::HKEY root = installer_state.root_key();
  const std::u16string state_key = GetProductStateKeyPath();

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
                           installer_state, setup_path, list);
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"opv");
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cpv");
  AppCommand(u"cmd", std::u16string()).AddDeleteAppCommandWorkItems(root, list);
  AppCommand(u"rename-lumora-exe", std::u16string())
      .AddDeleteAppCommandWorkItems(root, list);
  if (!installer_state.IsSystemLevel())
    list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cmd");
  AddChannelWorkItem(root, state_key, list);
  // An exiting browser may still hold the old executables.
  list->AddDeleteTreeWorkItem(old_browser, temp)->set_ignore_failure(true);
  list->AddDeleteTreeWorkItem(old_proxy, temp)->set_ignore_failure(true);
}

InstallStatus RenameExecutables(const base::FilePath& setup_path,
                                const InstallationState& installation_state,
                                const InstallerState& installer_state) {
  const base::FilePath& target = installer_state.target_path();
  // The backups of the swap. What an earlier run kept there stays whatever
  // the outcome: the executables swapped in are the ones an earlier update
  // left, not a version this run installed and can vouch for.
  SetupTempDir temp_dir;
  if (!temp_dir.Initialize(target.DirName())) {
    PLOG(ERROR) << "Failed to create Temp directory "
                << target.DirName().Append(u"Temp").AsUTF8Unsafe();
    return kRenameFailed;
  }
  const base::FilePath temp = temp_dir.path();

  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  AddRenameWorkItems(setup_path, installation_state, installer_state, temp,
                     list.get());

  InstallStatus status = kRenameSucceeded;
  bool rollback_complete = true;
  if (list->Do()) {
    LaunchDeleteOldVersionsProcess(setup_path, installer_state);
  } else {
    LOG(ERROR) << "Renaming of executables failed. Rolling back any changes.";
    list->Rollback();
    rollback_complete = list->rollback_complete();
    status = kRenameFailed;
  }
  // The items delete their backups unless a rollback could not empty them.
  list.reset();
  VLOG(1) << "Deleting temporary directory " << temp.AsUTF8Unsafe();
  const std::vector<base::FilePath> kept = temp_dir.Finish(
      status == kRenameSucceeded ? SetupTempDir::Outcome::kChangesMade
                                 : SetupTempDir::Outcome::kFailed);
  if (status == kRenameFailed) {
    if (rollback_complete) {
      LOG(ERROR) << "Rollback complete.";
    } else {
      std::string where;
      for (const base::FilePath& entry : kept) {
        where += (where.empty() ? " kept in " : ", ") + entry.AsUTF8Unsafe();
      }
      LOG(ERROR) << "Rollback incomplete: some changes could not be undone;"
                 << " what could not be put back is kept where the records"
                 << " above say" << (where.empty() ? "" : ",") << where;
    }
  }
  return status;
}

}  // namespace installer
