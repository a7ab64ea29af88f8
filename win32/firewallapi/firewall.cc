/*
 * Implements the firewall policy objects over the machine registry: each read goes back to the
 * store under kRulesKey and kPolicyKey, so no object caches the stored rules. Rules are kept as
 * one REG_SZ value per rule; Encode and Decode turn a RuleFields into the "v1|label=value" text
 * and back. ReadRules, WriteRule and RuleExists do the registry work, and the COM objects call
 * them. FirewallPolicy hands out FirewallRules, which hands out FirewallRule objects bound to a
 * stored id (directly or through RuleEnumerator). A FirewallRule made by CreateFirewallObject has
 * an empty id and changes only itself until Add writes a copy under a fresh id.
 */
#include "win32/firewallapi/firewall.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/bcryptprimitives/random.h"
#include "win32/combase/com_object.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/text.h"
#include "win32/user32/char_case.h"

namespace win32 {
namespace {

constexpr char16_t kPolicyKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy";
constexpr char16_t kRulesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
    u"FirewallPolicy\\FirewallRules";
// What get_CurrentProfileTypes reports when the policy key has no usable CurrentProfileTypes
// DWORD.
constexpr DWORD kDefaultProfileTypes = NET_FW_PROFILE2_PRIVATE;

using Key = ScopedRegKey;

bool IsAdministrator() { return IsUserAnAdmin() != FALSE; }

// ---- The stored form of a rule.

struct RuleFields {
  // Text fields are optional so that a field never set reads back as a null BSTR, while a field
  // set to an empty string reads back as an empty BSTR; numeric defaults are those of a new rule.
  std::optional<std::u16string> name;
  std::optional<std::u16string> description;
  std::optional<std::u16string> application;
  std::optional<std::u16string> grouping;
  std::optional<std::u16string> ports;
  LONG protocol = NET_FW_IP_PROTOCOL_ANY;
  LONG direction = NET_FW_RULE_DIR_IN;
  // Stored as the number 1 or 0 under the label "Active"; on reading, any nonzero number counts as
  // enabled.
  bool enabled = false;
  LONG profiles = NET_FW_PROFILE2_ALL;
  LONG action = NET_FW_ACTION_ALLOW;
};

// Puts a backslash before each "|" and "\", so a field can hold the separator: "a|b\c" becomes
// "a\|b\\c", and Decode removes the escapes again.
std::u16string EscapeField(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'|' || c == u'\\') out += u'\\';
    out += c;
  }
  return out;
}

// Writes the version tag, then only the text fields that are set, then all five numbers, each as
// "|label=value"; for example a rule with only the name "x" gives
// "v1|Name=x|Protocol=256|Dir=1|Active=0|Profiles=2147483647|Action=1".
std::u16string Encode(const RuleFields& fields) {
  std::u16string out = u"v1";
  const std::pair<const char16_t*, const std::optional<std::u16string>*>
      texts[] = {{u"Name", &fields.name},
                 {u"Desc", &fields.description},
                 {u"App", &fields.application},
                 {u"Group", &fields.grouping},
                 {u"LPort", &fields.ports}};
  for (const auto& [label, value] : texts) {
    if (*value)
      out += u"|" + std::u16string(label) + u"=" + EscapeField(**value);
  }
  const std::pair<const char16_t*, LONG> numbers[] = {
      {u"Protocol", fields.protocol},
      {u"Dir", fields.direction},
      {u"Active", fields.enabled ? 1 : 0},
      {u"Profiles", fields.profiles},
      {u"Action", fields.action}};
  for (const auto& [label, value] : numbers) {
    out += u"|" + std::u16string(label) + u"=" +
           Utf8ToUtf16(std::to_string(value));
  }
  return out;
}

// Accepts an optional leading minus and decimal digits only; 11 characters is the length of
// "-2147483648", the longest value that fits a LONG, and with at most 11 digits the int64_t sum
// cannot overflow before the range check.
std::optional<LONG> ParseNumber(std::u16string_view text) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  const bool negative = text[0] == u'-';
  // A lone "-" has no digits and would otherwise parse as 0.
  if (negative && text.size() == 1) return std::nullopt;
  int64_t value = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  // Catches values such as "99999999999" that pass the length check but lie outside the LONG
  // range.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<LONG>(value);
}

