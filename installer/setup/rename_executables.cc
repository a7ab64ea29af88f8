#include "installer/setup/rename_executables.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file_version_info.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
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
#include "installer/util/installation_state.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/product_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

// The names of one of the executables that the rename swaps: the one in
// place, the one an in-use update left waiting, and the one a swap moves
// aside.
struct Executable {
  const char16_t* name;
  const char16_t* new_name;
  const char16_t* old_name;
  // The log message of the item that moves the one in place aside.
  const char* move_aside_message;
};

constexpr Executable kBrowser = {u"lumora.exe", u"new_lumora.exe",
                                 u"old_lumora.exe", nullptr};
constexpr Executable kProxy = {u"lumora_proxy.exe", u"new_lumora_proxy.exe",
                               u"old_lumora_proxy.exe",
                               "ExistingProxyRenameItem"};

// A version written as a directory name; invalid for any other name.
base::Version VersionOfName(const std::u16string& name) {
  if (!base::IsStringASCII(name)) return base::Version();
  return base::Version(base::WideToASCII(name));
}

// The file version of the executable at |path|; invalid when it has none
// that can be read. The version block ends the file, so a copy that was cut
// short has none.
base::Version FileVersion(const base::FilePath& path) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(path);
  if (!info) return base::Version();
  return VersionOfName(info->file_version());
}

// Whether |path| may exist: only a platform that says it is not there
// rules it out. A path that cannot be looked at counts as there, so that a
// look that fails never turns into a decision that the copy is missing; a
// move of it then fails and rolls the list back.
bool MayExist(const base::FilePath& path) {
  if (win32::GetFileAttributesW(path.value().c_str()) !=
      win32::INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  const win32::DWORD error = win32::GetLastError();
  return error != win32::ERROR_FILE_NOT_FOUND &&
         error != win32::ERROR_PATH_NOT_FOUND;
}

bool HasVersion(const base::FilePath& path, const base::Version& version) {
  const base::Version found = FileVersion(path);
  return found.IsValid() && found == version;
}

std::u16string VersionText(const base::Version& version) {
  return base::ASCIIToWide(version.GetString());
}

// The copies of |exe| other than the ones in place and waiting: the one a
// swap moved aside, then those that earlier runs' rollbacks kept in their
// backup directories among |kept| (under any of the executable's names, as
// the backup of a move keeps the name it had).
std::vector<base::FilePath> OtherCopies(const base::FilePath& target,
                                        const std::vector<base::FilePath>& kept,
                                        const Executable& exe) {
  std::vector<base::FilePath> copies;
  auto add = [&](const base::FilePath& path) {
    if (base::PathExists(path) && !base::DirectoryExists(path))
      copies.push_back(path);
  };
  add(target.Append(exe.old_name));
  for (const base::FilePath& entry : kept) {
    if (!base::DirectoryExists(entry)) continue;
    for (const char16_t* name : {exe.name, exe.new_name, exe.old_name})
      add(entry.Append(name));
  }
  return copies;
}

// What the rename does with one executable.
struct Placement {
  // The copy moved into place; empty when what is in place stays.
  base::FilePath source;
  // Whether the executable in place afterwards is the new version's.
  bool is_new = false;
  // Its version, where known.
  base::Version version;
};

// Chooses the copy of |exe| to put in place. With |want_new|, the new
// version's (|version|) wherever its copy is: waiting, already in place, moved
// aside or kept by an earlier rollback. Otherwise, or when there is none, what
// is in place stays; and when nothing is, the copy that was moved aside goes
// back (or the newest kept copy of a version still installed), so that the
// executable is there to start.
Placement PlanPlacement(const base::FilePath& target,
                        const std::vector<base::FilePath>& kept,
                        const Executable& exe, const base::Version& version,
                        bool want_new) {
  const base::FilePath current = target.Append(exe.name);
  if (want_new) {
    // What an in-use update left waiting is the new version's by its place,
    // whatever its version block says.
    const base::FilePath waiting = target.Append(exe.new_name);
    if (MayExist(waiting)) return {waiting, true, version};
    if (HasVersion(current, version)) return {base::FilePath(), true, version};
    for (const base::FilePath& copy : OtherCopies(target, kept, exe)) {
      if (!HasVersion(copy, version)) continue;
      LOG(WARNING) << "Putting " << copy.AsUTF8Unsafe() << ", the copy of "
                   << base::UTF16ToUTF8(exe.name) << " of version " << version
                   << " that is left, in place";
      return {copy, true, version};
    }
    LOG(ERROR) << "No copy of " << base::UTF16ToUTF8(exe.name) << " of version "
               << version << " is left to put in place";
  }
  if (MayExist(current)) return {base::FilePath(), false, FileVersion(current)};

  Placement fallback;
  for (const base::FilePath& copy : OtherCopies(target, kept, exe)) {
    const base::Version found = FileVersion(copy);
    if (!found.IsValid() ||
        !base::DirectoryExists(target.AppendASCII(found.GetString())) ||
        (fallback.version.IsValid() && found <= fallback.version)) {
      continue;
    }
    fallback.source = copy;
    fallback.version = found;
  }
  // The one moved aside, though its version cannot be read or is no longer
  // installed, starts better than none.
  const base::FilePath moved_aside = target.Append(exe.old_name);
  if (fallback.source.empty() && MayExist(moved_aside))
    fallback.source = moved_aside;
  if (fallback.source.empty()) {
    LOG(ERROR) << "No copy of " << base::UTF16ToUTF8(exe.name)
               << " is left to put in place";
  }
  return fallback;
}

// Adds the moves that |placement| asks for. The waiting copy is swapped in
// as an in-use update expects, moving the executable in place (if any) aside
// first; any other copy is moved straight into place, its move keeping what
// was there as a backup until the list is done.
void AddPlacementItems(const base::FilePath& target, const base::FilePath& temp,
                       const Executable& exe, const Placement& placement,
                       WorkItemList* list) {
  if (placement.source.empty()) return;
  const MoveTreeOptions always_move{};
  const base::FilePath current = target.Append(exe.name);
  if (placement.source == target.Append(exe.new_name)) {
    std::unique_ptr<WorkItem> move_aside = WorkItem::CreateMoveTreeWorkItem(
        current, target.Append(exe.old_name), temp, always_move);
    if (exe.move_aside_message)
      move_aside->set_log_message(exe.move_aside_message);
    list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
        std::make_unique<PathExistsCondition>(current), std::move(move_aside),
        nullptr));
  }
  list->AddMoveTreeWorkItem(placement.source, current, temp, always_move);
}

}  // namespace

