/*
 * Implements access tokens as reference-counted TokenObject instances that sit in the handle table
 * or behind three pseudo-handles. The process token is built lazily from the current TokenSettings
 * and cached until the settings generation changes. A per-thread impersonation token overrides it
 * for the "effective" pseudo-handle and for membership checks. Every public entry point first
 * turns a handle into a token plus its allowed access with Resolve or ResolveFor, then reads the
 * token's immutable user and groups or its mutex-guarded privilege list. New tokens are handed
 * back through InsertToken, which maps generic rights before storing the handle.
 */
#include "win32/advapi32/access_token.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/process_object.h"
#include "win32/machine/process_table.h"
#include "win32/kernel32/threads.h"

namespace win32 {

namespace {

// Pseudo-handle values that Resolve recognises before consulting the handle table; they are never
// inserted and never closed.
constexpr uintptr_t kProcessTokenPseudo = static_cast<uintptr_t>(-4);
constexpr uintptr_t kThreadTokenPseudo = static_cast<uintptr_t>(-5);
constexpr uintptr_t kEffectiveTokenPseudo = static_cast<uintptr_t>(-6);
// Every pseudo-handle gets only these rights, so it lacks TOKEN_DUPLICATE, TOKEN_IMPERSONATE and
// TOKEN_ADJUST_PRIVILEGES, and calls that need those rights fail with ERROR_ACCESS_DENIED on a
// pseudo-handle.
constexpr ACCESS_MASK kPseudoTokenAccess = TOKEN_QUERY | TOKEN_QUERY_SOURCE;

// Process rights that allow opening a process's token.
constexpr ACCESS_MASK kProcessQueryInformation = 0x0400;
constexpr ACCESS_MASK kProcessQueryLimitedInformation = 0x1000;

// The logon session of the interactive user.
constexpr char16_t kLogonSid[] = u"S-1-5-5-0-257845";
// Reported by TokenSessionId for every token whose settings are not the system's; system tokens
// report 0.
constexpr DWORD kInteractiveSessionId = 1;

struct PrivilegeName {
  DWORD luid;
  const char16_t* name;
};
// Searched linearly and case-insensitively by LookupPrivilegeValueW; each name yields a LUID whose
// HighPart is 0, matching the {{luid, 0}, ...} entries of the privilege tables below.
constexpr PrivilegeName kPrivilegeNames[] = {
    {2, u"SeCreateTokenPrivilege"},
    {3, u"SeAssignPrimaryTokenPrivilege"},
    {4, u"SeLockMemoryPrivilege"},
    {5, u"SeIncreaseQuotaPrivilege"},
    {6, u"SeMachineAccountPrivilege"},
    {7, u"SeTcbPrivilege"},
    {8, u"SeSecurityPrivilege"},
    {9, u"SeTakeOwnershipPrivilege"},
    {10, u"SeLoadDriverPrivilege"},
    {11, u"SeSystemProfilePrivilege"},
    {12, u"SeSystemtimePrivilege"},
    {13, u"SeProfileSingleProcessPrivilege"},
    {14, u"SeIncreaseBasePriorityPrivilege"},
    {15, u"SeCreatePagefilePrivilege"},
    {16, u"SeCreatePermanentPrivilege"},
    {17, u"SeBackupPrivilege"},
    {18, u"SeRestorePrivilege"},
    {19, u"SeShutdownPrivilege"},
    {20, u"SeDebugPrivilege"},
    {21, u"SeAuditPrivilege"},
    {22, u"SeSystemEnvironmentPrivilege"},
    {23, u"SeChangeNotifyPrivilege"},
    {24, u"SeRemoteShutdownPrivilege"},
    {25, u"SeUndockPrivilege"},
    {26, u"SeSyncAgentPrivilege"},
    {27, u"SeEnableDelegationPrivilege"},
    {28, u"SeManageVolumePrivilege"},
    {29, u"SeImpersonatePrivilege"},
    {30, u"SeCreateGlobalPrivilege"},
    {31, u"SeTrustedCredManAccessPrivilege"},
    {32, u"SeRelabelPrivilege"},
    {33, u"SeIncreaseWorkingSetPrivilege"},
    {34, u"SeTimeZonePrivilege"},
    {35, u"SeCreateSymbolicLinkPrivilege"},
    {36, u"SeDelegateSessionUserImpersonatePrivilege"},
};

// Both flags together; disabling through Adjust clears only SE_PRIVILEGE_ENABLED, so a default-on
// privilege keeps ENABLED_BY_DEFAULT (3 becomes 1).
constexpr DWORD kOn = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;

// What a filtered (limited) or standard user's token holds.
constexpr LUID_AND_ATTRIBUTES kLimitedPrivileges[] = {
    {{19, 0}, 0}, {{23, 0}, kOn}, {{25, 0}, 0}, {{33, 0}, 0}, {{34, 0}, 0},
};
// What an administrator's full token holds.
constexpr LUID_AND_ATTRIBUTES kFullPrivileges[] = {
    {{5, 0}, 0},  {{8, 0}, 0},  {{9, 0}, 0},    {{10, 0}, 0}, {{11, 0}, 0},
    {{12, 0}, 0}, {{13, 0}, 0}, {{14, 0}, 0},   {{15, 0}, 0}, {{17, 0}, 0},
    {{18, 0}, 0}, {{19, 0}, 0}, {{20, 0}, 0},   {{22, 0}, 0}, {{23, 0}, kOn},
    {{24, 0}, 0}, {{25, 0}, 0}, {{28, 0}, 0},   {{29, 0}, kOn},
    {{30, 0}, kOn}, {{33, 0}, 0}, {{34, 0}, 0}, {{35, 0}, 0}, {{36, 0}, 0},
};
// The local system's adds these, and has everything enabled.
constexpr DWORD kSystemOnlyPrivileges[] = {3, 4, 7, 16, 21};

// One group entry: the SID bytes it owns and its SE_GROUP_* flags.
struct Group {
  std::vector<BYTE> sid;
  DWORD attributes;
};

// User SID and groups are fixed at construction, so reading them needs no lock. Only privileges_
// changes after construction, and lock_ guards every access to it.
class TokenObject : public KernelObject {
 public:
  // Builds a fresh token from settings, so privileges start in their default states.
  TokenObject(const TokenSettings& settings, TOKEN_TYPE token_type,
              SECURITY_IMPERSONATION_LEVEL level)
      : settings_(settings), token_type_(token_type), level_(level) {
    user_ = SidBytes(settings.user_sid);
    BuildGroups();
    BuildPrivileges();
  }