// Fields that cannot be read keep their defaults.
RuleFields Decode(std::u16string_view text) {
  RuleFields fields;
  // Splits on unescaped "|"; a backslash takes the next character literally, and a backslash at
  // the very end has nothing to escape and is kept as it is.
  std::vector<std::u16string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) {
      parts.back() += text[++i];
    } else if (text[i] == u'|') {
      parts.emplace_back();
    } else {
      parts.back() += text[i];
    }
  }
  // The leading "v1" part has no "=" and is skipped, as is any malformed part; unknown labels and
  // numbers that do not parse leave the defaults in place, and a repeated label keeps its last
  // value.
  for (const std::u16string& part : parts) {
    // Only the first "=" splits label from value, so a text value may itself contain "=".
    const size_t equals = part.find(u'=');
    if (equals == std::u16string::npos) continue;
    const std::u16string_view label(part.data(), equals);
    std::u16string value = part.substr(equals + 1);
    if (label == u"Name") {
      fields.name = std::move(value);
    } else if (label == u"Desc") {
      fields.description = std::move(value);
    } else if (label == u"App") {
      fields.application = std::move(value);
    } else if (label == u"Group") {
      fields.grouping = std::move(value);
    } else if (label == u"LPort") {
      fields.ports = std::move(value);
    } else if (std::optional<LONG> number = ParseNumber(value)) {
      if (label == u"Protocol") fields.protocol = *number;
      if (label == u"Dir") fields.direction = *number;
      if (label == u"Active") fields.enabled = *number != 0;
      if (label == u"Profiles") fields.profiles = *number;
      if (label == u"Action") fields.action = *number;
    }
  }
  return fields;
}

// A rule as read from the store: |id| is the registry value name, the braced GUID made by
// NewRuleId.
struct StoredRule {
  std::u16string id;
  RuleFields fields;
};

// Lists the rules in the order RegEnumValueW returns the values; a missing rules key yields an
// empty list, and values that are not REG_SZ or cannot be read are skipped.
std::vector<StoredRule> ReadRules() {
  std::vector<StoredRule> rules;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_READ,
                    key.receive()) != ERROR_SUCCESS) {
    return rules;
  }
  // Enumeration stops at the first index that does not succeed, which is normally
  // ERROR_NO_MORE_ITEMS.
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    // Size in characters, reset for each value because RegEnumValueW overwrites it.
    DWORD name_size = 256;
    if (RegEnumValueW(key.get(), index, name, &name_size, nullptr, nullptr,
                      nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks only for the type and the byte size, so the buffer can be sized before
    // the data is read.
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
      continue;
    }
    // One spare character leaves room for a terminator when the stored data has none.
    std::u16string data(size / sizeof(char16_t) + 1, u'\0');
    DWORD read = static_cast<DWORD>(data.size() * sizeof(char16_t));
    if (RegQueryValueExW(key.get(), name, nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()),
                         &read) != ERROR_SUCCESS) {
      continue;
    }
    // Trims to the bytes actually read, then drops trailing terminators so they do not become part
    // of the last field.
    data.resize(read / sizeof(char16_t));
    while (!data.empty() && data.back() == u'\0') data.pop_back();
    rules.push_back({name, Decode(data)});
  }
  return rules;
}

// Creates the rules key when it is missing and writes the encoded fields under |id|, replacing any
// value of that name; returns the Win32 error code.
LONG WriteRule(const std::u16string& id, const RuleFields& fields) {
  Key key;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRulesKey, 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, key.receive(), nullptr);
  if (result != ERROR_SUCCESS) return result;
  const std::u16string data = Encode(fields);
  return RegSetValueExW(
      key.get(), id.c_str(), 0, REG_SZ,
      reinterpret_cast<const BYTE*>(data.c_str()),
      static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

// True only when the rules key opens and a value named |id| exists in it.
bool RuleExists(const std::u16string& id) {
  Key key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_QUERY_VALUE,
                       key.receive()) == ERROR_SUCCESS &&
         RegQueryValueExW(key.get(), id.c_str(), nullptr, nullptr, nullptr,
                          nullptr) == ERROR_SUCCESS;
}

