// An access-control list held as its own bytes, and the explicit-access
// requests (grant, set, deny, revoke) that are merged into one.
#ifndef BASE_WIN_ACCESS_CONTROL_LIST_H_
#define BASE_WIN_ACCESS_CONTROL_LIST_H_

#include <optional>
#include <vector>

#include "base/win/sid.h"
#include "win32/types.h"

namespace base::win {

// What a request does to the trustee's entries. The platform's access mode
// is this value plus one.
enum class SecurityAccessMode : win32::DWORD {
  kGrant = 0,
  kSet = 1,
  kDeny = 2,
  kRevoke = 3,
};

class ExplicitAccessEntry {
 public:
  ExplicitAccessEntry(const Sid& sid, SecurityAccessMode mode,
                      win32::DWORD access_mask, win32::DWORD inheritance);
  ExplicitAccessEntry(const ExplicitAccessEntry&) = default;
  ExplicitAccessEntry& operator=(const ExplicitAccessEntry&) = default;
  ~ExplicitAccessEntry();

  const Sid& sid() const { return sid_; }
  SecurityAccessMode mode() const { return mode_; }
  win32::DWORD access_mask() const { return access_mask_; }
  win32::DWORD inheritance() const { return inheritance_; }

 private:
  Sid sid_;
  SecurityAccessMode mode_;
  win32::DWORD access_mask_;
  win32::DWORD inheritance_;
};

class AccessControlList {
 public:
  // A copy of the list at |acl|; null gives a null list (one that allows
  // everyone everything). Empty, with ERROR_INVALID_ACL as the last error,
  // for a list that is not valid.
  static std::optional<AccessControlList> FromPACL(const void* acl);

  // The empty list: a header of 8 bytes and no entries.
  AccessControlList();
  AccessControlList(const AccessControlList&) = default;
  AccessControlList& operator=(const AccessControlList&) = default;
  AccessControlList(AccessControlList&&) = default;
  AccessControlList& operator=(AccessControlList&&) = default;
  ~AccessControlList();

  // Merges |entries| into the list, in order. False, with the platform's
  // error as the thread's last error, when the merge fails; the list is then
  // unchanged. An empty set of entries changes nothing.
  bool SetEntries(const std::vector<ExplicitAccessEntry>& entries);
  bool SetEntry(const Sid& sid, SecurityAccessMode mode,
                win32::DWORD access_mask, win32::DWORD inheritance);

  AccessControlList Clone() const { return *this; }
  // Makes the list empty (not null).
  void Clear();

  // The packed list as the platform's calls take it; null for a null list.
  void* get() const;
  bool is_null() const { return acl_.empty(); }
  const std::vector<win32::BYTE>& bytes() const { return acl_; }

 private:
  explicit AccessControlList(std::vector<win32::BYTE> acl);
  // Copies the list at |acl| (AclSize bytes, at least the header).
  static std::vector<win32::BYTE> CopyAcl(const void* acl);

  std::vector<win32::BYTE> acl_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_CONTROL_LIST_H_
