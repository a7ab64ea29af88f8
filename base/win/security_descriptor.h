// A security descriptor as owned values (owner, group, DACL, SACL and their
// protection bits), read from and written to files and open handles.
#ifndef BASE_WIN_SECURITY_DESCRIPTOR_H_
#define BASE_WIN_SECURITY_DESCRIPTOR_H_

#include <optional>
#include <vector>

#include "base/win/access_control_list.h"
#include "base/win/sid.h"
#include "win32/types.h"

namespace base {
class FilePath;
}

namespace base::win {

// The kind of object a descriptor is written to through a handle.
enum class SecurityObjectType {
  kFile = 0,
  kRegistry = 1,
  kWindowStation = 2,
  kDesktop = 3,
  kKernel = 4,
};

class SecurityDescriptor {
 public:
  // The parts of the descriptor at |descriptor| (either layout). Empty, with
  // ERROR_INVALID_SECURITY_DESCR as the last error, for null or an invalid
  // descriptor. A DACL or SACL that is not valid is left out, with
  // ERROR_INVALID_ACL as the last error.
  static std::optional<SecurityDescriptor> FromPointer(const void* descriptor);
  // The parts |security_info| (OWNER_SECURITY_INFORMATION, ...) names of the
  // file or directory at |path|; empty on failure, the error left as the
  // thread's last error.
  static std::optional<SecurityDescriptor> FromFile(const FilePath& path,
                                                    win32::DWORD security_info);
  // As FromFile, through an open handle (which needs READ_CONTROL).
  static std::optional<SecurityDescriptor> FromHandle(
      win32::HANDLE handle, SecurityObjectType object_type,
      win32::DWORD security_info);

  SecurityDescriptor();
  SecurityDescriptor(const SecurityDescriptor&) = default;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = default;
  SecurityDescriptor(SecurityDescriptor&&) = default;
  SecurityDescriptor& operator=(SecurityDescriptor&&) = default;
  ~SecurityDescriptor();

  // Write the parts |security_info| names; for the DACL and SACL the
  // protection bits decide whether the object goes on inheriting from its
  // parent. By name, a directory's inheritable entries reach what lies below
  // it; through a handle, only the one object changes. False on failure,
  // the platform's error left as the thread's last error.
  bool WriteToFile(const FilePath& path, win32::DWORD security_info) const;
  bool WriteToHandle(win32::HANDLE handle, SecurityObjectType object_type,
                     win32::DWORD security_info) const;

  // Merges |entries| into the DACL, starting from an empty one when there
  // is none. False, with the platform's error as the last error, on failure.
  bool SetDaclEntries(const std::vector<ExplicitAccessEntry>& entries);

  SecurityDescriptor Clone() const { return *this; }

  const std::optional<Sid>& owner() const { return owner_; }
  void set_owner(const Sid& owner) { owner_ = owner; }
  void clear_owner() { owner_.reset(); }
  const std::optional<Sid>& group() const { return group_; }
  void set_group(const Sid& group) { group_ = group; }
  void clear_group() { group_.reset(); }
  const std::optional<AccessControlList>& dacl() const { return dacl_; }
  void set_dacl(const AccessControlList& dacl) { dacl_ = dacl; }
  void clear_dacl() { dacl_.reset(); }
  bool dacl_protected() const { return dacl_protected_; }
  void set_dacl_protected(bool value) { dacl_protected_ = value; }
  bool dacl_auto_inherited() const { return dacl_auto_inherited_; }
  void set_dacl_auto_inherited(bool value) { dacl_auto_inherited_ = value; }
  const std::optional<AccessControlList>& sacl() const { return sacl_; }
  void set_sacl(const AccessControlList& sacl) { sacl_ = sacl; }
  void clear_sacl() { sacl_.reset(); }
  bool sacl_protected() const { return sacl_protected_; }
  void set_sacl_protected(bool value) { sacl_protected_ = value; }
  bool sacl_auto_inherited() const { return sacl_auto_inherited_; }
  void set_sacl_auto_inherited(bool value) { sacl_auto_inherited_ = value; }

 private:
  // The information flags of a write: |security_info| with the protection
  // flags of the DACL and SACL it names.
  win32::DWORD WriteFlags(win32::DWORD security_info) const;

  std::optional<Sid> owner_;
  std::optional<Sid> group_;
  std::optional<AccessControlList> dacl_;
  bool dacl_protected_ = false;
  bool dacl_auto_inherited_ = false;
  std::optional<AccessControlList> sacl_;
  bool sacl_protected_ = false;
  bool sacl_auto_inherited_ = false;
};

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_DESCRIPTOR_H_
