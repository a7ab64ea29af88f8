// The archive step of an install: finds the browser archive (packed inside
// "lumora.packed.7z" beside the set-up, or named by a switch) and unpacks it
// into the install's unpack directory, which then holds "Lumora-bin" with
// the new version directory.
#ifndef INSTALLER_SETUP_UNPACK_ARCHIVE_H_
#define INSTALLER_SETUP_UNPACK_ARCHIVE_H_

#include <variant>

#include "base/files/file_path.h"
#include "installer/util/install_status.h"

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

class InstallerState;

// The path of the browser archive that was unpacked, or the installer
// status that ends the install (its installer result already written where
// one applies).
using UnpackArchiveResult = std::variant<InstallStatus, base::FilePath>;

// Unpacks the browser archive into |unpack_path|, an empty directory inside
// the install's temporary directory. |setup_exe| is the running set-up,
// beside which the archives are looked for unless `install-archive` or
// `uncompressed-archive` name one. Records the install stages and one
// histogram sample per unpack.
[[nodiscard]] UnpackArchiveResult UnpackArchive(
    const base::FilePath& unpack_path, const base::FilePath& setup_exe,
    const base::CommandLine& command_line, InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNPACK_ARCHIVE_H_
