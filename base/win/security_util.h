// Access-control changes to files and directories, and the current user's
// SID as text.
#ifndef BASE_WIN_SECURITY_UTIL_H_
#define BASE_WIN_SECURITY_UTIL_H_

#include <string>
#include <vector>

#include "base/win/sid.h"
#include "win32/types.h"

namespace base {
class FilePath;
}

namespace base::win {

// Add an allowing (Grant) or denying (Deny) entry with |access_mask| and
// |inheritance| (win32's SUB_CONTAINERS_AND_OBJECTS_INHERIT, ...) for each
// of |sids| to the DACL of |path|, merged with what is there. |recursive|
// writes by name, so that the new inheritable entries reach everything
// below a directory; otherwise only the object itself changes. An empty
// |sids| succeeds without touching the path. False on failure, the
// platform's error left as the thread's last error.
bool GrantAccessToPath(const FilePath& path, const std::vector<Sid>& sids,
                       win32::DWORD access_mask, win32::DWORD inheritance,
                       bool recursive = true);
bool DenyAccessToPath(const FilePath& path, const std::vector<Sid>& sids,
                      win32::DWORD access_mask, win32::DWORD inheritance,
                      bool recursive = true);

// The current process user's SID as "S-1-5-21-...". False, |user_sid|
// untouched, when the token cannot be opened or the SID has no text form.
bool GetUserSidString(std::u16string* user_sid);

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_UTIL_H_
