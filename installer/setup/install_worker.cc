/*
 * Builds the ordered work item list that installs or updates the browser. It covers directories
 * and access grants, the moved version directory and executable, the set-up copy, the elevation
 * service, product state and uninstall registry values, and firewall and other registrations.
 * Nothing runs here: each function only appends items, and the list runs them later, with whatever
 * rollback each item supports. Several items are marked to ignore failure or skip rollback. The
 * firewall step's do and undo callbacks share one SavedFirewallRules object through a shared
 * pointer, so the undo can see what the do changed.
 */
#include "installer/setup/install_worker.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/security_util.h"
#include "base/win/sid.h"
#include "installer/product/install_details.h"
#include "installer/setup/active_setup_work_items.h"
#include "installer/setup/app_container_access.h"
#include "installer/setup/brand_work_items.h"
#include "installer/setup/generate_visual_elements_manifest_work_item.h"
#include "installer/setup/install_context.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/locale_compression.h"
#include "installer/setup/notification_helper_registration.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/version_key_work_items.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/firewall_manager.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/localized_strings.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/types.h"

namespace installer {

namespace {

// The product state key and the uninstall entry live in the 32-bit view
// whatever the process's own bitness.
constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

constexpr char16_t kBrowserExe[] = u"lumora.exe";
constexpr char16_t kNewBrowserExe[] = u"new_lumora.exe";
constexpr char16_t kOldBrowserExe[] = u"old_lumora.exe";

// Generic read and delete-child, for every authenticated user, on the
// folder where the browser's processes persist their metrics.
constexpr win32::DWORD kSetupMetricsAccessMask = 0x1200C9;
// "Provides elevated privileges for $1."
constexpr int kElevationServiceDescriptionId = 1764;
constexpr win32::DWORD kServiceDemandStart = 3;

// Container and object inheritance.
constexpr win32::DWORD kInheritContainersAndObjects = 3;

// Grants the access mask recursively, with inheritance to subfolders and files, to all
// authenticated users. The work item argument is unused.
bool GrantSetupMetricsAccess(const base::FilePath& path,
                             const CallbackWorkItem&) {
  return base::win::GrantAccessToPath(
      path,
      base::win::Sid::FromKnownSidVector(
          {base::win::WellKnownSid::kAuthenticatedUser}),
      kSetupMetricsAccessMask, kInheritContainersAndObjects,
      /*recursive=*/true);
}

// The rollback for one-way grants, whose items also have rollback disabled.
void NoRollback(const CallbackWorkItem&) {}

bool GrantSandboxAccess(const std::vector<base::FilePath>& paths,
                        const CallbackWorkItem&) {
  return GrantAppContainerAccess(paths);
}

// Puts the new browser executable in place: beside the running one as
// new_lumora.exe when the old executable is in use, else over it (after
// removing a marker that an earlier in-use update left).
void AddExecutableSwapWorkItem(const InstallContext& context,
                               WorkItemList* list) {
  const base::FilePath& target = context.installer_state.target_path();
  const base::FilePath source_exe = context.source_path.Append(kBrowserExe);
  const MoveTreeOptions always_move{.lenient_deletion = true,
                                    .expendable_source = true};

  // Taken when lumora.exe is in use: the new file is staged beside it as new_lumora.exe.
  std::unique_ptr<WorkItem> in_use = WorkItem::CreateMoveTreeWorkItem(
      source_exe, target.Append(kNewBrowserExe), context.temp_path,
      always_move);

  std::unique_ptr<WorkItemList> not_in_use = WorkItem::CreateWorkItemList();
  not_in_use->AddDeleteTreeWorkItem(target.Append(kNewBrowserExe),
                                    context.temp_path);
  not_in_use->AddMoveTreeWorkItem(source_exe, target.Append(kBrowserExe),
                                  context.temp_path, always_move);

  // The list runs exactly one of the two branches, chosen by FileInUseCondition on the current
  // lumora.exe.
  list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
      std::make_unique<FileInUseCondition>(target.Append(kBrowserExe)),
      std::move(in_use), std::move(not_in_use)));
}