base::Version GetRenameVersion(const base::FilePath& setup_path,
                               const InstallationState& installation_state,
                               const InstallerState& installer_state) {
  const ProductState* product =
      installation_state.GetProductState(installer_state.IsSystemLevel());
  const base::Version* registered = product ? product->version() : nullptr;
  const base::FilePath installer_dir = setup_path.DirName();
  const base::FilePath version_dir = installer_dir.DirName();
  const std::u16string& target = installer_state.target_path().value();
  if (!target.empty() &&
      base::FilePath::CompareIgnoreCase(installer_dir.BaseName().value(),
                                        u"Installer") == 0 &&
      base::FilePath::CompareIgnoreCase(version_dir.DirName().value(),
                                        target) == 0) {
    const base::Version folder = VersionOfName(version_dir.BaseName().value());
    if (folder.IsValid()) {
      // The registered version differs when an earlier rename could not
      // finish and registered the executable it left in place; the folder is
      // still the one the in-use update named in the rename command.
      if (registered && *registered != folder) {
        LOG(WARNING) << "The product's registered version is " << *registered
                     << "; the rename finishes the update to " << folder
                     << ", the version of the running set-up's folder";
      }
      return folder;
    }
  }
  if (registered) return *registered;
  LOG(WARNING) << "Neither the running set-up's folder nor the product's"
                  " registration names the installed version; taking "
               << kProductVersion;
  return base::Version(kProductVersion);
}