  // A copy of |other| of another type, with its current privilege states.
  TokenObject(const TokenObject& other, TOKEN_TYPE token_type,
              SECURITY_IMPERSONATION_LEVEL level)
      : settings_(other.settings_),
        token_type_(token_type),
        level_(level),
        user_(other.user_),
        groups_(other.groups_),
        privileges_(other.Privileges()) {}

  ObjectType type() const override { return ObjectType::kToken; }

  const TokenSettings& settings() const { return settings_; }
  TOKEN_TYPE token_type() const { return token_type_; }
  SECURITY_IMPERSONATION_LEVEL level() const { return level_; }
  const std::vector<BYTE>& user() const { return user_; }
  const std::vector<Group>& groups() const { return groups_; }

  // Returns a copy taken under the lock, so callers can iterate it while another thread adjusts
  // the token.
  std::vector<LUID_AND_ATTRIBUTES> Privileges() const {
    std::lock_guard<std::mutex> guard(lock_);
    return privileges_;
  }

  // Applies |changes| (LUID, new attributes); returns the entries that
  // changed with their previous attributes and whether every privilege was
  // held. With |dry_run| nothing changes.
  std::vector<LUID_AND_ATTRIBUTES> Adjust(
      const std::vector<LUID_AND_ATTRIBUTES>& changes, bool dry_run,
      bool* all_assigned) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<LUID_AND_ATTRIBUTES> previous;
    // Changes go to a copy, so a dry run leaves privileges_ untouched while still reporting
    // exactly what a real run would return.
    std::vector<LUID_AND_ATTRIBUTES> state = privileges_;
    *all_assigned = true;
    // Changes apply in order; a LUID listed twice records a previous entry each time its state
    // flips, and a LUID removed earlier in the list is no longer found, which clears
    // |*all_assigned|.
    for (const LUID_AND_ATTRIBUTES& change : changes) {
      auto held = std::find_if(state.begin(), state.end(),
                               [&](const LUID_AND_ATTRIBUTES& p) {
                                 return p.Luid.LowPart ==
                                            change.Luid.LowPart &&
                                        p.Luid.HighPart ==
                                            change.Luid.HighPart;
                               });
      if (held == state.end()) {
        *all_assigned = false;
        continue;
      }
      // Removal drops the entry from the token entirely, so later adjustments of that privilege
      // count as not assigned.
      if (change.Attributes & SE_PRIVILEGE_REMOVED) {
        previous.push_back(*held);
        state.erase(held);
        continue;
      }
      // Only the ENABLED bit is compared and replaced. Example: held kOn (3) with change 0 gives
      // enabled 0, a previous entry {3} and new attributes 1.
      const DWORD enabled = change.Attributes & SE_PRIVILEGE_ENABLED;
      if ((held->Attributes & SE_PRIVILEGE_ENABLED) == enabled) continue;
      previous.push_back(*held);
      held->Attributes = (held->Attributes & ~SE_PRIVILEGE_ENABLED) | enabled;
    }
    // The whole new state is committed at once, under the same lock, so other threads never see
    // half of the changes.
    if (!dry_run) privileges_ = std::move(state);
    return previous;
  }