// The elevation service of a machine-wide install: a demand-start service
// that is also the COM server of the elevator class.
void AddElevationServiceWorkItem(const InstallContext& context,
                                 WorkItemList* list) {
  const base::FilePath path = GetElevationServicePath(
      context.installer_state.target_path(), context.new_version);
  // An empty path adds no service item, and the rest of the install still goes ahead.
  if (path.empty()) {
    LOG(ERROR) << "The path to elevation_service.exe is invalid.";
    return;
  }
  // One class, one interface and one legacy interface are registered for the service's COM server.
  const win32::GUID clsids[] = {*InstallModeElevationClsid()};
  const win32::GUID iids[] = {*InstallModeElevationIid()};
  const win32::GUID legacy_iids[] = {InstallModeElevationIid2()};
  list->AddWorkItem(std::make_unique<InstallServiceWorkItem>(
      GetElevationServiceName(), GetElevationServiceDisplayName(),
      GetLocalizedStringF(kElevationServiceDescriptionId,
                          {InstallModeAppName()}),
      kServiceDemandStart, base::CommandLine(path),
      base::CommandLine{base::FilePath()}, GetProductStateKeyPath(), clsids,
      iids, legacy_iids));
}

// The browser's firewall rules as they were before the install changed
// them. Rules that cannot be read are left alone.
struct SavedFirewallRules {
  std::vector<FirewallRuleSettings> rules;
  // Whether the install changed them (or may have: they cannot be read
  // after).
  bool changed = false;
};

// Saves the current rules before adding, then reads them again; changed becomes true when that
// second read fails or differs. For example, rules that were already present and stay unchanged
// leave changed false, so a rollback touches nothing. Failing to create the manager, or to read
// the rules the first time, also leaves changed false.
bool AddFirewallRules(const base::FilePath& browser_exe,
                      const std::shared_ptr<SavedFirewallRules>& saved,
                      const CallbackWorkItem&) {
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(browser_exe);
  if (!manager) {
    LOG(ERROR) << "Failed creating a FirewallManager. Continuing with install.";
  } else if (!manager->SaveFirewallRules(&saved->rules)) {
    LOG(ERROR) << "Failed reading the firewall rules. Continuing with install.";
  } else {
    if (!manager->AddFirewallRules()) {
      LOG(ERROR)
          << "Failed creating a firewall rules. Continuing with install.";
    }
    std::vector<FirewallRuleSettings> now;
    saved->changed = !manager->SaveFirewallRules(&now) || now != saved->rules;
  }
  // The browser works without the rule; it never fails the install.
  return true;
}

// Runs only on rollback, and only when AddFirewallRules saw a change. A failure here marks the
// rollback incomplete without stopping it.
void RestoreFirewallRules(const base::FilePath& browser_exe,
                          const std::shared_ptr<SavedFirewallRules>& saved,
                          const CallbackWorkItem& item) {
  if (!saved->changed) return;
  std::unique_ptr<FirewallManager> manager =
      FirewallManager::Create(browser_exe);
  if (!manager) {
    LOG(ERROR) << "Failed creating a FirewallManager. Continuing rollback.";
    item.ReportRollbackIncomplete();
    return;
  }
  if (!manager->RestoreFirewallRules(saved->rules)) {
    LOG(ERROR) << "Failed restoring the firewall rules. Continuing rollback.";
    item.ReportRollbackIncomplete();
  }
}

}  // namespace

// A five-character tag equal to en-us in any case is cut to its first two characters and keeps its
// case: "EN-US" becomes "EN", while "en-gb" and "fr" pass through unchanged.
std::u16string LanguageTagToRecord(std::u16string tag) {
  if (tag.size() == 5 && base::EqualsCaseInsensitiveASCII(tag, u"en-us"))
    tag.resize(2);
  return tag;
}

// Appends uninstall, then the mode and channel switches, then msi, system-level and
// verbose-logging as the state calls for. Both the product state key and the uninstall key use the
// result.
void AppendUninstallArguments(const InstallerState& installer_state,
                              base::CommandLine* command_line) {
  command_line->AppendSwitch("uninstall");
  InstallUtil::AppendModeAndChannelSwitches(command_line);
  if (installer_state.is_msi()) command_line->AppendSwitch("msi");
  if (installer_state.IsSystemLevel())
    command_line->AppendSwitch("system-level");
  if (installer_state.verbose_logging())
    command_line->AppendSwitch("verbose-logging");
}

