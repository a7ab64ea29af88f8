/*
 * Builds the closing items of an install list: one conditional item that picks between two work
 * lists when the list runs, plus the MSI marker items. If new_lumora.exe exists in the target, the
 * in-use list records a pending rename and parks the new proxy as new_lumora_proxy.exe. The
 * records are the previous version "opv", the critical version "cpv", the rename command as two
 * app commands and, at user level only, a "cmd" value. Otherwise the regular list writes the
 * channel and update-helper items, clears those records and moves the proxy into place. Both lists
 * use one rename command line, built once from the new version's installer directory.
 */
#include "installer/setup/version_key_work_items.h"

#include <memory>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/setup/install_context.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/update_helper_work_items.h"
#include "installer/util/app_command.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"

namespace installer {

namespace {

// Every registry item here uses the 32-bit view, the same view AppCommand uses, so state values
// and app commands sit under one key.
constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

constexpr char16_t kCmd[] = u"cmd";
// The same text as the switch BuildRenameCommand appends; both app commands created below carry
// that one command line.
constexpr char16_t kRenameCommandName[] = u"rename-lumora-exe";
constexpr char16_t kProxyExe[] = u"lumora_proxy.exe";
// Where an in-use update parks the new proxy beside the running one; the regular list deletes this
// name.
constexpr char16_t kNewProxyExe[] = u"new_lumora_proxy.exe";

std::u16string VersionText(const base::Version& version) {
  return base::ASCIIToWide(version.GetString());
}

}  // namespace

base::CommandLine BuildRenameCommand(const base::FilePath& new_setup_path,
                                     const InstallerState& installer_state) {
  base::CommandLine command(new_setup_path);
  command.AppendSwitch("rename-lumora-exe");
  if (installer_state.IsSystemLevel()) command.AppendSwitch("system-level");
  if (installer_state.verbose_logging())
    command.AppendSwitch("verbose-logging");
  InstallUtil::AppendModeAndChannelSwitches(&command);
  return command;
}

void AddVersionKeyWorkItems(const InstallContext& context, WorkItemList* list) {
  const InstallerState& state = context.installer_state;
  const win32::HKEY root = state.root_key();
  const std::u16string state_key = GetProductStateKeyPath();
  const base::FilePath& target = state.target_path();
  const bool system_level = state.IsSystemLevel();

  // Only the path is fixed here; whether the file exists is tested when the conditional item runs,
  // after the earlier items of the list.
  const base::FilePath in_use_marker = target.Append(u"new_lumora.exe");
  const base::FilePath new_setup_path =
      state.GetInstallerDirectory(context.new_version)
          .Append(context.setup_path.BaseName());
  // An invalid result means no critical version applies. The tests show this when installed 2.0
  // meets a critical 2.0, while installed 1.0 gets "2.0".
  const base::Version critical_version = state.DetermineCriticalVersion(
      context.current_version, context.new_version);
  const std::u16string rename_command =
      BuildRenameCommand(new_setup_path, state).GetCommandLineString();
  const MoveTreeOptions always_move{.lenient_deletion = true,
                                    .expendable_source = true};
  const base::FilePath source_proxy = context.source_path.Append(kProxyExe);

  std::unique_ptr<WorkItemList> in_use = WorkItem::CreateWorkItemList();
  in_use->set_log_message("InUseUpdateWorkItemList");
  // On a first install there is no current version, so no "opv" is written.
  if (context.current_version.IsValid()) {
    in_use->AddSetRegStringValueWorkItem(root, state_key, kWow64, u"opv",
                                         VersionText(context.current_version),
                                         /*overwrite=*/true);
  }
  // When no critical version applies, "cpv" is deleted rather than skipped, so a stale value from
  // an earlier pending rename does not survive.
  if (critical_version.IsValid()) {
    in_use->AddSetRegStringValueWorkItem(root, state_key, kWow64, u"cpv",
                                         VersionText(critical_version),
                                         /*overwrite=*/true);
  } else {
    in_use->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cpv");
  }
  // The same command is published under two names, "cmd" and "rename-lumora-exe".
  AppCommand(kCmd, rename_command)
      .AddCreateAppCommandWorkItems(root, in_use.get());
  AppCommand(kRenameCommandName, rename_command)
      .AddCreateAppCommandWorkItems(root, in_use.get());
  if (!system_level) {
    in_use->AddSetRegStringValueWorkItem(root, state_key, kWow64, kCmd,
                                         rename_command, /*overwrite=*/true);
  }
  // The running proxy stays where it is; the new one waits under its parked name for the rename.
  in_use->AddMoveTreeWorkItem(source_proxy, target.Append(kNewProxyExe),
                              context.temp_path, always_move);

  std::unique_ptr<WorkItemList> regular = WorkItem::CreateWorkItemList();
  regular->set_log_message("RegularUpdateWorkItemList");
  // Channel and update helpers are written only on the regular path. In the in-use case they wait,
  // so the downgrade clean-up command still names the previous version.
  AddChannelWorkItem(root, state_key, regular.get());
  AddUpdateHelperWorkItems(context.found_state, context.new_version, state,
                           new_setup_path, regular.get());
  // Clears every record the in-use list may have left, so a finished regular update leaves no
  // pending rename behind.
  regular->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"opv");
  regular->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cpv");
  AppCommand(kCmd, std::u16string())
      .AddDeleteAppCommandWorkItems(root, regular.get());
  AppCommand(kRenameCommandName, std::u16string())
      .AddDeleteAppCommandWorkItems(root, regular.get());
  if (!system_level)
    regular->AddDeleteRegValueWorkItem(root, state_key, kWow64, kCmd);
  // A proxy that an earlier in-use update left waiting is stale once the
  // new one is in place, as new_lumora.exe is.
  regular->AddDeleteTreeWorkItem(target.Append(kNewProxyExe),
                                 context.temp_path);
  // If this list is rolled back, both this move and the deletion above are undone, which puts back
  // a proxy that an earlier in-use update left waiting.
  regular->AddMoveTreeWorkItem(source_proxy, target.Append(kProxyExe),
                               context.temp_path, always_move);