// Makes a random version 4 GUID in braces: byte 6 gets the version nibble 4 and byte 8 the variant
// bits 10 as the UUID standard sets them.
std::u16string NewRuleId() {
  BYTE bytes[16];
  ProcessPrng(bytes, sizeof(bytes));
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
  // 38 characters of braced GUID plus the terminating null.
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return Utf8ToUtf16(text);
}

// Reads a DWORD from the policy key or one of its subkeys; returns |fallback| when the key or
// value is missing, the value is not REG_DWORD, or the data is larger than a DWORD.
DWORD ReadPolicyDword(const char16_t* sub_key, const char16_t* name,
                      DWORD fallback) {
  std::u16string path = kPolicyKey;
  if (sub_key) path += std::u16string(u"\\") + sub_key;
  Key key;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE,
                    key.receive()) != ERROR_SUCCESS ||
      RegQueryValueExW(key.get(), name, nullptr, &type,
                       reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return fallback;
  }
  return value;
}

// Maps one profile bit to its subkey; combinations of bits, including NET_FW_PROFILE2_ALL, give
// nullptr, which callers turn into E_INVALIDARG.
const char16_t* ProfileKey(LONG profile) {
  switch (profile) {
  case NET_FW_PROFILE2_DOMAIN:
    return u"DomainProfile";
  case NET_FW_PROFILE2_PRIVATE:
    return u"StandardProfile";
  case NET_FW_PROFILE2_PUBLIC:
    return u"PublicProfile";
  default:
    return nullptr;
  }
}

// Gives a null BSTR for an unset field and a new BSTR copy otherwise; the caller owns and frees
// it.
HRESULT CopyOut(const std::optional<std::u16string>& value, BSTR* out) {
  if (!out) return E_POINTER;
  *out =
      value ? SysAllocStringLen(value->data(), static_cast<UINT>(value->size()))
            : nullptr;
  return S_OK;
}

// The reverse of CopyOut: a null BSTR becomes an unset field, so setting null clears a field
// rather than storing an empty text.
std::optional<std::u16string> TextOf(BSTR value) {
  if (!value) return std::nullopt;
  return std::u16string(value, SysStringLen(value));
}

// ---- Objects.

// An automation object with one interface of its own: it answers for
// IDispatch too, and has no type information.
template <typename Derived, typename Interface, const IID& kInterfaceId>
class AutomationObject
    : public ComObject<Derived, Interface, kInterfaceId, IID_IDispatch> {
 public:
  // Reports no type information, so clients must bind through this interface directly instead of
  // through type libraries.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }

 protected:
  ~AutomationObject() = default;
};

