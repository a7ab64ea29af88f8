// The firewall's rules and profiles, as the firewall policy objects present
// them (CoCreateInstance of CLSID_NetFwPolicy2 and CLSID_NetFwRule).
//
// Anyone may read the policy; changing it (adding, removing or renaming a
// rule, changing a stored rule, switching a profile's firewall) takes an
// administrator (IsUserAnAdmin), else E_ACCESSDENIED (error 5).
//
// Where the machine keeps it: the machine registry, under the key
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\SharedAccess" +
// "\Parameters\FirewallPolicy":
//   value "CurrentProfileTypes" (REG_DWORD)  the profiles of the networks the
//       machine is on (bits NET_FW_PROFILE2_*); absent: the private profile.
//   keys "DomainProfile", "StandardProfile" (private), "PublicProfile",
//       value "EnableFirewall" (REG_DWORD)  0: that profile's firewall is
//       off; any other value or absent: on.
//   key "FirewallRules"  one REG_SZ value per rule, named by the rule's
//       braced GUID (made when the rule is added), holding "v1" followed by
//       "|field=value" for each field that is set: Name, Desc, App, Group,
//       LPort (texts; "\" escapes "|" and "\"), Protocol, Dir, Active,
//       Profiles, Action (decimal numbers). Rules are listed in the order of
//       their values.
//
// Faults (match in parentheses): "INetFwPolicy2::get_CurrentProfileTypes",
// "INetFwPolicy2::get_FirewallEnabled" (the profile bit, decimal),
// "INetFwPolicy2::get_Rules", "INetFwRules::Add" (the rule's name),
// "INetFwRules::Remove" (the name), "INetFwRule::put_Name" (the new name).
#ifndef WIN32_FIREWALLAPI_FIREWALL_H_
#define WIN32_FIREWALLAPI_FIREWALL_H_

#include "win32/ole32/com.h"
#include "win32/oleaut32/bstr.h"
#include "win32/oleaut32/dispatch.h"
#include "win32/types.h"

namespace win32 {

inline constexpr GUID CLSID_NetFwPolicy2 = {
    0xE2B3C97F,
    0x6AE1,
    0x41AC,
    {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline constexpr GUID CLSID_NetFwRule = {
    0x2C5BC43E,
    0x3369,
    0x4C33,
    {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
inline constexpr IID IID_INetFwPolicy2 = {
    0x98325047,
    0xC671,
    0x4174,
    {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
inline constexpr IID IID_INetFwRules = {
    0x9C4C6277,
    0x5027,
    0x441E,
    {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};
inline constexpr IID IID_INetFwRule = {
    0xAF230D27,
    0xBABA,
    0x4E42,
    {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};

inline constexpr DWORD CLSCTX_ALL = 0x17;

enum NET_FW_PROFILE_TYPE2 : LONG {
  NET_FW_PROFILE2_DOMAIN = 0x1,
  NET_FW_PROFILE2_PRIVATE = 0x2,
  NET_FW_PROFILE2_PUBLIC = 0x4,
  NET_FW_PROFILE2_ALL = 0x7FFFFFFF,
};
enum NET_FW_RULE_DIRECTION : LONG {
  NET_FW_RULE_DIR_IN = 1,
  NET_FW_RULE_DIR_OUT = 2,
};
enum NET_FW_ACTION : LONG {
  NET_FW_ACTION_BLOCK = 0,
  NET_FW_ACTION_ALLOW = 1,
};
inline constexpr LONG NET_FW_IP_PROTOCOL_TCP = 6;
inline constexpr LONG NET_FW_IP_PROTOCOL_UDP = 17;
inline constexpr LONG NET_FW_IP_PROTOCOL_ANY = 256;

// One rule. A rule made by CoCreateInstance stands alone until it is added;
// a rule handed out by the collection is the stored rule, and its setters
// change the store. Text getters give a null BSTR for a field never set.
// A new rule: inbound, any protocol, all profiles, allow, not enabled.
class INetFwRule : public IDispatch {
 public:
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Description(BSTR* description) = 0;
  virtual HRESULT put_Description(BSTR description) = 0;
  virtual HRESULT get_ApplicationName(BSTR* path) = 0;
  virtual HRESULT put_ApplicationName(BSTR path) = 0;
  virtual HRESULT get_Protocol(LONG* protocol) = 0;
  virtual HRESULT put_Protocol(LONG protocol) = 0;
  virtual HRESULT get_LocalPorts(BSTR* ports) = 0;
  virtual HRESULT put_LocalPorts(BSTR ports) = 0;
  virtual HRESULT get_Direction(NET_FW_RULE_DIRECTION* direction) = 0;
  virtual HRESULT put_Direction(NET_FW_RULE_DIRECTION direction) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_Grouping(BSTR* group) = 0;
  virtual HRESULT put_Grouping(BSTR group) = 0;
  virtual HRESULT get_Profiles(LONG* profiles) = 0;
  virtual HRESULT put_Profiles(LONG profiles) = 0;
  virtual HRESULT get_Action(NET_FW_ACTION* action) = 0;
  virtual HRESULT put_Action(NET_FW_ACTION action) = 0;

 protected:
  ~INetFwRule() = default;
};

// The machine's rules.
class INetFwRules : public IDispatch {
 public:
  virtual HRESULT get_Count(LONG* count) = 0;
  // Stores a copy of a rule made by CoCreateInstance (E_INVALIDARG for a
  // rule without a name or one that is stored already).
  virtual HRESULT Add(INetFwRule* rule) = 0;
  // Removes every rule of that name (compared without case); S_OK also
  // when there is none.
  virtual HRESULT Remove(BSTR name) = 0;
  // The first rule of that name; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
  // when there is none.
  virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;
  // An IEnumVARIANT over the rules stored now, each a VT_DISPATCH.
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

 protected:
  ~INetFwRules() = default;
};

class INetFwPolicy2 : public IDispatch {
 public:
  virtual HRESULT get_CurrentProfileTypes(LONG* profiles) = 0;
  // |profile| is one profile bit (E_INVALIDARG otherwise).
  virtual HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                                      VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                                      VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_Rules(INetFwRules** rules) = 0;

 protected:
  ~INetFwPolicy2() = default;
};

// Makes the firewall object of |clsid|, or fails with REGDB_E_CLASSNOTREG.
// Used by CoCreateInstance.
HRESULT CreateFirewallObject(const GUID& clsid, REFIID iid, void** object);

}  // namespace win32

#endif  // WIN32_FIREWALLAPI_FIREWALL_H_
