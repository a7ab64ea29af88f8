// Security descriptors in the platform's two layouts: absolute (a header
// with pointers to the owner, group, SACL and DACL) and self-relative (one
// block, the parts at offsets from its start), as handed out by the
// object-security calls.
#ifndef WIN32_ADVAPI32_SECURITY_DESCRIPTOR_H_
#define WIN32_ADVAPI32_SECURITY_DESCRIPTOR_H_

#include <vector>

#include "win32/advapi32/acl.h"
#include "win32/advapi32/sid.h"
#include "win32/types.h"

namespace win32 {

using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH =
    sizeof(SECURITY_DESCRIPTOR);

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_RM_CONTROL_VALID = 0x4000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                  DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
// The bytes of the descriptor with everything it points to.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
// Only the inheritance bits (auto-inherit requests, auto-inherited,
// protected) may be changed this way.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL bits_of_interest,
                                  SECURITY_DESCRIPTOR_CONTROL bits_to_set);

// The getters read both layouts; the setters need an absolute descriptor
// (ERROR_INVALID_SECURITY_DESCR otherwise) and store the pointer given.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                BOOL* defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                BOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group,
                                BOOL* defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group,
                                BOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present,
                               PACL* dacl, BOOL* defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present,
                               PACL dacl, BOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present,
                               PACL* sacl, BOOL* defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present,
                               PACL sacl, BOOL defaulted);

// Packs an absolute descriptor into |*length| bytes at |relative|; too few
// bytes fail with ERROR_INSUFFICIENT_BUFFER and |*length| set to the size
// needed. A self-relative source fails with ERROR_BAD_DESCRIPTOR_FORMAT.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute,
                        PSECURITY_DESCRIPTOR relative, DWORD* length);

// A descriptor's parts as the stand-in keeps them. |control| holds the
// control bits without SE_SELF_RELATIVE; SE_DACL_PRESENT with an empty
// |dacl| is a null DACL (everyone allowed everything), likewise for the SACL.
// An empty owner or group is none.
struct DescriptorParts {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
  std::vector<BYTE> sacl;
  std::vector<BYTE> dacl;
};

// Reads a descriptor of either layout; false when it is not valid.
bool ReadDescriptor(const void* descriptor, DescriptorParts* parts);
// The self-relative form of |parts|.
std::vector<BYTE> BuildSelfRelative(const DescriptorParts& parts);

}  // namespace win32

#endif  // WIN32_ADVAPI32_SECURITY_DESCRIPTOR_H_
