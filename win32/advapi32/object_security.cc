/*
 * Keeps each file's or directory's security descriptor, in self-relative form, in one extended
 * attribute on its host path, and answers the file-security calls from it. An object without the
 * attribute inherits: its effective descriptor comes from walking up host parents until one has a
 * record or the drive root is reached, where a fixed protected default applies. Name-based writes
 * carry a DACL change down the tree through Propagate. Handle-based writes instead pin each direct
 * child without a record to what it inherits at that moment, before the directory's record
 * changes. Handle calls also check the handle's rights, and any SACL access needs
 * SeSecurityPrivilege enabled.
 */
#include "win32/advapi32/object_security.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/machine/acl_bytes.h"
#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_object.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/token.h"

namespace win32 {

namespace {

// Each of these counts as no record, and the object then inherits: a missing attribute, a file
// system that cannot hold one, or a record that is too short or unreadable.
constexpr char kAttribute[] = "user.win32.security";

// File rights used by the default drive-root DACL.
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;
constexpr ACCESS_MASK kFileModify = 0x001301BF;
constexpr ACCESS_MASK kFileReadAndExecute = 0x001200A9;

// Not part of kFileAllAccess (0x001F01FF & 0x01000000 is 0), so a handle reaches the SACL only
// when its own access has this bit.
constexpr ACCESS_MASK kAccessSystemSecurity = 0x01000000;

// The default way to name a handle's file: the Windows path the file object records.
bool PathOfFileHandle(HANDLE handle, std::u16string* windows_path) {
  std::shared_ptr<files::FileObject> file = files::LookupFile(handle);
  if (!file) return false;
  *windows_path = file->windows_path;
  return true;
}

// Atomic so SetFileHandlePathQuery can swap it while other threads resolve handles. LocateHandle
// loads it once per call.
std::atomic<FileHandlePathQuery> g_handle_query{&PathOfFileHandle};

// One file or directory, named both ways.
struct Target {
  std::u16string path;  // canonical Windows path
  std::string host;
  std::string root_host;  // the host path of its drive's root
  bool container = false;
};

// Fails for a name that does not canonicalize, does not map to the host, or does not exist there.
// stat follows links, so a link to a directory counts as a container. A drive without a host
// mapping uses "/" as its root.
DWORD Locate(std::u16string_view name, Target* target) {
  if (!CanonicalizeWindowsPath(name, &target->path) ||
      !ToHostPath(target->path, &target->host)) {
    return GetLastError();
  }
  target->root_host = machine::DriveHostPath(DriveLetterOf(target->path));
  if (target->root_host.empty()) target->root_host = "/";
  struct stat info;
  if (stat(target->host.c_str(), &info) != 0) return ErrorFromErrno(errno);
  target->container = S_ISDIR(info.st_mode);
  return ERROR_SUCCESS;
}

// "/a/b" gives "/a", and "/a" gives "/" because a slash at position 0 is the root itself.
std::string HostParent(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  return slash == 0 ? "/" : host.substr(0, slash);
}

// The descriptor kept on |host|: ERROR_SUCCESS with |parts| filled,
// ERROR_NOT_FOUND when it has none, or another error.
DWORD ReadRecord(const std::string& host, DescriptorParts* parts) {
  // Starts at 512 bytes and grows fourfold (2048, 8192, and so on) each time getxattr reports
  // ERANGE, until the record fits.
  std::vector<BYTE> bytes(512);
  for (;;) {
    const ssize_t size =
        getxattr(host.c_str(), kAttribute, bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(size);
      break;
    }
    if (errno == ERANGE) {
      bytes.resize(bytes.size() * 4);
      continue;
    }
    if (errno == ENODATA || errno == ENOTSUP) return ERROR_NOT_FOUND;
    return ErrorFromErrno(errno);
  }
  if (bytes.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) ||
      !ReadDescriptor(bytes.data(), parts)) {
    return ERROR_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

// The attribute is created or replaced as a whole; there is no partial update.
DWORD WriteRecord(const std::string& host, const DescriptorParts& parts) {
  const std::vector<BYTE> bytes = BuildSelfRelative(parts);
  if (setxattr(host.c_str(), kAttribute, bytes.data(), bytes.size(), 0) != 0) {
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// A present DACL with no bytes is the null DACL, which leaves the object open. An empty list still
// has its 8-byte header, so it is not null.
bool HasNullDacl(const DescriptorParts& parts) {
  return (parts.control & SE_DACL_PRESENT) && parts.dacl.empty();
}

// The entries a child inherits from a parent's DACL.
std::vector<std::vector<BYTE>> InheritedEntries(
    const std::vector<BYTE>& parent_dacl, bool container) {
  AceList parent;
  std::vector<std::vector<BYTE>> out;
  if (parent_dacl.empty() || !ParseAcl(parent_dacl.data(), &parent)) {
    return out;
  }
  // ace is a copy, so the parent's entries never change. ace[1] is the AceFlags byte of the entry
  // header.
  for (std::vector<BYTE> ace : parent.aces) {
    const BYTE flags = ace[1];
    const bool no_propagate = flags & NO_PROPAGATE_INHERIT_ACE;
    BYTE inherited;
    // For a directory child, OICI stays OICI, CI with NO_PROPAGATE applies with no inherit flags,
    // and OI alone becomes OI plus INHERIT_ONLY. For a file child, OI applies with no flags. CI
    // alone on a file, and OI with NO_PROPAGATE on a directory, are skipped.
    if (container && (flags & CONTAINER_INHERIT_ACE)) {
      inherited = no_propagate
                      ? 0
                      : flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    } else if (container && (flags & OBJECT_INHERIT_ACE) && !no_propagate) {
      // Passed on to the files below, not effective on the directory.
      inherited = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
    } else if (!container && (flags & OBJECT_INHERIT_ACE)) {
      inherited = 0;
    } else {
      continue;
    }
    // Every passed-on entry is marked INHERITED_ACE, loses the parent's INHERIT_ONLY and
    // NO_PROPAGATE bits, and keeps its audit flags.
    ace[1] = inherited | INHERITED_ACE |
             (flags & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG));
    out.push_back(std::move(ace));
  }
  return out;
}

// |explicit_dacl|'s own entries followed by what the parent passes on.
std::vector<BYTE> MergeInherited(const std::vector<BYTE>& explicit_dacl,
                                 const std::vector<BYTE>& parent_dacl,
                                 bool container) {
  AceList list;
  ParseAcl(explicit_dacl.empty() ? nullptr : explicit_dacl.data(), &list);
  // Entries already marked inherited are dropped first, so applying a parent's entries again
  // replaces them instead of duplicating them.
  std::erase_if(list.aces, [](const std::vector<BYTE>& ace) {
    return ace[1] & INHERITED_ACE;
  });
  // The inherited entries are appended after the explicit ones, in the parent's order.
  for (std::vector<BYTE>& ace : InheritedEntries(parent_dacl, container)) {
    list.aces.push_back(std::move(ace));
  }
  return BuildAcl(list);
}

DescriptorParts DefaultRoot() {
  DescriptorParts parts;
  parts.owner = SidBytes(u"S-1-5-18");
  parts.group = SidBytes(u"S-1-5-18");
  // Protected, so nothing above the root feeds into it. Every entry carries OI and CI, so each
  // file and directory below inherits all four.
  parts.control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  AceList list;
  const std::pair<const char16_t*, ACCESS_MASK> entries[] = {
      {u"S-1-5-32-544", kFileAllAccess},
      {u"S-1-5-18", kFileAllAccess},
      {u"S-1-5-11", kFileModify},
      {u"S-1-5-32-545", kFileReadAndExecute},
  };
  for (const auto& [sid, mask] : entries) {
    list.aces.push_back(
        MakeAce(ACCESS_ALLOWED_ACE_TYPE, kInherit, mask, SidBytes(sid).data()));
  }
  parts.dacl = BuildAcl(list);
  return parts;
}

// What |host| has in effect: its own descriptor, or what it inherits.
DWORD Effective(const std::string& host, const std::string& root_host,
                bool container, DescriptorParts* parts) {
  const DWORD error = ReadRecord(host, parts);
  // Any read error other than a missing record stops the walk and is returned unchanged.
  if (error != ERROR_NOT_FOUND) return error;
  // "/" also ends the walk, for a host path outside every drive root.
  if (host == root_host || host == "/") {
    *parts = DefaultRoot();
    return ERROR_SUCCESS;
  }
  DescriptorParts parent;
  // Parents are always treated as containers. Example: with root /r and no records, /r/a/f
  // inherits from /r/a, which inherits the default from /r, so f gets the root's four entries
  // carrying only the inherited mark.
  const DWORD parent_error =
      Effective(HostParent(host), root_host, /*container=*/true, &parent);
  if (parent_error != ERROR_SUCCESS) return parent_error;
  *parts = DescriptorParts();
  // A descriptor built this way gets a fixed owner and group, not the parent's.
  parts->owner = SidBytes(u"S-1-5-32-544");
  parts->group = SidBytes(u"S-1-5-18");
  parts->control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
  // Below a null DACL there is nothing to inherit; the child is open too.
  if (!HasNullDacl(parent)) {
    parts->dacl = MergeInherited({}, parent.dacl, container);
  }
  return ERROR_SUCCESS;
}

bool IsPrivilegeEnabled(const char16_t* name) {
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
  // This first call only learns the buffer size; its failure is expected and ignored.
  DWORD length = 0;
  GetTokenInformation(GetCurrentThreadEffectiveToken(), TokenPrivileges,
                      nullptr, 0, &length);
  std::vector<BYTE> buffer(length);
  if (!GetTokenInformation(GetCurrentThreadEffectiveToken(), TokenPrivileges,
                           buffer.data(), length, &length)) {
    return false;
  }
  DWORD count;
  // The buffer is read with memcpy, count first and then LUID_AND_ATTRIBUTES records from the
  // Privileges offset, so its alignment does not matter.
  memcpy(&count, buffer.data(), sizeof(count));
  for (DWORD i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES entry;
    memcpy(&entry,
           buffer.data() + offsetof(TOKEN_PRIVILEGES, Privileges) +
               i * sizeof(entry),
           sizeof(entry));
    if (entry.Luid.LowPart == luid.LowPart &&
        entry.Luid.HighPart == luid.HighPart) {
      return entry.Attributes & SE_PRIVILEGE_ENABLED;
    }
  }
  // A privilege the token does not list counts as not enabled.
  return false;
}

std::vector<BYTE> AclBytes(PACL acl) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(acl);
  // Copies AclSize bytes, the size the list states for itself, including any unused space at its
  // end.
  return std::vector<BYTE>(bytes, bytes + acl->AclSize);
}

// Hands out the parts of |parts| that |information| asks for.
DWORD Answer(DescriptorParts parts, SECURITY_INFORMATION information,
             PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
             PSECURITY_DESCRIPTOR* descriptor) {
  // parts is a copy, so the caller's descriptor is untouched. Each part that was not requested is
  // dropped along with its control bits.
  if (!(information & OWNER_SECURITY_INFORMATION)) parts.owner.clear();
  if (!(information & GROUP_SECURITY_INFORMATION)) parts.group.clear();
  if (!(information & DACL_SECURITY_INFORMATION)) {
    parts.dacl.clear();
    parts.control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED |
                       SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED);
  }
  if (!(information & SACL_SECURITY_INFORMATION)) {
    parts.sacl.clear();
    parts.control &= ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED |
                       SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED);
  }
  // The owner, group and ACL pointers handed back point into this one block, so they become
  // invalid once the caller frees *descriptor with LocalFree.
  const std::vector<BYTE> bytes = BuildSelfRelative(parts);
  void* block = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(block, bytes.data(), bytes.size());
  BOOL present;
  BOOL defaulted;
  if (owner) GetSecurityDescriptorOwner(block, owner, &defaulted);
  if (group) GetSecurityDescriptorGroup(block, group, &defaulted);
  // Each ACL output is reset to null first, so it reads null if the getter leaves it untouched.
  if (dacl) {
    *dacl = nullptr;
    GetSecurityDescriptorDacl(block, &present, dacl, &defaulted);
  }
  if (sacl) {
    *sacl = nullptr;
    GetSecurityDescriptorSacl(block, &present, sacl, &defaulted);
  }
  *descriptor = block;
  return ERROR_SUCCESS;
}

DWORD Get(const Target& target, SECURITY_INFORMATION information, PSID* owner,
          PSID* group, PACL* dacl, PACL* sacl,
          PSECURITY_DESCRIPTOR* descriptor) {
  // The descriptor output is required even when only the part pointers are wanted, because those
  // pointers point into it.
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  if ((information & SACL_SECURITY_INFORMATION) &&
      !IsPrivilegeEnabled(u"SeSecurityPrivilege")) {
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  DescriptorParts parts;
  const DWORD error =
      Effective(target.host, target.root_host, target.container, &parts);
  if (error != ERROR_SUCCESS) return error;
  return Answer(std::move(parts), information, owner, group, dacl, sacl,
                descriptor);
}

// The protection an ACL write leaves: what the flags say, else as it was.
bool Protection(SECURITY_INFORMATION information,
                SECURITY_INFORMATION protect, SECURITY_INFORMATION unprotect,
                bool current) {
  // The protect flag wins when both flags are given; with neither, the current protection stays.
  if (information & protect) return true;
  if (information & unprotect) return false;
  return current;
}

void Propagate(const std::string& directory,
               const std::vector<BYTE>& directory_dacl, bool null_dacl);

// Writes the new parts of |target|. |propagate|: carry the change down to
// the objects below (by name); otherwise the children of a directory keep
// what they inherit now.
DWORD Set(const Target& target, SECURITY_INFORMATION information, PSID owner,
          PSID group, PACL dacl, PACL sacl, bool propagate) {
  // All arguments and the privilege are checked before anything is read or written, so a refused
  // call changes nothing on disk.
  if ((information & OWNER_SECURITY_INFORMATION) && !IsValidSid(owner)) {
    return ERROR_INVALID_OWNER;
  }
  if ((information & GROUP_SECURITY_INFORMATION) && !IsValidSid(group)) {
    return ERROR_INVALID_PRIMARY_GROUP;
  }
  if (((information & DACL_SECURITY_INFORMATION) && dacl &&
       !IsValidAcl(dacl)) ||
      ((information & SACL_SECURITY_INFORMATION) && sacl &&
       !IsValidAcl(sacl))) {
    return ERROR_INVALID_ACL;
  }
  if ((information & SACL_SECURITY_INFORMATION) &&
      !IsPrivilegeEnabled(u"SeSecurityPrivilege")) {
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  DescriptorParts parts;
  // Starts from the effective descriptor, so parts not named in information keep their current or
  // inherited values.
  DWORD error =
      Effective(target.host, target.root_host, target.container, &parts);
  if (error != ERROR_SUCCESS) return error;
  if (information & OWNER_SECURITY_INFORMATION) {
    parts.owner.assign(static_cast<BYTE*>(owner),
                       static_cast<BYTE*>(owner) + GetLengthSid(owner));
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    parts.group.assign(static_cast<BYTE*>(group),
                       static_cast<BYTE*>(group) + GetLengthSid(group));
  }
  const bool dacl_changes = information & DACL_SECURITY_INFORMATION;
  if (dacl_changes) {
    const bool is_protected =
        Protection(information, PROTECTED_DACL_SECURITY_INFORMATION,
                   UNPROTECTED_DACL_SECURITY_INFORMATION,
                   parts.control & SE_DACL_PROTECTED);
    // Writing a DACL always sets PRESENT and AUTO_INHERITED and clears DEFAULTED.
    parts.control = (parts.control & ~(SE_DACL_PROTECTED | SE_DACL_DEFAULTED)) |
                    SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED |
                    (is_protected ? SE_DACL_PROTECTED : 0);
    // A null dacl leaves the list empty under SE_DACL_PRESENT, which stores a null DACL.
    parts.dacl.clear();
    const bool at_root = target.host == target.root_host;
    // A protected DACL, or one at the drive root, is stored exactly as given. Otherwise the
    // parent's current inheritable entries are appended after it.
    if (dacl && (is_protected || at_root)) {
      parts.dacl = AclBytes(dacl);
    } else if (dacl) {
      DescriptorParts parent;
      error = Effective(HostParent(target.host), target.root_host, true,
                        &parent);
      if (error != ERROR_SUCCESS) return error;
      // The given list's own inherited entries are replaced, and a parent with a null DACL passes
      // nothing on.
      parts.dacl = MergeInherited(AclBytes(dacl),
                                  HasNullDacl(parent) ? std::vector<BYTE>()
                                                      : parent.dacl,
                                  target.container);
    }
  }
  if (information & SACL_SECURITY_INFORMATION) {
    const bool is_protected =
        Protection(information, PROTECTED_SACL_SECURITY_INFORMATION,
                   UNPROTECTED_SACL_SECURITY_INFORMATION,
                   parts.control & SE_SACL_PROTECTED);
    parts.control = (parts.control & ~(SE_SACL_PROTECTED | SE_SACL_DEFAULTED)) |
                    SE_SACL_PRESENT | SE_SACL_AUTO_INHERITED |
                    (is_protected ? SE_SACL_PROTECTED : 0);
    // The SACL is stored as given, with no inheritance. A null sacl stores a present but empty
    // SACL.
    parts.sacl = sacl ? AclBytes(sacl) : std::vector<BYTE>();
  }
  // This runs before the directory's record is written, so each child's Effective still sees the
  // old DACL; moving it after the write would hand children the new one. Only direct children are
  // pinned, and deeper objects without records then inherit from them.
  if (dacl_changes && target.container && !propagate) {
    // Children that inherit from the directory now keep what they have.
    DIR* dir = opendir(target.host.c_str());
    if (dir) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = target.host + "/" + name;
        DescriptorParts child_parts;
        struct stat info;
        // Skipped: children that already have a record, whose read fails for another reason, or
        // that cannot be stat'ed or resolved.
        if (ReadRecord(child, &child_parts) != ERROR_NOT_FOUND ||
            stat(child.c_str(), &info) != 0 ||
            Effective(child, target.root_host, S_ISDIR(info.st_mode),
                      &child_parts) != ERROR_SUCCESS) {
          continue;
        }
        // Write errors are ignored, and a child that fails to be pinned goes on inheriting from
        // the directory.
        WriteRecord(child, child_parts);
      }
      closedir(dir);
    }
  }
  error = WriteRecord(target.host, parts);
  if (error != ERROR_SUCCESS) return error;
  if (dacl_changes && target.container && propagate) {
    // A null DACL on the directory passes nothing down.
    Propagate(target.host, parts.dacl, HasNullDacl(parts));
  }
  return ERROR_SUCCESS;
}

// Walks the tree depth first. A child with its own unprotected, non-null record gets its inherited
// entries replaced. A protected or null-DACL child keeps its DACL and hands that down instead. A
// child without a record is not written, but its computed DACL is still passed on so that records
// deeper down are updated. Write errors are ignored.
void Propagate(const std::string& directory,
               const std::vector<BYTE>& directory_dacl, bool null_dacl) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = directory + "/" + name;
    struct stat info;
    // Links are not followed, as the platform does not descend into
    // reparse points.
    if (lstat(child.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    const bool container = S_ISDIR(info.st_mode);
    const std::vector<BYTE> passed_on =
        null_dacl ? std::vector<BYTE>() : directory_dacl;
    DescriptorParts parts;
    bool child_null = false;
    std::vector<BYTE> child_dacl;
    if (ReadRecord(child, &parts) == ERROR_SUCCESS) {
      // This also updates children pinned by a handle-based write, since their pinned entries are
      // marked inherited and get replaced.
      if (!(parts.control & SE_DACL_PROTECTED) && !HasNullDacl(parts)) {
        parts.dacl = MergeInherited(parts.dacl, passed_on, container);
        parts.control |= SE_DACL_AUTO_INHERITED;
        WriteRecord(child, parts);
      }
      child_null = HasNullDacl(parts);
      child_dacl = parts.dacl;
    } else {
      child_null = null_dacl;
      // The same DACL Effective would compute for this child, used only to continue the walk.
      if (!null_dacl) child_dacl = MergeInherited({}, passed_on, container);
    }
    if (container) Propagate(child, child_dacl, child_null);
  }
  closedir(dir);
}

DWORD LocateHandle(HANDLE handle, SE_OBJECT_TYPE type, Target* target) {
  // SE_KERNEL_OBJECT is accepted only when the handle is in fact a file.
  if (type != SE_FILE_OBJECT && type != SE_KERNEL_OBJECT) {
    return ERROR_NOT_SUPPORTED;
  }
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return ERROR_INVALID_HANDLE;
  if (object->type() != ObjectType::kFile) return ERROR_NOT_SUPPORTED;
  FileHandlePathQuery query = g_handle_query.load();
  std::u16string path;
  if (!query || !query(handle, &path)) return ERROR_INVALID_HANDLE;
  return Locate(path, target);
}

// The rights a handle opened with |access| has, its generic rights mapped
// as files map them.
ACCESS_MASK HandleRights(HANDLE handle) {
  ACCESS_MASK access = HandleAccess(handle);
  // Only GENERIC_ALL or MAXIMUM_ALLOWED add the full file rights. Example: GENERIC_WRITE gains
  // only READ_CONTROL here, so a DACL write through that handle is refused unless its own access
  // already holds WRITE_DAC.
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= kFileAllAccess;
  if (access & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE)) {
    access |= READ_CONTROL;
  }
  return access;
}

