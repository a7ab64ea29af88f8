// What one set-up run operates on: install or uninstall, at user or machine
// level, in which directory and under which product state key, and how far
// an install has got. It also writes the run's progress and its result to
// the product state key, where the outer installer reads them.
#ifndef INSTALLER_SETUP_INSTALLER_STATE_H_
#define INSTALLER_SETUP_INSTALLER_STATE_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/util/install_status.h"
#include "win32/types.h"

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallationState;

// The steps of an install, in the order it reaches them. Each one moves the
// progress value the outer installer shows.
enum InstallerStage : int32_t {
  NO_STAGE = 0,
  PRECONDITIONS = 1,
  UNCOMPRESSING = 2,
  UNPACKING = 3,
  CREATING_VISUAL_MANIFEST = 4,
  BUILDING = 5,
  EXECUTING = 6,
  CREATING_SHORTCUTS = 7,
  REGISTERING_LUMORA = 8,
  REMOVING_OLD_VERSIONS = 9,
  ROLLINGBACK = 10,
  FINISHING = 11,
  NUM_STAGES = 12,
};

class InstallerState {
 public:
  enum Operation : int32_t {
    UNINITIALIZED = 0,
    SINGLE_INSTALL_OR_UPDATE = 1,
    UNINSTALL = 2,
  };

  enum Level : int32_t {
    UNKNOWN_LEVEL = 0,
    USER_LEVEL = 1,
    SYSTEM_LEVEL = 2,
  };

  InstallerState();
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;
  ~InstallerState();

  // Fills the state from the switches, the preferences and what is
  // installed. A target directory that is not an absolute path is left
  // empty: the run then has no target, and nothing is ever resolved
  // against the current directory.
  void Initialize(const base::CommandLine& command_line,
                  const InitialPreferences& preferences,
                  const InstallationState& installation_state);

  // Every field back to its default, except the stage reached.
  void Clear();

  bool IsSystemLevel() const { return level_ == SYSTEM_LEVEL; }

  // The version installed at this state's level; while an in-use update is
  // pending (new_lumora.exe beside lumora.exe) that is the previous version,
  // which is still the one in place. Invalid when nothing is installed.
  base::Version
  GetCurrentVersion(const InstallationState& installation_state) const;

  // The critical-update version when an update from |current| to |next|
  // crosses it; else invalid.
  base::Version DetermineCriticalVersion(const base::Version& current,
                                         const base::Version& next) const;

  // target\<version>\Installer; empty while there is no target.
  base::FilePath GetInstallerDirectory(const base::Version& version) const;

  // Records |stage| and writes its progress as "InstallerProgress".
  void SetStage(InstallerStage stage);

  // Writes the installer result values, best effort. |launch_command| may
  // be null.
  void WriteInstallerResult(InstallStatus status, int message_id,
                            const std::u16string* launch_command) const;

  Operation operation() const { return operation_; }
  const base::FilePath& target_path() const { return target_path_; }
  const std::u16string& state_key() const { return state_key_; }
  const base::Version& critical_update_version() const {
    return critical_update_version_;
  }
  InstallerStage stage() const { return stage_; }
  Level level() const { return level_; }
  // Null while the level is not set.
  win32::HKEY root_key() const { return root_key_; }
  bool is_msi() const { return msi_; }
  bool verbose_logging() const { return verbose_logging_; }

  // The percentage shown for |stage|: stage / 11 * 95 + 5, rounded.
  static win32::DWORD ProgressForStage(int stage);

 private:
  Operation operation_ = UNINITIALIZED;
  base::FilePath target_path_;
  std::u16string state_key_;
  base::Version critical_update_version_;
  InstallerStage stage_ = NO_STAGE;
  Level level_ = UNKNOWN_LEVEL;
  win32::HKEY root_key_ = nullptr;
  bool msi_ = false;
  bool verbose_logging_ = false;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLER_STATE_H_
