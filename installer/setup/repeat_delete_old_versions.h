// The work of a child set-up started after an update whose own removal of
// old versions failed: it waits for the updating process to go, then tries
// again a few times, in background mode, and gives way at once to any other
// set-up that wants the installation.
#ifndef INSTALLER_SETUP_REPEAT_DELETE_OLD_VERSIONS_H_
#define INSTALLER_SETUP_REPEAT_DELETE_OLD_VERSIONS_H_

#include "installer/util/install_status.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class SetupSingleton;

// Deletes the old versions of |target_path| while |singleton| is held.
// Returns 61 when another set-up asked for the installation during a wait,
// 62 when everything was deleted, 63 after the last failed attempt.
[[nodiscard]] InstallStatus RepeatDeleteOldVersions(
    const base::FilePath& target_path, SetupSingleton& singleton);

// Ends the current thread's background mode.
void EndThreadBackgroundMode();

// Tests only: every wait of the deletion lasts 1/|divisor| of its time
// (1 restores the real waits).
void SetDeleteOldVersionsWaitDivisorForTesting(int divisor);

}  // namespace installer

#endif  // INSTALLER_SETUP_REPEAT_DELETE_OLD_VERSIONS_H_