class FirewallRule final
    : public AutomationObject<FirewallRule, INetFwRule, IID_INetFwRule> {
 public:
  FirewallRule() = default;
  explicit FirewallRule(StoredRule stored)
      : id_(std::move(stored.id)), fields_(std::move(stored.fields)) {}

  // Getters read the fields held in the object, which for a stored rule were copied from the store
  // when the object was made and are not reread.
  HRESULT get_Name(BSTR* out) override { return CopyOut(fields_.name, out); }
  HRESULT put_Name(BSTR value) override {
    const std::optional<std::u16string> name = TextOf(value);
    // The fault match is the new name, or an empty text when the name is being cleared with a null
    // BSTR.
    if (DWORD error = fault::Check("INetFwRule::put_Name",
                                   name.value_or(std::u16string()))) {
      return HRESULT_FROM_WIN32(error);
    }
    return Change([&](RuleFields& f) { f.name = name; });
  }
  HRESULT get_Description(BSTR* out) override {
    return CopyOut(fields_.description, out);
  }
  HRESULT put_Description(BSTR value) override {
    return Change([&](RuleFields& f) { f.description = TextOf(value); });
  }
  HRESULT get_ApplicationName(BSTR* out) override {
    return CopyOut(fields_.application, out);
  }
  HRESULT put_ApplicationName(BSTR value) override {
    return Change([&](RuleFields& f) { f.application = TextOf(value); });
  }
  HRESULT get_Protocol(LONG* out) override {
    return Out(fields_.protocol, out);
  }
  HRESULT put_Protocol(LONG value) override {
    // Accepts any protocol number from 0 up to NET_FW_IP_PROTOCOL_ANY (256).
    if (value < 0 || value > NET_FW_IP_PROTOCOL_ANY) return E_INVALIDARG;
    return Change([&](RuleFields& f) { f.protocol = value; });
  }
  HRESULT get_LocalPorts(BSTR* out) override {
    return CopyOut(fields_.ports, out);
  }
  HRESULT put_LocalPorts(BSTR value) override {
    return Change([&](RuleFields& f) { f.ports = TextOf(value); });
  }
  HRESULT get_Direction(NET_FW_RULE_DIRECTION* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<NET_FW_RULE_DIRECTION>(fields_.direction);
    return S_OK;
  }
  HRESULT put_Direction(NET_FW_RULE_DIRECTION value) override {
    if (value != NET_FW_RULE_DIR_IN && value != NET_FW_RULE_DIR_OUT) {
      return E_INVALIDARG;
    }
    return Change([&](RuleFields& f) { f.direction = value; });
  }
  HRESULT get_Enabled(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = fields_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL value) override {
    return Change([&](RuleFields& f) { f.enabled = value != VARIANT_FALSE; });
  }
  HRESULT get_Grouping(BSTR* out) override {
    return CopyOut(fields_.grouping, out);
  }
  HRESULT put_Grouping(BSTR value) override {
    return Change([&](RuleFields& f) { f.grouping = TextOf(value); });
  }
  HRESULT get_Profiles(LONG* out) override {
    return Out(fields_.profiles, out);
  }
  HRESULT put_Profiles(LONG value) override {
    // Zero would leave the rule on no profile; any other bit pattern is accepted as given.
    if (value == 0) return E_INVALIDARG;
    return Change([&](RuleFields& f) { f.profiles = value; });
  }
  HRESULT get_Action(NET_FW_ACTION* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<NET_FW_ACTION>(fields_.action);
    return S_OK;
  }
  HRESULT put_Action(NET_FW_ACTION value) override {
    if (value != NET_FW_ACTION_BLOCK && value != NET_FW_ACTION_ALLOW) {
      return E_INVALIDARG;
    }
    return Change([&](RuleFields& f) { f.action = value; });
  }

 private:
  friend class ComObject<FirewallRule, INetFwRule, IID_INetFwRule,
                         IID_IDispatch>;
  ~FirewallRule() = default;

  static HRESULT Out(LONG value, LONG* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }

  // Applies |mutate| to the rule; a stored rule is changed in the store
  // first, which takes an administrator.
  template <typename Mutate>
  HRESULT Change(Mutate mutate) {
    // Works on a copy so that a refused or failed store write leaves the object's fields
    // unchanged; the object changes only after the store has.
    RuleFields changed = fields_;
    mutate(changed);
    // A rule standing alone (empty id) changes only in memory, without an administrator check.
    if (!id_.empty()) {
      if (!IsAdministrator()) return E_ACCESSDENIED;
      // A stored rule removed since it was handed out is not written back; the setter fails
      // instead.
      if (!RuleExists(id_)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      if (LONG result = WriteRule(id_, changed); result != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(result));
      }
    }
    fields_ = std::move(changed);
    return S_OK;
  }

  // Empty for a rule that stands alone.
  const std::u16string id_;
  RuleFields fields_;
};