RenameOutcome AddRenameWorkItems(const base::FilePath& setup_path,
                                 const InstallationState& installation_state,
                                 const InstallerState& installer_state,
                                 const base::FilePath& temp,
                                 const std::vector<base::FilePath>& kept,
                                 WorkItemList* list) {
  const base::FilePath& target = installer_state.target_path();
  const win32::HKEY root = installer_state.root_key();
  const std::u16string state_key = GetProductStateKeyPath();
  const ProductState* product =
      installation_state.GetProductState(installer_state.IsSystemLevel());
  const base::Version* registered = product ? product->version() : nullptr;

  RenameOutcome outcome;
  outcome.update_version =
      GetRenameVersion(setup_path, installation_state, installer_state);
  const base::Version& version = outcome.update_version;
  const Placement browser =
      PlanPlacement(target, kept, kBrowser, version, /*want_new=*/true);
  // A new proxy beside a browser that stays the previous one would be a
  // half-finished update.
  const Placement proxy =
      PlanPlacement(target, kept, kProxy, version, browser.is_new);
  AddPlacementItems(target, temp, kBrowser, browser, list);
  AddPlacementItems(target, temp, kProxy, proxy, list);
  outcome.finishes_update = browser.is_new;
  outcome.browser_version = browser.version;

  // The registered version names the browser in place, so that the updater
  // offers the update again when it could not be finished (and names the
  // new version again when a later rename finishes it).
  const base::Version& in_place = browser.version;
  if (registered && in_place.IsValid() && *registered != in_place) {
    list->AddSetRegStringValueWorkItem(root, state_key, kWow64, u"pv",
                                       VersionText(in_place),
                                       /*overwrite=*/true);
  }
  // The registrations of the new version, the clean-up of the pending
  // rename's records and of the executables moved aside belong to a
  // finished update only; otherwise the records stay, so that a later update
  // or rename can finish it.
  if (!outcome.finishes_update) return outcome;

  AddUpdateHelperWorkItems(installation_state, version, installer_state,
                           setup_path, list);
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"opv");
  list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cpv");
  AppCommand(u"cmd", std::u16string()).AddDeleteAppCommandWorkItems(root, list);
  AppCommand(u"rename-lumora-exe", std::u16string())
      .AddDeleteAppCommandWorkItems(root, list);
  if (!installer_state.IsSystemLevel())
    list->AddDeleteRegValueWorkItem(root, state_key, kWow64, u"cmd");
  AddChannelWorkItem(root, state_key, list);
  // Only with the new browser in place may the old copies go; an exiting
  // browser may still hold them.
  list->AddDeleteTreeWorkItem(target.Append(kBrowser.old_name), temp)
      ->set_ignore_failure(true);
  list->AddDeleteTreeWorkItem(target.Append(kProxy.old_name), temp)
      ->set_ignore_failure(true);
  return outcome;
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
  const RenameOutcome outcome =
      AddRenameWorkItems(setup_path, installation_state, installer_state, temp,
                         temp_dir.found(), list.get());

  // A rename that could only keep or put back the previous browser did not
  // finish the update: it fails, so that the caller does not take the new
  // version for installed.
  InstallStatus status = kRenameFailed;
  bool rollback_complete = true;
  const bool done = list->Do();
  if (done) {
    if (outcome.finishes_update) {
      LaunchDeleteOldVersionsProcess(setup_path, installer_state);
      status = kRenameSucceeded;
    }
  } else {
    LOG(ERROR) << "Renaming of executables failed. Rolling back any changes.";
    list->Rollback();
    rollback_complete = list->rollback_complete();
  }
  // The items delete their backups unless a rollback could not empty them.
  list.reset();
  VLOG(1) << "Deleting temporary directory " << temp.AsUTF8Unsafe();
  const std::vector<base::FilePath> kept =
      temp_dir.Finish(done ? SetupTempDir::Outcome::kChangesMade
                           : SetupTempDir::Outcome::kFailed);
  if (!done) {
    if (rollback_complete) {
      LOG(ERROR) << "Rollback complete.";
    } else {
      LogIncompleteRollback(kept);
    }
  } else if (!outcome.finishes_update) {
    const bool browser_in_place =
        base::PathExists(target.Append(kBrowser.name));
    LOG(ERROR) << "The update to " << outcome.update_version
               << " is not finished: "
               << (!browser_in_place ? std::string("no lumora.exe is in place")
                   : outcome.browser_version.IsValid()
                       ? "lumora.exe is version " +
                             outcome.browser_version.GetString()
                       : std::string("lumora.exe is the previous one"))
               << "; an update installs the new version again.";
  }
  return status;
}

}  // namespace installer
