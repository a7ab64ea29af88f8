/*
 * Builds work items and never runs them: AddActiveSetupWorkItems fills a list with the
 * machine-level Active Setup values followed by a version update item, and
 * AddOsUpgradeCommandWorkItems adds either the creation or the deletion of a single app command.
 * Both command lines point into the installer directory of the new version, not the running
 * set-up's location. Both carry the current mode and channel switches, so the later run sees the
 * same mode and channel. The caller runs the list and can roll it back.
 */
#include "installer/setup/active_setup_work_items.h"

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/update_active_setup_version_work_item.h"
#include "installer/util/app_command.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"

namespace installer {

namespace {

constexpr char16_t kOsUpgradeCommandName[] = u"on-os-upgrade";

}  // namespace

void AddActiveSetupWorkItems(const InstallerState& installer_state,
                             const base::Version& new_version,
                             WorkItemList* list) {
  // Active Setup entries live only under HKEY_LOCAL_MACHINE, so a user-level install returns with
  // the list unchanged.
  if (!installer_state.IsSystemLevel()) {
    VLOG(1) << "No Active Setup processing to do for user-level Lumora";
    return;
  }

  const std::u16string key = GetActiveSetupKeyPath();
  const win32::HKEY root = win32::HKEY_LOCAL_MACHINE;
  VLOG(1) << "Adding registration items for Active Setup.";

  // The stub is lmrastp.exe in the new version's installer directory, e.g.
  // <target>\153.0.8010.52\Installer\lmrastp.exe in the tests.
  base::CommandLine stub(installer_state.GetInstallerDirectory(new_version)
                             .Append(u"lmrastp.exe"));
  stub.AppendSwitch("configure-user-settings");
  stub.AppendSwitch("verbose-logging");
  stub.AppendSwitch("system-level");
  InstallUtil::AppendModeAndChannelSwitches(&stub);

  const std::u16string product_name = InstallUtil::GetLocalizedProductName();
  // The key is created first so the value items that follow have a key to write into; no WOW64
  // view flag is passed.
  list->AddCreateRegKeyWorkItem(root, key, /*wow64_access=*/0);
  // The unnamed default value and "Localized Name" both get the same localized product name.
  list->AddSetRegStringValueWorkItem(root, key, 0, u"", product_name,
                                     /*overwrite=*/true);
  list->AddSetRegStringValueWorkItem(root, key, 0, u"StubPath",
                                     stub.GetCommandLineString(),
                                     /*overwrite=*/true);
  list->AddSetRegStringValueWorkItem(root, key, 0, u"Localized Name",
                                     product_name, /*overwrite=*/true);
  list->AddSetRegDwordValueWorkItem(root, key, 0, u"IsInstalled", 1,
                                    /*overwrite=*/true);
  // Added last, after the values; per the tests, UPDATE writes an initial Version when none exists
  // and keeps an existing one.
  list->AddWorkItem(std::make_unique<UpdateActiveSetupVersionWorkItem>(
      key, UpdateActiveSetupVersionWorkItem::UPDATE));
}

void AddOsUpgradeCommandWorkItems(const InstallerState& installer_state,
                                  const base::FilePath& setup_path,
                                  const base::Version& new_version,
                                  WorkItemList* list) {
  // An uninstall only deletes the command under the state's root key; setup_path and new_version
  // are not read on this path.
  if (installer_state.operation() == InstallerState::UNINSTALL) {
    AppCommand(kOsUpgradeCommandName, std::u16string())
        .AddDeleteAppCommandWorkItems(installer_state.root_key(), list);
    return;
  }

  // Only the base name of setup_path is kept: C:\Temp\x\setup.exe becomes
  // <target>\<version>\Installer\setup.exe.
  base::CommandLine command(installer_state.GetInstallerDirectory(new_version)
                                .Append(setup_path.BaseName()));
  command.AppendSwitch("on-os-upgrade");
  InstallUtil::AppendModeAndChannelSwitches(&command);
  // --system-level is added only at system level, while --verbose-logging is added at every level
  // regardless of the install options.
  if (installer_state.IsSystemLevel()) command.AppendSwitch("system-level");
  command.AppendSwitch("verbose-logging");
  // The updater puts the versions of the upgrade in place of the marker.
  command.AppendSwitchASCII("os-upgrade-versions", "%1");

  AppCommand app_command(kOsUpgradeCommandName, command.GetCommandLineString());
  // Flags the command so that it runs automatically after an OS upgrade.
  app_command.set_is_auto_run_on_os_upgrade(true);
  app_command.AddCreateAppCommandWorkItems(installer_state.root_key(), list);
}

}  // namespace installer