// Walks a snapshot of the rules taken when get__NewEnum ran; rules added or removed later do not
// show.
class RuleEnumerator final
    : public ComObject<RuleEnumerator, IEnumVARIANT, IID_IEnumVARIANT> {
 public:
  explicit RuleEnumerator(std::vector<StoredRule> rules)
      : rules_(std::move(rules)) {}

  HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    // |fetched| may be null only when a single item is requested, as IEnumVARIANT allows.
    if (!items || (count > 1 && !fetched)) return E_INVALIDARG;
    ULONG done = 0;
    for (; done < count && next_ < rules_.size(); ++done, ++next_) {
      VariantInit(&items[done]);
      items[done].vt = VT_DISPATCH;
      // Each item is a new FirewallRule bound to the stored rule's id, so its setters write to the
      // store.
      items[done].pdispVal = new FirewallRule(rules_[next_]);
    }
    if (fetched) *fetched = done;
    // S_FALSE when the snapshot ran out before |count| items; |fetched| tells how many were
    // filled.
    return done == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Clamps at the end of the snapshot: with 3 rules and next_ at 1, Skip(5) sees left 2, moves
    // next_ to 3 and returns S_FALSE.
    const size_t left = rules_.size() - next_;
    next_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  ~RuleEnumerator() = default;

  friend class ComObject<RuleEnumerator, IEnumVARIANT, IID_IEnumVARIANT>;

  const std::vector<StoredRule> rules_;
  size_t next_ = 0;
};

