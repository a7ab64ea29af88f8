// What an install or update works with, gathered by the install road once
// the archive is unpacked and the new version is known. The context refers
// to objects that its creator owns and that outlive it.
#ifndef INSTALLER_SETUP_INSTALL_CONTEXT_H_
#define INSTALLER_SETUP_INSTALL_CONTEXT_H_

#include <cstdint>

namespace base {
class FilePath;
class Version;
}  // namespace base

namespace installer {

class InstallationState;
class InstallerState;

struct InstallContext {
  InstallContext(InstallerState& installer_state,
                 const InstallationState& found_state,
                 const base::FilePath& setup_path,
                 const base::Version& current_version,
                 const base::FilePath& source_path,
                 const base::FilePath& temp_path,
                 const base::Version& new_version, uint32_t size_kib)
      : installer_state(installer_state), found_state(found_state),
        setup_path(setup_path), current_version(current_version),
        source_path(source_path), temp_path(temp_path),
        new_version(new_version), size_kib(size_kib) {}
  InstallContext(const InstallContext&) = delete;
  InstallContext& operator=(const InstallContext&) = delete;

  // The run's state; the install records its stages through it.
  InstallerState& installer_state;
  // The installation as found when the run started.
  const InstallationState& found_state;
  // The running set-up executable.
  const base::FilePath& setup_path;
  // The version installed at this level; invalid for a first install.
  const base::Version& current_version;
  // The unpacked "Lumora-bin" directory holding the new version directory
  // and the new executables.
  const base::FilePath& source_path;
  // The run's temporary directory; work items keep their backups there.
  const base::FilePath& temp_path;
  // The version being installed.
  const base::Version& new_version;
  // The install's size in KiB, as the list of installed programs shows it.
  uint32_t size_kib;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_CONTEXT_H_