void AddUninstallEntryWorkItems(const InstallContext& context,
                                WorkItemList* install_list) {
  const InstallerState& state = context.installer_state;
  const win32::HKEY root = state.root_key();
  // Points at the set-up copy in the new version's installer directory, so uninstall runs that
  // copy rather than the set-up that is running now.
  const base::FilePath new_setup =
      state.GetInstallerDirectory(context.new_version)
          .Append(context.setup_path.BaseName());

  base::CommandLine uninstall_arguments{base::FilePath()};
  AppendUninstallArguments(state, &uninstall_arguments);

  const std::u16string state_key = GetProductStateKeyPath();
  // These two values are written for every install, Windows Installer ones included, because they
  // come before the early return below.
  install_list->AddCreateRegKeyWorkItem(root, state_key, kWow64);
  install_list->AddSetRegStringValueWorkItem(
      root, state_key, kWow64, u"UninstallString", new_setup.value(), true);
  // The arguments as a program-less command line shows them: a blank, then
  // the switches.
  install_list->AddSetRegStringValueWorkItem(
      root, state_key, kWow64, u"UninstallArguments",
      u" " + uninstall_arguments.GetArgumentsString(), true);

  // Windows Installer owns the entry in the list of installed programs.
  if (state.is_msi()) return;

  // The full command: the copied set-up followed by the same switches, without the leading blank.
  base::CommandLine uninstall_command(new_setup);
  uninstall_command.AppendArguments(uninstall_arguments,
                                    /*include_program=*/false);

  const std::u16string key = GetUninstallKeyPath();
  const base::FilePath& target = state.target_path();
  const std::u16string version_text =
      base::ASCIIToWide(context.new_version.GetString());
  install_list->AddCreateRegKeyWorkItem(root, key, kWow64);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"DisplayName", InstallUtil::GetLocalizedProductName(),
      true);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"UninstallString",
      uninstall_command.GetCommandLineString(), true);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"InstallLocation", target.value(), true);
  // The size in KiB, as context.size_kib gives it.
  install_list->AddSetRegDwordValueWorkItem(root, key, kWow64, u"EstimatedSize",
                                            context.size_kib, true);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"DisplayIcon",
      ShellUtil::FormatIconLocation(target.Append(kBrowserExe),
                                    InstallModeAppIconIndex()),
      true);
  // Both NoModify and NoRepair are set to 1.
  install_list->AddSetRegDwordValueWorkItem(root, key, kWow64, u"NoModify", 1,
                                            true);
  install_list->AddSetRegDwordValueWorkItem(root, key, kWow64, u"NoRepair", 1,
                                            true);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"Publisher",
      InstallUtil::GetLocalizedShortProductName(), true);
  install_list->AddSetRegStringValueWorkItem(root, key, kWow64, u"Version",
                                             version_text, true);
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"DisplayVersion", version_text, true);
  // The current date, overwritten on every install or update.
  install_list->AddSetRegStringValueWorkItem(
      root, key, kWow64, u"InstallDate", InstallUtil::GetCurrentDate(), true);
  const std::vector<uint32_t>& components = context.new_version.components();
  // VersionMajor and VersionMinor are written only when the version has exactly four components.
  if (components.size() == 4) {
    install_list->AddSetRegDwordValueWorkItem(
        root, key, kWow64, u"VersionMajor", components[2], true);
    install_list->AddSetRegDwordValueWorkItem(
        root, key, kWow64, u"VersionMinor", components[3], true);
  }
}

