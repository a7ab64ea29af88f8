/*
 * Turns the two capability SID strings into SIDs once, then grants each path read-and-execute
 * access for both SIDs, with inheritance to subfolders and files, applied recursively. A SID
 * string that fails to convert makes the call return false before any path is touched. A failing
 * path only clears the result, and the loop goes on to the rest. An empty list returns true.
 */
#include "installer/setup/app_container_access.h"

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/security_util.h"
#include "base/win/sid.h"
#include "win32/types.h"

namespace installer {

namespace {

// The capability SIDs of the browser's sandboxed processes.
constexpr char16_t kInstallFilesCapability[] =
    u"S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
    u"316187997-3786583170-1043257646";
constexpr char16_t kDeviceNotificationsCapability[] =
    u"S-1-15-3-1024-2302894289-466761758-1166120688-1039016420-2430351297-"
    u"4240214049-4028510897-3317428798";

// Read data, attributes and extended attributes, execute, read control and
// synchronize.
constexpr win32::DWORD kReadAndExecute = 0x1200A9;
// Container and object inheritance.
constexpr win32::DWORD kInheritContainersAndObjects = 3;

}  // namespace

bool GrantAppContainerAccess(const std::vector<base::FilePath>& paths) {
  const std::optional<std::vector<base::win::Sid>> sids =
      base::win::Sid::FromSddlStringVector(
          {kInstallFilesCapability, kDeviceNotificationsCapability});
  // Both SIDs must convert, or no path is changed.
  if (!sids) return false;
  bool all_granted = true;
  for (const base::FilePath& path : paths) {
    if (!base::win::GrantAccessToPath(path, *sids, kReadAndExecute,
                                      kInheritContainersAndObjects,
                                      /*recursive=*/true)) {
      // The failure is recorded, but the remaining paths still get their grant.
      all_granted = false;
    }
  }
  return all_granted;
}

}  // namespace installer