  // The user SID matches whatever its attributes are. A group counts only when it is enabled and
  // not deny-only, which is why the administrator SIDs of a limited token do not match.
  bool IsMember(const void* sid) const {
    const DWORD length = GetLengthSid(const_cast<void*>(sid));
    auto same = [&](const std::vector<BYTE>& candidate) {
      // Comparing sizes first keeps memcmp inside the candidate's bytes.
      return candidate.size() == length &&
             memcmp(candidate.data(), sid, length) == 0;
    };
    if (same(user_)) return true;
    for (const Group& group : groups_) {
      if (same(group.sid) && (group.attributes & SE_GROUP_ENABLED) &&
          !(group.attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
        return true;
      }
    }
    return false;
  }

  // Returns the first group flagged SE_GROUP_INTEGRITY; BuildGroups always appends one, so tokens
  // built from settings, and their copies, never return empty here.
  std::vector<BYTE> IntegritySid() const {
    for (const Group& group : groups_) {
      if (group.attributes & SE_GROUP_INTEGRITY) return group.sid;
    }
    return {};
  }

 private:
  void Add(std::u16string_view sid, DWORD attributes) {
    groups_.push_back(Group{SidBytes(sid), attributes});
  }

  // The system branch adds three groups and the user branch adds more, both ending with the
  // integrity label, so the label is always the last group.
  void BuildGroups() {
    constexpr DWORD kEnabled =
        SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    // For a member of Administrators the two SIDs added below become enabled owners only when
    // elevated; otherwise they are deny-only, and IsMember skips them.
    const DWORD admins = settings_.IsElevated()
                             ? kEnabled | SE_GROUP_OWNER
                             : SE_GROUP_USE_FOR_DENY_ONLY;
    if (settings_.IsSystem()) {
      Add(u"S-1-5-32-544", kEnabled | SE_GROUP_OWNER);
      Add(u"S-1-1-0", kEnabled);
      Add(u"S-1-5-11", kEnabled);
    } else {
      Add(std::u16string(kMachineDomainSid) + u"-513", kEnabled);
      Add(u"S-1-1-0", kEnabled);
      if (settings_.InAdministrators()) {
        // Local account and member of Administrators.
        Add(u"S-1-5-114", admins);
        Add(u"S-1-5-32-544", admins);
      }
      Add(u"S-1-5-32-545", kEnabled);
      Add(u"S-1-5-4", kEnabled);
      Add(u"S-1-2-1", kEnabled);
      Add(u"S-1-5-11", kEnabled);
      Add(u"S-1-5-15", kEnabled);
      Add(u"S-1-5-113", kEnabled);
      Add(kLogonSid, kEnabled | SE_GROUP_LOGON_ID);
      Add(u"S-1-2-0", kEnabled);
      Add(u"S-1-5-64-10", kEnabled);
    }
    groups_.push_back(Group{LabelSid(settings_.IntegrityRid()),
                            SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED});
  }

  // Builds a one-sub-authority SID under the mandatory-label authority; in the SID layout the
  // single sub-authority follows the 8-byte header, which is where |rid| is copied.
  static std::vector<BYTE> LabelSid(DWORD rid) {
    std::vector<BYTE> sid(GetSidLengthRequired(1));
    InitializeSid(sid.data(), &SECURITY_MANDATORY_LABEL_AUTHORITY, 1);
    memcpy(sid.data() + 8, &rid, 4);
    return sid;
  }

  // Non-elevated settings get the limited set and elevated ones the full set. System settings also
  // add the system-only LUIDs, keep the list sorted by LUID and enable everything.
  void BuildPrivileges() {
    if (!settings_.IsElevated()) {
      privileges_.assign(std::begin(kLimitedPrivileges),
                         std::end(kLimitedPrivileges));
      return;
    }
    privileges_.assign(std::begin(kFullPrivileges), std::end(kFullPrivileges));
    if (!settings_.IsSystem()) return;
    for (DWORD luid : kSystemOnlyPrivileges) {
      privileges_.push_back({{luid, 0}, 0});
    }
    // The added LUIDs would otherwise sit after 36; sorting restores ascending order, which both
    // constant tables already have.
    std::sort(privileges_.begin(), privileges_.end(),
              [](const LUID_AND_ATTRIBUTES& a, const LUID_AND_ATTRIBUTES& b) {
                return a.Luid.LowPart < b.Luid.LowPart;
              });
    for (LUID_AND_ATTRIBUTES& privilege : privileges_) {
      privilege.Attributes = kOn;
    }
  }

  const TokenSettings settings_;
  const TOKEN_TYPE token_type_;
  const SECURITY_IMPERSONATION_LEVEL level_;
  std::vector<BYTE> user_;
  std::vector<Group> groups_;
  // Guards only privileges_; the other fields do not change after construction.
  mutable std::mutex lock_;
  std::vector<LUID_AND_ATTRIBUTES> privileges_;
};

using TokenPtr = std::shared_ptr<TokenObject>;

// The process token and the settings generation it was built from; lock serialises rebuilds.
struct ProcessTokenCache {
  std::mutex lock;
  uint64_t generation = 0;
  TokenPtr token;
};

ProcessTokenCache& GetCache() {
  // Allocated once and never freed, so the cache stays usable even during static destruction.
  static ProcessTokenCache* cache = new ProcessTokenCache;
  return *cache;
}

TokenPtr ProcessToken() {
  ProcessTokenCache& cache = GetCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const uint64_t generation = TokenSettingsGeneration();
  // When the settings generation moves, a new object replaces the cached one; handles opened
  // earlier keep the old object and its privilege states, while later opens see the new defaults.
  if (!cache.token || cache.generation != generation) {
    cache.token = std::make_shared<TokenObject>(
        CurrentTokenSettings(), TokenPrimary, SecurityAnonymous);
    cache.generation = generation;
  }
  return cache.token;
}

// The calling thread's impersonation token, or null when the thread uses the process token.
thread_local TokenPtr t_thread_token;

// Another process's token, from what the process table recorded of it.
bool SettingsOfProcess(const KernelObject& process, TokenSettings* settings) {
  // Any object that is not a ProcessObject gives false, which OpenProcessToken reports as
  // ERROR_ACCESS_DENIED.
  const auto* object = dynamic_cast<const ProcessObject*>(&process);
  if (!object) return false;
  const process_table::TokenSummary summary = object->record().Read().token;
  settings->user_sid =
      summary.user_sid.empty() ? InteractiveUserSid() : summary.user_sid;
  settings->elevated = summary.elevated;
  // Any non-default elevation type, or elevation itself, marks the user as an administrator; uac
  // reflects only the elevation type.
  settings->administrator =
      summary.elevation_type != process_table::kElevationTypeDefault ||
      summary.elevated;
  settings->uac = summary.elevation_type != process_table::kElevationTypeDefault;
  settings->integrity = summary.integrity_rid;
  return true;
}

// Atomic so that SetProcessTokenQuery can swap the callback while OpenProcessToken loads it on
// another thread.
std::atomic<ProcessTokenQuery> g_process_query{&SettingsOfProcess};

// Sets the last error and returns FALSE, so callers can write `return Fail(...)`.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Expands generic rights and MAXIMUM_ALLOWED, then keeps only token rights. Example: GENERIC_READ
// (0x80000000) adds TOKEN_READ and masks to 0x00020008; MAXIMUM_ALLOWED yields TOKEN_ALL_ACCESS.
ACCESS_MASK MapTokenAccess(ACCESS_MASK access) {
  if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) access |= TOKEN_ALL_ACCESS;
  if (access & GENERIC_READ) access |= TOKEN_READ;
  if (access & GENERIC_WRITE) access |= TOKEN_WRITE;
  if (access & GENERIC_EXECUTE) access |= TOKEN_EXECUTE;
  return access & TOKEN_ALL_ACCESS;
}

// The token behind |handle| and the access the handle allows, or null with
// the last error set.
TokenPtr Resolve(HANDLE handle, ACCESS_MASK* access) {
  // The effective pseudo-handle gives the thread token when set, else the process token. The
  // thread pseudo-handle without a thread token fails with ERROR_NO_TOKEN. The process
  // pseudo-handle always gives the process token.
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == kProcessTokenPseudo || value == kThreadTokenPseudo ||
      value == kEffectiveTokenPseudo) {
    *access = kPseudoTokenAccess;
    if (value != kProcessTokenPseudo && t_thread_token) return t_thread_token;
    if (value == kThreadTokenPseudo) {
      SetLastError(ERROR_NO_TOKEN);
      return nullptr;
    }
    return ProcessToken();
  }
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(handle, ObjectType::kToken);
  // A failed lookup leaves whatever error LookupHandleOfType set.
  if (!object) return nullptr;
  // Handles made by DuplicateHandle carry the access as asked, generic
  // rights included.
  *access = MapTokenAccess(HandleAccess(handle));
  return std::static_pointer_cast<TokenObject>(object);
}