void AddInstallWorkItems(const InstallContext& context,
                         WorkItemList* install_list) {
  const InstallerState& state = context.installer_state;
  const base::FilePath& target = state.target_path();
  const win32::HKEY root = state.root_key();
  const bool system_level = state.IsSystemLevel();
  const std::u16string state_key = GetProductStateKeyPath();
  const std::u16string new_version_text =
      base::ASCIIToWide(context.new_version.GetString());

  // The temporary directory is created first because the later moves, copies and deletes all take
  // it.
  install_list->AddCreateDirWorkItem(context.temp_path);
  install_list->AddCreateDirWorkItem(target);
  {
    // Both the target and the temporary directory get app container access; a failure is ignored
    // and never rolled back.
    WorkItem* item = install_list->AddCallbackWorkItem(
        base::BindOnce(&GrantSandboxAccess,
                       std::vector<base::FilePath>{target, context.temp_path}),
        base::BindOnce(&NoRollback));
    item->set_ignore_failure(true);
    item->set_rollback_enabled(false);
  }

  const base::FilePath setup_metrics = target.Append(u"SetupMetrics");
  install_list->AddCreateDirWorkItem(setup_metrics);
  // Only a machine-wide install grants other users access to the metrics folder.
  if (system_level) {
    WorkItem* item = install_list->AddCallbackWorkItem(
        base::BindOnce(&GrantSetupMetricsAccess, setup_metrics),
        base::BindOnce(&NoRollback));
    item->set_ignore_failure(true);
    item->set_rollback_enabled(false);
  }

  // Skipped on a first install, where current_version is not valid. Failing to delete the old
  // archive does not fail the install.
  if (context.current_version.IsValid()) {
    // The previous version's archive copy is of no further use.
    WorkItem* item = install_list->AddDeleteTreeWorkItem(
        state.GetInstallerDirectory(context.current_version)
            .Append(u"lumora.7z"),
        context.temp_path);
    item->set_ignore_failure(true);
    item->set_rollback_enabled(false);
  }

  install_list->AddMoveTreeWorkItem(
      context.source_path.Append(new_version_text),
      target.Append(new_version_text), context.temp_path,
      MoveTreeOptions{.check_duplicates = true,
                      .lenient_deletion = true,
                      .expendable_source = true});
  // Added after the move, so it acts on the installed copy of the version directory.
  AddWofCompressLocalesWorkItem(target.Append(new_version_text), install_list);

  const base::FilePath installer_dir =
      state.GetInstallerDirectory(context.new_version);
  install_list->AddCreateDirWorkItem(installer_dir);
  const base::FilePath setup_copy =
      installer_dir.Append(context.setup_path.BaseName());
  // A set-up run from the installed copy has nothing to copy.
  if (!(setup_copy == context.setup_path)) {
    install_list->AddCopyTreeWorkItem(context.setup_path, setup_copy,
                                      context.temp_path);
  }
  // A machine-wide install keeps a second copy of the set-up, named lmrastp.exe, in the same
  // directory.
  if (system_level) {
    install_list->AddCopyTreeWorkItem(context.setup_path,
                                      installer_dir.Append(u"lmrastp.exe"),
                                      context.temp_path);
  }

  if (system_level) AddElevationServiceWorkItem(context, install_list);

  AddExecutableSwapWorkItem(context, install_list);

  // name and pv are overwritten on every run, and oopcrashes is removed; pv records the new
  // version.
  install_list->AddCreateRegKeyWorkItem(root, state_key, kWow64);
  install_list->AddSetRegStringValueWorkItem(
      root, state_key, kWow64, u"name", InstallUtil::GetLocalizedProductName(),
      /*overwrite=*/true);
  install_list->AddDeleteRegValueWorkItem(root, state_key, kWow64,
                                          u"oopcrashes");
  // lang is written only for a per-user install, and never replaces a value that is already
  // recorded.
  if (!system_level) {
    install_list->AddSetRegStringValueWorkItem(
        root, state_key, kWow64, u"lang",
        LanguageTagToRecord(GetLanguageSelected()), /*overwrite=*/false);
  }
  install_list->AddSetRegStringValueWorkItem(
      root, state_key, kWow64, u"pv", new_version_text, /*overwrite=*/true);

  // A leftover old_lumora.exe is removed; if the removal fails, the install still goes on.
  install_list
      ->AddDeleteTreeWorkItem(target.Append(kOldBrowserExe), context.temp_path)
      ->set_ignore_failure(true);
  // The old manifest is deleted first, so when the new version has no VisualElements directory, no
  // manifest remains.
  install_list->AddDeleteTreeWorkItem(
      target.Append(u"lumora.VisualElementsManifest.xml"), context.temp_path);
  {
    // With a null else branch, nothing happens when the directory is missing.
    std::unique_ptr<WorkItem> manifest = WorkItem::CreateConditionalWorkItem(
        std::make_unique<PathExistsCondition>(
            target.Append(new_version_text).Append(u"VisualElements")),
        std::make_unique<GenerateVisualElementsManifestWorkItem>(
            target, context.new_version),
        nullptr);
    manifest->set_log_message("VisualElementsDirectoryExists");
    install_list->AddWorkItem(std::move(manifest));
  }

  AddUninstallEntryWorkItems(context, install_list);
  AddActiveSetupWorkItems(state, context.new_version, install_list);
  AddOsUpgradeCommandWorkItems(state, context.setup_path, context.new_version,
                               install_list);

  // A failed install or update puts back the browser's rules as they were.
  const base::FilePath browser_exe = target.Append(kBrowserExe);
  // Shared by the add and restore callbacks, so the saved rules live as long as either bound
  // callback does.
  auto saved_rules = std::make_shared<SavedFirewallRules>();
  install_list->AddCallbackWorkItem(
      base::BindOnce(&AddFirewallRules, browser_exe, saved_rules),
      base::BindOnce(&RestoreFirewallRules, browser_exe, saved_rules));
  AddNotificationHelperWorkItems(
      root, GetNotificationHelperPath(target, context.new_version),
      install_list);

  AddUpdateDowngradeVersionItem(root, context.current_version,
                                context.new_version, install_list);
  AddBrandWorkItems(state, install_list);

  AddVersionKeyWorkItems(context, install_list);
}

}  // namespace installer