ACCESS_MASK RightsToRead(SECURITY_INFORMATION information) {
  ACCESS_MASK needed = 0;
  // Owner, group and DACL are all read under READ_CONTROL.
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                     DACL_SECURITY_INFORMATION)) {
    needed |= READ_CONTROL;
  }
  if (information & SACL_SECURITY_INFORMATION) needed |= kAccessSystemSecurity;
  return needed;
}

ACCESS_MASK RightsToWrite(SECURITY_INFORMATION information) {
  ACCESS_MASK needed = 0;
  // Owner and group both need WRITE_OWNER. Changing several parts needs every right involved.
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
    needed |= WRITE_OWNER;
  }
  if (information & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if (information & SACL_SECURITY_INFORMATION) needed |= kAccessSystemSecurity;
  return needed;
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* descriptor) {
  if (!name) return ERROR_INVALID_PARAMETER;
  // The fault check comes before the type check, so an injected failure is returned for any object
  // type.
  if (const DWORD fault = fault::Check("GetNamedSecurityInfoW", name)) {
    return fault;
  }
  // Only files are served by name.
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  Target target;
  const DWORD error = Locate(name, &target);
  if (error != ERROR_SUCCESS) return error;
  return Get(target, information, owner, group, dacl, sacl, descriptor);
}