class FirewallRules final
    : public AutomationObject<FirewallRules, INetFwRules, IID_INetFwRules> {
 public:
  // Counts by reading the whole store each time, so it reflects changes made by other objects.
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(ReadRules().size());
    return S_OK;
  }

  // Reads the rule only through its interface getters, then writes a copy under a fresh id; the
  // rule object itself stays unbound.
  HRESULT Add(INetFwRule* rule) override {
    if (!rule) return E_INVALIDARG;
    RuleFields fields;
    BSTR texts[5] = {};
    rule->get_Name(&texts[0]);
    rule->get_Description(&texts[1]);
    rule->get_ApplicationName(&texts[2]);
    rule->get_Grouping(&texts[3]);
    rule->get_LocalPorts(&texts[4]);
    std::optional<std::u16string>* targets[5] = {
        &fields.name, &fields.description, &fields.application,
        &fields.grouping, &fields.ports};
    for (int i = 0; i < 5; ++i) {
      *targets[i] = TextOf(texts[i]);
      // Each getter hands over a BSTR that this method owns, so each one is freed once its text is
      // copied.
      SysFreeString(texts[i]);
    }
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    // Locals of the enum types receive the values, then are copied into the LONG fields.
    VARIANT_BOOL enabled = VARIANT_FALSE;
    rule->get_Protocol(&fields.protocol);
    rule->get_Direction(&direction);
    rule->get_Enabled(&enabled);
    rule->get_Profiles(&fields.profiles);
    rule->get_Action(&action);
    fields.direction = direction;
    fields.action = action;
    fields.enabled = enabled != VARIANT_FALSE;
    // Order of checks: missing or empty name first, then the fault, then the administrator check.
    if (!fields.name || fields.name->empty()) return E_INVALIDARG;
    if (DWORD error = fault::Check("INetFwRules::Add", *fields.name)) {
      return HRESULT_FROM_WIN32(error);
    }
    if (!IsAdministrator()) return E_ACCESSDENIED;
    const LONG result = WriteRule(NewRuleId(), fields);
    return result == ERROR_SUCCESS
               ? S_OK
               : HRESULT_FROM_WIN32(static_cast<DWORD>(result));
  }

  // Deletes every stored rule whose name matches without case, in store order; it stops at the
  // first delete that fails, leaving earlier deletions done.
  HRESULT Remove(BSTR value) override {
    if (!value) return E_INVALIDARG;
    const std::u16string name(value, SysStringLen(value));
    if (DWORD error = fault::Check("INetFwRules::Remove", name)) {
      return HRESULT_FROM_WIN32(error);
    }
    if (!IsAdministrator()) return E_ACCESSDENIED;
    Key key;
    // With no rules key there is nothing to remove, so that counts as success.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRulesKey, 0, KEY_SET_VALUE,
                      key.receive()) != ERROR_SUCCESS) {
      return S_OK;
    }
    for (const StoredRule& rule : ReadRules()) {
      if (!rule.fields.name || !EqualsIgnoreCase(*rule.fields.name, name)) {
        continue;
      }
      if (LONG result = RegDeleteValueW(key.get(), rule.id.c_str());
          result != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(result));
      }
    }
    return S_OK;
  }

  // Returns the first matching rule in store order, bound to its id; *rule is cleared first so it
  // is null on failure.
  HRESULT Item(BSTR value, INetFwRule** rule) override {
    if (!value || !rule) return E_INVALIDARG;
    *rule = nullptr;
    const std::u16string name(value, SysStringLen(value));
    for (StoredRule& stored : ReadRules()) {
      if (stored.fields.name && EqualsIgnoreCase(*stored.fields.name, name)) {
        *rule = new FirewallRule(std::move(stored));
        return S_OK;
      }
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  HRESULT get__NewEnum(IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = new RuleEnumerator(ReadRules());
    return S_OK;
  }

 private:
  friend class ComObject<FirewallRules, INetFwRules, IID_INetFwRules,
                         IID_IDispatch>;
  ~FirewallRules() = default;
};

class FirewallPolicy final
    : public AutomationObject<FirewallPolicy, INetFwPolicy2,
                              IID_INetFwPolicy2> {
 public:
  // The fault has an empty match text; when no fault fires, the value comes from the registry or
  // kDefaultProfileTypes.
  HRESULT get_CurrentProfileTypes(LONG* profiles) override {
    if (!profiles) return E_POINTER;
    if (DWORD error =
            fault::Check("INetFwPolicy2::get_CurrentProfileTypes", u"")) {
      return HRESULT_FROM_WIN32(error);
    }
    *profiles = static_cast<LONG>(
        ReadPolicyDword(nullptr, u"CurrentProfileTypes", kDefaultProfileTypes));
    return S_OK;
  }

  HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                              VARIANT_BOOL* enabled) override {
    if (!enabled) return E_POINTER;
    const char16_t* sub_key = ProfileKey(profile);
    if (!sub_key) return E_INVALIDARG;
    // The match text is the profile bit in decimal, e.g. "4" for the public profile.
    if (DWORD error = fault::Check("INetFwPolicy2::get_FirewallEnabled",
                                   Utf8ToUtf16(std::to_string(profile)))) {
      return HRESULT_FROM_WIN32(error);
    }
    *enabled = ReadPolicyDword(sub_key, u"EnableFirewall", 1) != 0
                   ? VARIANT_TRUE
                   : VARIANT_FALSE;
    return S_OK;
  }

  // Creates the profile subkey if it is missing and writes EnableFirewall as 1 or 0; unlike the
  // getter it has no fault check.
  HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                              VARIANT_BOOL enabled) override {
    const char16_t* sub_key = ProfileKey(profile);
    if (!sub_key) return E_INVALIDARG;
    if (!IsAdministrator()) return E_ACCESSDENIED;
    const std::u16string path = std::u16string(kPolicyKey) + u"\\" + sub_key;
    Key key;
    LONG result =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, key.receive(), nullptr);
    if (result == ERROR_SUCCESS) {
      const DWORD value = enabled != VARIANT_FALSE ? 1 : 0;
      result =
          RegSetValueExW(key.get(), u"EnableFirewall", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    return result == ERROR_SUCCESS
               ? S_OK
               : HRESULT_FROM_WIN32(static_cast<DWORD>(result));
  }

  HRESULT get_Rules(INetFwRules** rules) override {
    if (!rules) return E_POINTER;
    *rules = nullptr;
    if (DWORD error = fault::Check("INetFwPolicy2::get_Rules", u"")) {
      return HRESULT_FROM_WIN32(error);
    }
    *rules = new FirewallRules();
    return S_OK;
  }

 private:
  friend class ComObject<FirewallPolicy, INetFwPolicy2, IID_INetFwPolicy2,
                         IID_IDispatch>;
  ~FirewallPolicy() = default;
};

}  // namespace

// Makes a new policy object or a standalone rule for |clsid| and hands it out through |iid|;
// *object is cleared first so it stays null on any failure.
HRESULT CreateFirewallObject(const GUID& clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(clsid, CLSID_NetFwPolicy2)) {
    return HandOutNewObject(new FirewallPolicy(), iid, object);
  }
  if (IsEqualGUID(clsid, CLSID_NetFwRule)) {
    return HandOutNewObject(new FirewallRule(), iid, object);
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace win32