// As Resolve, but fails with ERROR_ACCESS_DENIED unless the handle allows
// every right in |needed|.
TokenPtr ResolveFor(HANDLE handle, ACCESS_MASK needed) {
  // Failure from Resolve passes through unchanged; only a missing right is turned into
  // ERROR_ACCESS_DENIED.
  ACCESS_MASK access = 0;
  TokenPtr token = Resolve(handle, &access);
  if (token && (access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

TokenPtr EffectiveToken() {
  return t_thread_token ? t_thread_token : ProcessToken();
}

bool IsCurrentThread(HANDLE thread) {
  if (thread == GetCurrentThread()) return true;
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(thread, ObjectType::kThread);
  return object && object == CurrentThreadObject();
}

// Lays out SID_AND_ATTRIBUTES records followed by their SIDs: |header| bytes
// first (counts), then the records, then the SIDs. Returns the bytes needed;
// fills |out| only when |length| suffices.
DWORD WriteSidRecords(const std::vector<Group>& records, DWORD header,
                      void* out, DWORD length) {
  // Sizes the full layout before writing anything, so callers can call once with a null |out| to
  // learn the size and again to fill it; the SID pointers point into the same buffer.
  DWORD needed = header + records.size() * sizeof(SID_AND_ATTRIBUTES);
  for (const Group& record : records) needed += record.sid.size();
  if (!out || length < needed) return needed;
  BYTE* base = static_cast<BYTE*>(out);
  auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(base + header);
  BYTE* sids = base + header + records.size() * sizeof(SID_AND_ATTRIBUTES);
  for (size_t i = 0; i < records.size(); ++i) {
    memcpy(sids, records[i].sid.data(), records[i].sid.size());
    entries[i].Sid = sids;
    entries[i].Attributes = records[i].attributes;
    sids += records[i].sid.size();
  }
  return needed;
}

// |*return_length| is set on success and on failure alike; fixed-size classes report
// ERROR_BAD_LENGTH where variable-size ones report ERROR_INSUFFICIENT_BUFFER.
BOOL Answer(DWORD needed, DWORD length, DWORD* return_length, bool fixed) {
  *return_length = needed;
  if (length < needed) {
    return Fail(fixed ? ERROR_BAD_LENGTH : ERROR_INSUFFICIENT_BUFFER);
  }
  return TRUE;
}

BOOL AnswerDword(DWORD value, LPVOID information, DWORD length,
                 DWORD* return_length) {
  if (!Answer(sizeof(DWORD), length, return_length, /*fixed=*/true)) {
    return FALSE;
  }
  memcpy(information, &value, sizeof(DWORD));
  return TRUE;
}

// Requested access is mapped first, so the stored access never carries generic bits.
BOOL InsertToken(TokenPtr token, ACCESS_MASK access, HANDLE* handle) {
  *handle = InsertHandle(std::move(token), MapTokenAccess(access));
  return TRUE;
}

}  // namespace

// These three values are compared by Resolve only; they are not table handles.
HANDLE GetCurrentProcessToken() {
  return reinterpret_cast<HANDLE>(kProcessTokenPseudo);
}

HANDLE GetCurrentThreadToken() {
  return reinterpret_cast<HANDLE>(kThreadTokenPseudo);
}

HANDLE GetCurrentThreadEffectiveToken() {
  return reinterpret_cast<HANDLE>(kEffectiveTokenPseudo);
}

// Every path to the current process returns the cached process token, so privileges adjusted
// through one handle show through all of them.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (process == GetCurrentProcess()) {
    return InsertToken(ProcessToken(), desired_access, token);
  }
  std::shared_ptr<KernelObject> object = LookupHandle(process);
  if (!object) return FALSE;
  // Covers a real handle whose object is the current process, reached through the handle table
  // instead of the pseudo-handle.
  if (object->IsCurrentProcess()) {
    return InsertToken(ProcessToken(), desired_access, token);
  }
  if (object->type() != ObjectType::kProcess) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  // Any one of these rights on the process handle is enough.
  constexpr ACCESS_MASK kQueryRights =
      kProcessQueryInformation | kProcessQueryLimitedInformation |
      GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  if (!(HandleAccess(process) & kQueryRights)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // Each call for another process builds a new token, so privilege changes made through one handle
  // are not seen by a later open.
  ProcessTokenQuery query = g_process_query.load();
  TokenSettings settings;
  if (!query || !query(*object, &settings)) return Fail(ERROR_ACCESS_DENIED);
  return InsertToken(std::make_shared<TokenObject>(settings, TokenPrimary,
                                                   SecurityAnonymous),
                     desired_access, token);
}

BOOL OpenThreadToken(HANDLE thread, DWORD desired_access,
                     BOOL /*open_as_self*/, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  // A valid handle to another thread always gives ERROR_NO_TOKEN; an invalid one fails with
  // whatever the lookup left.
  if (!IsCurrentThread(thread)) {
    if (!LookupHandleOfType(thread, ObjectType::kThread)) return FALSE;
    return Fail(ERROR_NO_TOKEN);
  }
  if (!t_thread_token) return Fail(ERROR_NO_TOKEN);
  return InsertToken(t_thread_token, desired_access, token);
}

BOOL GetTokenInformation(HANDLE token_handle, TOKEN_INFORMATION_CLASS klass,
                         LPVOID information, DWORD length,
                         DWORD* return_length) {
  // A null length pointer, or a nonzero length without a buffer, fails before the handle is
  // resolved; a zero length with a null buffer is the usual size query.
  if (!return_length) return Fail(ERROR_NOACCESS);
  if (length && !information) return Fail(ERROR_NOACCESS);
  TokenPtr token = ResolveFor(token_handle, TOKEN_QUERY);
  if (!token) return FALSE;
  const TokenSettings& settings = token->settings();
  switch (klass) {
    case TokenUser:
    case TokenIntegrityLevel: {
      // TOKEN_USER and TOKEN_MANDATORY_LABEL are each a single SID_AND_ATTRIBUTES, so one record
      // with no header matches both layouts.
      const std::vector<Group> record = {
          klass == TokenUser
              ? Group{token->user(), 0}
              : Group{token->IntegritySid(),
                      SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED}};
      const DWORD needed = WriteSidRecords(record, 0, nullptr, 0);
      if (!Answer(needed, length, return_length, false)) return FALSE;
      WriteSidRecords(record, 0, information, length);
      return TRUE;
    }
    case TokenGroups: {
      // TOKEN_GROUPS starts with its count; the records begin at the offset of Groups, and the
      // count is filled in after WriteSidRecords.
      constexpr DWORD kHeader = offsetof(TOKEN_GROUPS, Groups);
      const DWORD needed =
          WriteSidRecords(token->groups(), kHeader, nullptr, 0);
      if (!Answer(needed, length, return_length, false)) return FALSE;
      WriteSidRecords(token->groups(), kHeader, information, length);
      static_cast<TOKEN_GROUPS*>(information)->GroupCount =
          token->groups().size();
      return TRUE;
    }
    case TokenPrivileges: {
      const std::vector<LUID_AND_ATTRIBUTES> privileges = token->Privileges();
      // Privileges are a snapshot, so the size checked and the entries copied come from the same
      // list even if another thread adjusts the token in between.
      const DWORD needed = offsetof(TOKEN_PRIVILEGES, Privileges) +
                           privileges.size() * sizeof(LUID_AND_ATTRIBUTES);
      if (!Answer(needed, length, return_length, false)) return FALSE;
      auto* out = static_cast<TOKEN_PRIVILEGES*>(information);
      out->PrivilegeCount = privileges.size();
      memcpy(reinterpret_cast<BYTE*>(out) +
                 offsetof(TOKEN_PRIVILEGES, Privileges),
             privileges.data(),
             privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
      return TRUE;
    }
    case TokenType:
      return AnswerDword(token->token_type(), information, length,
                         return_length);
    case TokenImpersonationLevel:
      // A primary token has no impersonation level to report.
      if (token->token_type() != TokenImpersonation) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      return AnswerDword(token->level(), information, length, return_length);
    case TokenSessionId:
      return AnswerDword(settings.IsSystem() ? 0 : kInteractiveSessionId,
                         information, length, return_length);
    case TokenElevationType:
      return AnswerDword(settings.ElevationType(), information, length,
                         return_length);
    case TokenElevation:
      return AnswerDword(settings.IsElevated() ? 1 : 0, information, length,
                         return_length);
    case TokenIsAppContainer:
      return AnswerDword(0, information, length, return_length);
    // The size check comes before the token is created, so a short buffer leaves no new handle
    // behind; a successful call gives the caller a handle with TOKEN_ALL_ACCESS to an
    // impersonation token at identification level.
    case TokenLinkedToken: {
      TokenSettings linked;
      if (!settings.Linked(&linked)) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
      if (!Answer(sizeof(TOKEN_LINKED_TOKEN), length, return_length, true)) {
        return FALSE;
      }
      // Without the trusted-computing-base privilege a caller gets the
      // linked token for identification only.
      HANDLE handle;
      InsertToken(std::make_shared<TokenObject>(linked, TokenImpersonation,
                                                SecurityIdentification),
                  TOKEN_ALL_ACCESS, &handle);
      static_cast<TOKEN_LINKED_TOKEN*>(information)->LinkedToken = handle;
      return TRUE;
    }
  }
  // Enum values without a case above end here.
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access,
                      LPSECURITY_ATTRIBUTES /*attributes*/,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      HANDLE* new_token) {
  if (!new_token || (type != TokenPrimary && type != TokenImpersonation) ||
      level < SecurityAnonymous || level > SecurityDelegation) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ACCESS_MASK source_access = 0;
  TokenPtr source = Resolve(existing, &source_access);
  if (!source) return FALSE;
  // Pseudo-handles hold only query rights, so duplicating one fails here.
  if (!(source_access & TOKEN_DUPLICATE)) return Fail(ERROR_ACCESS_DENIED);
  // An impersonation source cannot be raised to a higher level, and becomes primary only from
  // SecurityImpersonation up. Example: source at SecurityIdentification (1) asking for
  // TokenPrimary fails because 1 < 2.
  if (source->token_type() == TokenImpersonation &&
      ((type == TokenImpersonation && level > source->level()) ||
       (type == TokenPrimary && source->level() < SecurityImpersonation))) {
    return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  }
  // Primary tokens carry no meaningful level and always get SecurityAnonymous.
  const SECURITY_IMPERSONATION_LEVEL new_level =
      type == TokenPrimary ? SecurityAnonymous : level;
  // The copy takes the source's current privilege states; a zero |desired_access| reuses the
  // source handle's access.
  return InsertToken(std::make_shared<TokenObject>(*source, type, new_level),
                     desired_access ? desired_access : source_access,
                     new_token);
}

BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid) {
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  // Any non-empty system name fails before the name is looked up.
  if (system_name && *system_name) return Fail(ERROR_BAD_NETPATH);
  for (const PrivilegeName& privilege : kPrivilegeNames) {
    if (EqualsIgnoreCase(name, privilege.name)) {
      luid->LowPart = privilege.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token_handle, BOOL disable_all,
                           TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state,
                           DWORD* return_length) {
  if ((!disable_all && !new_state) || (previous_state && !return_length)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  TokenPtr token = ResolveFor(
      token_handle,
      TOKEN_ADJUST_PRIVILEGES | (previous_state ? TOKEN_QUERY : 0));
  if (!token) return FALSE;
  std::vector<LUID_AND_ATTRIBUTES> changes;
  // Disable-all ignores |new_state| and turns every held privilege into a change with attributes
  // 0, so ENABLED_BY_DEFAULT bits are kept while ENABLED is cleared.
  if (disable_all) {
    for (LUID_AND_ATTRIBUTES privilege : token->Privileges()) {
      privilege.Attributes = 0;
      changes.push_back(privilege);
    }
  } else {
    // Entries are copied with memcpy, so the caller's buffer needs no particular alignment.
    const BYTE* entries = reinterpret_cast<const BYTE*>(new_state) +
                          offsetof(TOKEN_PRIVILEGES, Privileges);
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      LUID_AND_ATTRIBUTES change;
      memcpy(&change, entries + i * sizeof(change), sizeof(change));
      changes.push_back(change);
    }
  }
  bool all_assigned = true;
  // The dry run sizes the previous state first, so a buffer that is too small fails before any
  // privilege changes.
  if (previous_state) {
    // Nothing changes unless the previous state fits.
    const DWORD needed =
        offsetof(TOKEN_PRIVILEGES, Privileges) +
        token->Adjust(changes, /*dry_run=*/true, &all_assigned).size() *
            sizeof(LUID_AND_ATTRIBUTES);
    *return_length = needed;
    if (buffer_length < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const std::vector<LUID_AND_ATTRIBUTES> previous =
      token->Adjust(changes, /*dry_run=*/false, &all_assigned);
  if (previous_state) {
    previous_state->PrivilegeCount = previous.size();
    memcpy(reinterpret_cast<BYTE*>(previous_state) +
               offsetof(TOKEN_PRIVILEGES, Privileges),
           previous.data(), previous.size() * sizeof(LUID_AND_ATTRIBUTES));
  }
  // The last error is set on success too, which is how callers tell a partial assignment from a
  // full one.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token_handle, PSID sid, BOOL* is_member) {
  if (!is_member || !IsValidSid(sid)) return Fail(ERROR_INVALID_PARAMETER);
  TokenPtr token;
  // A null handle uses the effective token with no impersonation check; an explicit handle must be
  // an impersonation token, so the process pseudo-handle fails with ERROR_NO_IMPERSONATION_TOKEN.
  if (!token_handle) {
    token = EffectiveToken();
  } else {
    token = ResolveFor(token_handle, TOKEN_QUERY);
    if (!token) return FALSE;
    if (token->token_type() != TokenImpersonation) {
      return Fail(ERROR_NO_IMPERSONATION_TOKEN);
    }
  }
  *is_member = token->IsMember(sid) ? TRUE : FALSE;
  return TRUE;
}

BOOL IsUserAnAdmin() {
  // The temporary SID buffer lives until the end of the full expression, which covers the IsMember
  // call.
  return EffectiveToken()->IsMember(SidBytes(u"S-1-5-32-544").data()) ? TRUE
                                                                     : FALSE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token_handle) {
  // A null |thread| means the calling thread; any other thread is refused.
  if (thread && !IsCurrentThread(*thread)) return Fail(ERROR_NOT_SUPPORTED);
  if (!token_handle) {
    t_thread_token.reset();
    return TRUE;
  }
  // Needs TOKEN_IMPERSONATE and an impersonation token; the thread then shares that object, so
  // privilege changes through the handle apply to the thread.
  TokenPtr token = ResolveFor(token_handle, TOKEN_IMPERSONATE);
  if (!token) return FALSE;
  if (token->token_type() != TokenImpersonation) {
    return Fail(ERROR_BAD_TOKEN_TYPE);
  }
  t_thread_token = std::move(token);
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token_handle) {
  TokenPtr token = ResolveFor(token_handle, TOKEN_QUERY);
  if (!token) return FALSE;
  // A primary token is replaced by an impersonation copy at SecurityImpersonation, while an
  // impersonation token is shared as it is; only TOKEN_QUERY is required.
  if (token->token_type() == TokenPrimary) {
    token = std::make_shared<TokenObject>(*token, TokenImpersonation,
                                          SecurityImpersonation);
  }
  t_thread_token = std::move(token);
  return TRUE;
}

BOOL RevertToSelf() {
  t_thread_token.reset();
  return TRUE;
}

// Resolves without checking any right, so any valid token handle or pseudo-handle yields its
// settings.
bool GetTokenSettings(HANDLE token_handle, TokenSettings* settings) {
  ACCESS_MASK access = 0;
  TokenPtr token = Resolve(token_handle, &access);
  if (!token) return false;
  *settings = token->settings();
  return true;
}

void SetProcessTokenQuery(ProcessTokenQuery query) {
  // A null query restores the default, so OpenProcessToken always has a callback to load.
  if (!query) query = &SettingsOfProcess;
  g_process_query.store(query);
}

}  // namespace win32