  // The in-use list runs when the marker exists, and the regular list runs otherwise.
  list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(in_use_marker), std::move(in_use),
      std::move(regular)));

  // These items follow the conditional item, so an MSI install gets them whichever list ran.
  if (state.is_msi()) {
    AddMsiMarkerWorkItem(state, true, list);
    // A delete that fails, e.g. when the key is absent, does not fail the install.
    list->AddDeleteRegKeyWorkItem(root, GetUninstallKeyPath(), kWow64)
        ->set_ignore_failure(true);
  }
}

void AddChannelWorkItem(win32::HKEY root, const std::u16string& state_key,
                        WorkItemList* list) {
  const ProcessInstallDetails* details = GetProcessInstallDetails();
  // Only an explicit override is stored; any other origin deletes the value, so a stale override
  // from an earlier install is removed.
  if (details->channel_origin() == ChannelOrigin::kOverride) {
    list->AddSetRegStringValueWorkItem(
        root, state_key, kWow64, u"channel",
        std::u16string(details->channel_override()), /*overwrite=*/true);
  } else {
    list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"channel");
  }
}

void AddMsiMarkerWorkItem(const InstallerState& installer_state, bool value,
                          WorkItemList* list) {
  WorkItem* item = list->AddSetRegDwordValueWorkItem(
      installer_state.root_key(), GetProductStateKeyPath(), kWow64, u"msi",
      value ? 1 : 0, /*overwrite=*/true);
  // A failed marker write is logged but does not abort or roll back the install.
  item->set_log_message("Could not write MSI marker!");
  item->set_ignore_failure(true);
}

}  // namespace installer
