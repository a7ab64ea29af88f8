// Gives every user profile's registry hive to a callback, loading the hives
// of users who are not logged on for the length of one call.
#ifndef INSTALLER_SETUP_USER_HIVE_VISITOR_H_
#define INSTALLER_SETUP_USER_HIVE_VISITOR_H_

#include <string>

#include "base/functional/callback.h"

namespace base::win {
class RegistryKey;
}  // namespace base::win

namespace installer {

// Called with a user's SID and the root of that user's hive, open with full
// access; the key must not be kept after the call. Returns false to end the
// walk.
using UserHiveVisitor = base::RepeatingCallback<bool(
    const std::u16string& sid, base::win::RegistryKey* hive_root)>;

// Runs |visitor| at most once for each profile of the machine's profile
// list: on the user's loaded hive under HKEY_USERS, else on the profile's
// "ntuser.dat" mounted under a random name below HKEY_LOCAL_MACHINE and
// unloaded again before the next profile. Loading needs the backup and
// restore privileges, which the walk enables while it runs; a user whose
// hive cannot be reached is logged and skipped.
void VisitUserHives(const UserHiveVisitor& visitor);

}  // namespace installer

#endif  // INSTALLER_SETUP_USER_HIVE_VISITOR_H_
