// The browser's notification helper is the local COM server of the toast
// activator class; Windows starts it through that class's registration.
// Every install re-registers the class for the new version's helper.
#ifndef INSTALLER_SETUP_NOTIFICATION_HELPER_REGISTRATION_H_
#define INSTALLER_SETUP_NOTIFICATION_HELPER_REGISTRATION_H_

#include "win32/types.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class WorkItemList;

// Adds the items that replace the toast activator's registration under
// |root| (in both registry views) with one whose local server is
// |notification_helper_path|.
void AddNotificationHelperWorkItems(
    win32::HKEY root, const base::FilePath& notification_helper_path,
    WorkItemList* list);

// True when creating |clsid| as a local server reports that the class is not
// registered; any other answer is logged.
bool ProbeComClassUnregistered(const win32::GUID& clsid);

}  // namespace installer

#endif  // INSTALLER_SETUP_NOTIFICATION_HELPER_REGISTRATION_H_