DWORD SetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
  if (!name) return ERROR_INVALID_PARAMETER;
  if (const DWORD fault = fault::Check("SetNamedSecurityInfoW", name)) {
    return fault;
  }
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  Target target;
  const DWORD error = Locate(name, &target);
  if (error != ERROR_SUCCESS) return error;
  // Only the name-based write checks elevation; SetSecurityInfo relies on the handle's rights
  // instead. This runs before Set validates any argument.
  if (files::NeedsElevationToChange(target.path) && !IsCurrentProcessElevated()) {
    return ERROR_ACCESS_DENIED;
  }
  return Set(target, information, owner, group, dacl, sacl,
             /*propagate=*/true);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type,
                      SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl,
                      PSECURITY_DESCRIPTOR* descriptor) {
  Target target;
  // The handle is resolved first so that faults can be keyed by the file's path.
  DWORD error = LocateHandle(handle, type, &target);
  if (error != ERROR_SUCCESS) return error;
  if (const DWORD fault = fault::Check("GetSecurityInfo", target.path)) {
    return fault;
  }
  const ACCESS_MASK needed = RightsToRead(information);
  if ((HandleRights(handle) & needed) != needed) return ERROR_ACCESS_DENIED;
  return Get(target, information, owner, group, dacl, sacl, descriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type,
                      SECURITY_INFORMATION information, PSID owner,
                      PSID group, PACL dacl, PACL sacl) {
  Target target;
  DWORD error = LocateHandle(handle, type, &target);
  if (error != ERROR_SUCCESS) return error;
  if (const DWORD fault = fault::Check("SetSecurityInfo", target.path)) {
    return fault;
  }
  const ACCESS_MASK needed = RightsToWrite(information);
  if ((HandleRights(handle) & needed) != needed) return ERROR_ACCESS_DENIED;
  // Handle-based writes pin the directory's children instead of propagating.
  return Set(target, information, owner, group, dacl, sacl,
             /*propagate=*/false);
}

void SetFileHandlePathQuery(FileHandlePathQuery query) {
  // A null query restores the default file-object lookup.
  g_handle_query.store(query ? query : &PathOfFileHandle);
}

}  // namespace win32
