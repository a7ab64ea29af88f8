// Lets browser processes that run in an AppContainer sandbox read and
// execute the browser's files.
#ifndef INSTALLER_SETUP_APP_CONTAINER_ACCESS_H_
#define INSTALLER_SETUP_APP_CONTAINER_ACCESS_H_

#include <vector>

namespace base {
class FilePath;
}  // namespace base

namespace installer {

// Grants the browser's two sandbox capabilities read and execute access to
// each path and everything below it. True only when every path got it; a
// failing path does not stop the others.
bool GrantAppContainerAccess(const std::vector<base::FilePath>& paths);

}  // namespace installer

#endif  // INSTALLER_SETUP_APP_CONTAINER_ACCESS_H_
