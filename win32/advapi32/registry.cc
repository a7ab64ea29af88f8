#include "win32/advapi32/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/user32/char_case.h"
#include "win32/advapi32/privilege_check.h"
#include "win32/advapi32/registry_notify.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/registry_hive.h"
#include "win32/machine/token.h"

namespace win32 {

namespace {

using registry_internal::EnumCursor;
using registry_internal::FileTimeNow;
using registry_internal::Hive;
using registry_internal::HiveKind;
using registry_internal::KeyRow;
using registry_internal::KeyStats;
using registry_internal::kMaxValueSize;
using registry_internal::kRootKeyId;
using registry_internal::ValueRow;

using Names = std::vector<std::u16string>;

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                                KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                WRITE_OWNER;
constexpr REGSAM kAllRights = KEY_ALL_ACCESS | SYNCHRONIZE;
constexpr size_t kMaxKeyNameLength = 255;
constexpr int kMaxLinkHops = 32;

// A key: its hive, its id there and the names leading to it from the hive's
// root (for the 32-bit view's redirection).
struct Location {
  Hive* hive = nullptr;
  int64_t id = kRootKeyId;
  Names path;
};

struct OpenKey {
  Location location;
  REGSAM access = 0;
  std::u16string display;  // The path as callers named it.
  EnumCursor values;       // Where RegEnumValueW stopped last.
  EnumCursor sub_keys;     // Where RegEnumKeyExW stopped last.
};

// What a call acts on: an open key, or a predefined one.
struct Target {
  Location location;
  REGSAM access = 0;
  std::u16string display;
  bool predefined = false;
  bool classes_root = false;
  OpenKey* open = nullptr;     // The handle's entry, while the state is locked.
  std::shared_ptr<Hive> keep;  // Keeps the hive open once the lock is gone.
};

struct State {
  std::recursive_mutex lock;
  pid_t pid = 0;
  // By host path. Shared with the calls that run on a hive after letting go
  // of the state's lock.
  std::map<std::string, std::shared_ptr<Hive>> hives;
  std::map<uintptr_t, OpenKey> handles;
  uintptr_t next_handle = 0x1000;
  // The current user's loaded hive, found once for |user_sid| and forgotten
  // whenever this process loads or unloads a hive.
  bool user_known = false;
  std::u16string user_sid;
  Location user_root;
};

State& GetState();

void ResetState() {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  state.handles.clear();
  state.hives.clear();
  state.user_known = false;
}

State& GetState() {
  static State* state = [] {
    machine::AddResetHook(&ResetState);
    return new State;
  }();
  return *state;
}

// Locks the registry state for one call. A forked child drops what it
// inherited: its parent's connections are not its to use or close.
class Locked {
 public:
  Locked() : state_(GetState()), guard_(state_.lock) {
    const pid_t pid = getpid();
    if (state_.pid != pid) {
      for (auto& [path, hive] : state_.hives) hive->Abandon();
      state_.hives.clear();
      state_.handles.clear();
      state_.user_known = false;
      state_.pid = pid;
    }
  }
  State* operator->() { return &state_; }
  State& state() { return state_; }

 private:
  State& state_;
  std::lock_guard<std::recursive_mutex> guard_;
};

bool SameName(std::u16string_view a, std::u16string_view b) {
  return EqualsIgnoreCase(a, b);
}

std::u16string_view View(LPCWSTR text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// Splits a sub-key path. A leading separator is refused, as Windows does;
// a trailing one is ignored.
DWORD SplitKeyPath(std::u16string_view path, Names* names) {
  names->clear();
  if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
  while (!path.empty()) {
    const size_t end = path.find(u'\\');
    const std::u16string_view name = path.substr(0, end);
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (!name.empty()) names->emplace_back(name);
    if (end == std::u16string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return ERROR_SUCCESS;
}

std::u16string JoinDisplay(std::u16string_view base,
                           std::u16string_view sub_key) {
  while (!sub_key.empty() && sub_key.back() == u'\\') sub_key.remove_suffix(1);
  if (sub_key.empty()) return std::u16string(base);
  return std::u16string(base) + u"\\" + std::u16string(sub_key);
}

DWORD GetHive(State& state, const std::string& host_path, HiveKind kind,
              Hive** out) {
  auto it = state.hives.find(host_path);
  if (it == state.hives.end()) {
    std::unique_ptr<Hive> hive;
    const DWORD error = Hive::Open(host_path, kind, &hive);
    if (error != ERROR_SUCCESS) return error;
    it = state.hives.emplace(host_path, std::shared_ptr<Hive>(std::move(hive)))
             .first;
  }
  *out = it->second.get();
  return ERROR_SUCCESS;
}

DWORD GetSystemHive(State& state, const char* file, HiveKind kind, Hive** out) {
  const std::string folder = machine::Root() + "/registry";
  const std::string path = folder + "/" + file;
  if (!state.hives.count(path)) mkdir(folder.c_str(), 0755);
  return GetHive(state, path, kind, out);
}

DWORD MachineHive(State& state, Hive** out) {
  return GetSystemHive(state, "machine.db", HiveKind::kMachine, out);
}

DWORD UsersHive(State& state, Hive** out) {
  return GetSystemHive(state, "users.db", HiveKind::kUsers, out);
}

DWORD FileHostPath(std::u16string_view windows_file, std::string* host) {
  std::u16string canonical;
  if (!CanonicalizeWindowsPath(windows_file, &canonical) ||
      !ToHostPath(canonical, host)) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

DWORD MountedHive(State& state, std::u16string_view windows_file, Hive** out) {
  std::string host;
  const DWORD error = FileHostPath(windows_file, &host);
  if (error != ERROR_SUCCESS) return error;
  return GetHive(state, host, HiveKind::kUser, out);
}

// The index in |path| where the 32-bit view inserts "Wow6432Node", or npos.
size_t Wow64InsertPoint(HiveKind kind, const Names& path) {
  static constexpr std::u16string_view kRedirectedClasses[] = {
      u"CLSID",      u"INTERFACE",       u"TYPELIB",   u"APPID",
      u"DIRECTSHOW", u"MEDIAFOUNDATION", u"MEDIA TYPE"};
  static constexpr std::u16string_view kSharedSoftware[] = {
      u"CLASSES", u"CLIENTS", u"POLICIES", u"REGISTEREDAPPLICATIONS",
      u"WOW6432NODE"};
  if (kind == HiveKind::kUsers || path.size() < 2 ||
      !SameName(path[0], u"Software")) {
    return std::u16string::npos;
  }
  if (SameName(path[1], u"Classes")) {
    if (path.size() < 3) return std::u16string::npos;
    const std::u16string third = ToUpperCase(path[2]);
    for (std::u16string_view name : kRedirectedClasses) {
      if (third == name) return 2;
    }
    return std::u16string::npos;
  }
  if (kind != HiveKind::kMachine) return std::u16string::npos;
  const std::u16string second = ToUpperCase(path[1]);
  for (std::u16string_view name : kSharedSoftware) {
    if (second == name) return std::u16string::npos;
  }
  return 1;
}

// Applies the view of |view| to |names| below |base|: |start| and |names|
// become where to walk from and what to walk.
void ApplyView(const Location& base, REGSAM view, Names* names,
               Location* start) {
  *start = base;
  if (!(view & KEY_WOW64_32KEY) || !base.hive) return;
  Names full = base.path;
  full.insert(full.end(), names->begin(), names->end());
  const size_t at = Wow64InsertPoint(base.hive->kind(), full);
  if (at == std::u16string::npos) return;
  if (at >= base.path.size()) {
    names->insert(names->begin() + (at - base.path.size()), u"Wow6432Node");
    return;
  }
  full.insert(full.begin() + at, u"Wow6432Node");
  *start = Location{base.hive, kRootKeyId, {}};
  *names = std::move(full);
}

struct WalkRequest {
  bool create = false;
  bool open_link = false;    // The last name's link itself, not its target.
  bool create_link = false;  // The last name must be new and becomes a link.
  bool is_volatile = false;
  std::u16string_view class_name;  // Of the last name, when it is created.
};

bool MayWrite(State& state, Hive* hive);

DWORD Walk(State& state, Location start, Names names,
           const WalkRequest& request, Location* out, bool* created, int hops);

// Where a link key points: the root of the machine's or the users' hive and
// the names below it.
DWORD LinkTarget(State& state, Hive* hive, int64_t id, Location* root,
                 Names* names) {
  ValueRow value;
  {
    Hive::Transaction transaction(hive, false);
    if (transaction.error() != ERROR_SUCCESS) return transaction.error();
    const DWORD error = hive->GetValue(id, kSymbolicLinkValueName, &value);
    if (error != ERROR_SUCCESS) return error;
  }
  if (value.type != REG_LINK) return ERROR_FILE_NOT_FOUND;
  std::u16string text(value.data.size() / 2, u'\0');
  memcpy(text.data(), value.data.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  Names parts;
  std::u16string_view rest(text);
  while (!rest.empty() && rest[0] == u'\\') rest.remove_prefix(1);
  if (SplitKeyPath(rest, &parts) != ERROR_SUCCESS || parts.size() < 2 ||
      !SameName(parts[0], u"REGISTRY")) {
    return ERROR_FILE_NOT_FOUND;
  }
  Hive* target = nullptr;
  DWORD error;
  if (SameName(parts[1], u"MACHINE")) {
    error = MachineHive(state, &target);
  } else if (SameName(parts[1], u"USER")) {
    error = UsersHive(state, &target);
  } else {
    return ERROR_FILE_NOT_FOUND;
  }
  if (error != ERROR_SUCCESS) return error;
  *root = Location{target, kRootKeyId, {}};
  names->assign(parts.begin() + 2, parts.end());
  return ERROR_SUCCESS;
}

// Walks |names| from |start|, entering loaded hives and following links;
// creates what is missing when asked to.
DWORD Walk(State& state, Location start, Names names,
           const WalkRequest& request, Location* out, bool* created, int hops) {
  *created = false;
  Location current = std::move(start);
  size_t i = 0;
  while (true) {
    // A hive to enter, or a link to follow, once this hive's transaction
    // has ended: a walk never holds one hive while it takes another, so two
    // walks that cross the same two hives in opposite directions cannot
    // wait on each other.
    std::u16string mount;
    bool follow_link = false;
    int64_t link_id = 0;
    Hive* hive = current.hive;
    {
      // One transaction for the part of the walk within one hive.
      const bool may_create = request.create && MayWrite(state, hive);
      Hive::Transaction transaction(hive, may_create);
      if (transaction.error() != ERROR_SUCCESS) return transaction.error();
      KeyRow row;
      DWORD error = hive->GetKey(current.id, &row);
      if (error == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
      if (error != ERROR_SUCCESS) return error;
      bool current_volatile = row.is_volatile;
      for (; i < names.size() && mount.empty() && !follow_link; ++i) {
        const bool last = i + 1 == names.size();
        error = hive->FindChild(current.id, names[i], &row);
        if (error == ERROR_FILE_NOT_FOUND && request.create) {
          if (!may_create) return ERROR_ACCESS_DENIED;
          for (; i < names.size(); ++i) {
            if (current_volatile && !request.is_volatile) {
              return ERROR_CHILD_MUST_BE_VOLATILE;
            }
            const bool link = request.create_link && i + 1 == names.size();
            error = hive->CreateChild(current.id, names[i], request.is_volatile,
                                      link, &row, created);
            if (error != ERROR_SUCCESS) return error;
            if (*created && i + 1 == names.size() &&
                !request.class_name.empty() &&
                (error = hive->SetClass(row.id, request.class_name)) !=
                    ERROR_SUCCESS) {
              return error;
            }
            current.id = row.id;
            current.path.push_back(row.name);
            current_volatile = row.is_volatile;
          }
          error = transaction.Commit();
          if (error != ERROR_SUCCESS) return error;
          *out = std::move(current);
          return ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) return error;
        if (last && request.create_link) return ERROR_ALREADY_EXISTS;
        if (!row.mount.empty()) {
          mount = row.mount;
        } else if (row.is_link && !(last && request.open_link)) {
          if (++hops > kMaxLinkHops) return ERROR_CANT_RESOLVE_FILENAME;
          link_id = row.id;
          follow_link = true;
        } else {
          current.id = row.id;
          current.path.push_back(row.name);
          current_volatile = row.is_volatile;
        }
      }
      if (follow_link) transaction.Commit();
    }
    if (follow_link) {
      // |i| is already past the link's own name.
      Location root;
      Names target;
      const DWORD error = LinkTarget(state, hive, link_id, &root, &target);
      if (error != ERROR_SUCCESS) return error;
      target.insert(target.end(), names.begin() + i, names.end());
      return Walk(state, std::move(root), std::move(target), request, out,
                  created, hops);
    }
    if (mount.empty()) break;
    Hive* mounted = nullptr;
    const DWORD error = MountedHive(state, mount, &mounted);
    if (error != ERROR_SUCCESS) return error;
    current = Location{mounted, kRootKeyId, {}};
  }
  *out = std::move(current);
  return ERROR_SUCCESS;
}

DWORD WalkOpen(State& state, const Location& start, Names names,
               Location* out) {
  bool created;
  return Walk(state, start, std::move(names), WalkRequest(), out, &created, 0);
}

DWORD MachineRoot(State& state, Location* out) {
  *out = Location{nullptr, kRootKeyId, {}};
  return MachineHive(state, &out->hive);
}

DWORD UsersRoot(State& state, Location* out) {
  *out = Location{nullptr, kRootKeyId, {}};
  return UsersHive(state, &out->hive);
}

// HKEY_USERS\<the token's SID>, or HKEY_USERS\.DEFAULT when that user has no
// loaded hive.
DWORD CurrentUserRoot(State& state, Location* out) {
  std::u16string sid = CurrentUserSid();
  if (state.user_known && state.user_sid == sid) {
    *out = state.user_root;
    return ERROR_SUCCESS;
  }
  Location users;
  DWORD error = UsersRoot(state, &users);
  if (error != ERROR_SUCCESS) return error;
  error = WalkOpen(state, users, {sid}, out);
  if (error == ERROR_FILE_NOT_FOUND) {
    return WalkOpen(state, users, {u".DEFAULT"}, out);
  }
  // Only a loaded hive is remembered: it changes by loading and unloading
  // alone, where a key of HKEY_USERS may be created at any time.
  if (error == ERROR_SUCCESS && out->hive->kind() == HiveKind::kUser &&
      out->id == kRootKeyId) {
    state.user_known = true;
    state.user_sid = std::move(sid);
    state.user_root = *out;
  }
  return error;
}

bool IsProtected(State& state, Hive* hive) {
  if (hive->kind() != HiveKind::kUser) return true;
  Location user;
  if (CurrentUserRoot(state, &user) != ERROR_SUCCESS) return true;
  return user.hive != hive;
}

bool MayWrite(State& state, Hive* hive) {
  return IsCurrentProcessElevated() || !IsProtected(state, hive);
}

DWORD ClassesOf(State& state, bool machine, Location* out) {
  Location root;
  const DWORD error =
      machine ? MachineRoot(state, &root) : CurrentUserRoot(state, &root);
  if (error != ERROR_SUCCESS) return error;
  return WalkOpen(state, root, {u"Software", u"Classes"}, out);
}

DWORD Lookup(State& state, HKEY key, Target* out) {
  const auto value = reinterpret_cast<intptr_t>(key);
  DWORD error = ERROR_SUCCESS;
  out->access = kAllRights;
  out->predefined = value < 0;
  out->classes_root = false;
  if (key == HKEY_LOCAL_MACHINE) {
    out->display = u"HKEY_LOCAL_MACHINE";
    error = MachineRoot(state, &out->location);
  } else if (key == HKEY_USERS) {
    out->display = u"HKEY_USERS";
    error = UsersRoot(state, &out->location);
  } else if (key == HKEY_CURRENT_USER) {
    out->display = u"HKEY_CURRENT_USER";
    error = CurrentUserRoot(state, &out->location);
  } else if (key == HKEY_CLASSES_ROOT) {
    out->display = u"HKEY_CLASSES_ROOT";
    out->classes_root = true;
    error = ClassesOf(state, IsCurrentProcessElevated(), &out->location);
  } else if (value < 0) {
    return ERROR_INVALID_HANDLE;
  } else {
    const auto it = state.handles.find(static_cast<uintptr_t>(value));
    if (it == state.handles.end()) return ERROR_INVALID_HANDLE;
    out->location = it->second.location;
    out->access = it->second.access;
    out->display = it->second.display;
    out->open = &it->second;
  }
  return error;
}

struct OpenRequest {
  WalkRequest walk;
  REGSAM view = 0;
};

// Opens or creates |sub_key| below |base|.
DWORD OpenBelow(State& state, const Target& base, std::u16string_view sub_key,
                const OpenRequest& request, Location* out, bool* created) {
  *created = false;
  Names names;
  DWORD error = SplitKeyPath(sub_key, &names);
  if (error != ERROR_SUCCESS) return error;
  if (!base.classes_root || names.empty()) {
    Location start;
    ApplyView(base.location, request.view, &names, &start);
    return Walk(state, start, std::move(names), request.walk, out, created, 0);
  }
  // The merged classes: the user's key first, then the machine's.
  Location classes[2];
  for (int i = 0; i < 2; ++i) {
    error = ClassesOf(state, i == 1, &classes[i]);
    if (error != ERROR_SUCCESS) return error;
    Names below = names;
    Location start;
    ApplyView(classes[i], request.view, &below, &start);
    WalkRequest open = request.walk;
    open.create = false;
    error = Walk(state, start, std::move(below), open, out, created, 0);
    if (error != ERROR_FILE_NOT_FOUND) return error;
  }
  if (!request.walk.create) return ERROR_FILE_NOT_FOUND;
  Location start;
  ApplyView(classes[IsCurrentProcessElevated() ? 1 : 0], request.view, &names,
            &start);
  return Walk(state, start, std::move(names), request.walk, out, created, 0);
}

REGSAM MapGenericRights(REGSAM desired) {
  REGSAM rights = desired & ~(KEY_WOW64_RES | MAXIMUM_ALLOWED | GENERIC_READ |
                              GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) rights |= KEY_READ;
  if (desired & GENERIC_WRITE) rights |= KEY_WRITE;
  if (desired & GENERIC_ALL) rights |= KEY_ALL_ACCESS;
  return rights;
}

// The rights an open of |location| for |desired| is granted.
DWORD GrantAccess(State& state, const Location& location, REGSAM desired,
                  REGSAM* granted) {
  REGSAM rights = MapGenericRights(desired);
  // Whether the hive is writable costs a look at the current user's hive:
  // asked only when the open asks for writing.
  if (desired & MAXIMUM_ALLOWED) {
    rights |=
        MayWrite(state, location.hive) ? kAllRights : (KEY_READ | SYNCHRONIZE);
  } else if ((rights & kWriteRights) && !MayWrite(state, location.hive)) {
    return ERROR_ACCESS_DENIED;
  }
  *granted = rights;
  return ERROR_SUCCESS;
}

HKEY AddHandle(State& state, Location location, REGSAM access,
               std::u16string display) {
  const uintptr_t value = state.next_handle;
  state.next_handle += 4;
  OpenKey& open = state.handles[value];
  open.location = std::move(location);
  open.access = access;
  open.display = std::move(display);
  return reinterpret_cast<HKEY>(value);
}

// Checks that the target's key still exists, in the transaction of the call.
DWORD CheckAlive(Hive* hive, int64_t id, KeyRow* row) {
  const DWORD error = hive->GetKey(id, row);
  return error == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : error;
}

DWORD CheckRights(const Target& target, REGSAM needed) {
  return (target.access & needed) == needed ? ERROR_SUCCESS
                                            : ERROR_ACCESS_DENIED;
}

LONG ToLong(DWORD error) { return static_cast<LONG>(error); }

DWORD OpenOrCreate(HKEY key, LPCWSTR sub_key, LPCWSTR class_name, DWORD options,
                   REGSAM desired, bool create, const char* call, HKEY* result,
                   DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  // Whatever fails below leaves no handle behind.
  *result = nullptr;
  if ((desired & KEY_WOW64_RES) == KEY_WOW64_RES) {
    return ERROR_INVALID_PARAMETER;
  }
  Locked state;
  Target base;
  DWORD error = Lookup(state.state(), key, &base);
  if (error != ERROR_SUCCESS) return error;
  std::u16string display = JoinDisplay(base.display, View(sub_key));
  if ((error = fault::Check(call, display)) != ERROR_SUCCESS) return error;
  OpenRequest request;
  request.view = desired & KEY_WOW64_RES;
  request.walk.create = create;
  request.walk.open_link = options & REG_OPTION_OPEN_LINK;
  request.walk.create_link = create && (options & REG_OPTION_CREATE_LINK);
  request.walk.is_volatile = options & REG_OPTION_VOLATILE;
  request.walk.class_name = View(class_name);
  Location location;
  bool created = false;
  error = OpenBelow(state.state(), base, View(sub_key), request, &location,
                    &created);
  if (error != ERROR_SUCCESS) return error;
  REGSAM granted = 0;
  error = GrantAccess(state.state(), location, desired, &granted);
  if (error != ERROR_SUCCESS) return error;
  *result = AddHandle(state.state(), std::move(location), granted,
                      std::move(display));
  if (disposition) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

// What a call on an open key needs before it acts.
struct CallInfo {
  const char* name;  // For the fault table.
  REGSAM rights;     // Rights the handle must have.
  bool write;        // Whether the hive must be writable.
  bool names_value;  // Whether the fault argument ends with a value name.
};
constexpr CallInfo kQueryValue{"RegQueryValueExW", KEY_QUERY_VALUE, false,
                               true};
constexpr CallInfo kSetValue{"RegSetValueExW", KEY_SET_VALUE, true, true};
constexpr CallInfo kDeleteValue{"RegDeleteValueW", KEY_SET_VALUE, true, true};
constexpr CallInfo kEnumKey{"RegEnumKeyExW", KEY_ENUMERATE_SUB_KEYS, false,
                            false};
constexpr CallInfo kEnumValue{"RegEnumValueW", KEY_QUERY_VALUE, false, false};
constexpr CallInfo kQueryInfo{"RegQueryInfoKeyW", KEY_QUERY_VALUE, false,
                              false};
constexpr CallInfo kFlush{"RegFlushKey", 0, false, false};

// Looks up |key| for |call|: the handle, its rights, the hive's
// writability and the fault table.
DWORD Begin(State& state, HKEY key, const CallInfo& call,
            std::u16string_view value_name, Target* target) {
  DWORD error = Lookup(state, key, target);
  if (error != ERROR_SUCCESS) return error;
  if ((error = CheckRights(*target, call.rights)) != ERROR_SUCCESS) {
    return error;
  }
  if (call.write && !MayWrite(state, target->location.hive)) {
    return ERROR_ACCESS_DENIED;
  }
  const auto hive = state.hives.find(target->location.hive->host_path());
  if (hive != state.hives.end()) target->keep = hive->second;
  return fault::Check(call.name,
                      call.names_value
                          ? target->display + u"\\" + std::u16string(value_name)
                          : target->display);
}

// Runs |body| on the target's key in one transaction of its hive, committed
// when |write| and |body| succeeds.
DWORD InKey(const Location& location, bool write,
            const std::function<DWORD(Hive*, const KeyRow&)>& body) {
  Hive* hive = location.hive;
  Hive::Transaction transaction(hive, write);
  if (transaction.error() != ERROR_SUCCESS) return transaction.error();
  KeyRow row;
  DWORD error = CheckAlive(hive, location.id, &row);
  if (error == ERROR_SUCCESS) error = body(hive, row);
  if (error == ERROR_SUCCESS && write) error = transaction.Commit();
  return error;
}

// One call on an open key: looks it up for |call| and runs |body| on it in
// one transaction, committed for writing calls.
// The registry's lock is held for the look-up alone: the transaction, which
// may wait for another process's writer, runs under the hive's own lock.
DWORD OnKey(HKEY key, const CallInfo& call, std::u16string_view value_name,
            const std::function<DWORD(Hive*, const KeyRow&)>& body) {
  Target target;
  {
    Locked state;
    const DWORD error = Begin(state.state(), key, call, value_name, &target);
    if (error != ERROR_SUCCESS) return error;
  }
  return InKey(target.location, call.write, body);
}

// Keeps where an enumeration stopped in its open key, unless the handle has
// gone (or been reused) while the call ran without the lock.
void SaveCursor(HKEY key, const Target& target, EnumCursor cursor,
                EnumCursor OpenKey::*which) {
  Locked state;
  const auto it = state->handles.find(
      static_cast<uintptr_t>(reinterpret_cast<intptr_t>(key)));
  if (it != state->handles.end() &&
      it->second.location.hive == target.location.hive &&
      it->second.location.id == target.location.id) {
    it->second.*which = std::move(cursor);
  }
}

DWORD NoMoreItems(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : error;
}

// Copies value data into the caller's buffer: a null buffer asks for the
// size only; one too small gets ERROR_MORE_DATA and the size needed.
DWORD CopyData(const std::string& bytes, BYTE* data, DWORD* data_size) {
  const DWORD size = static_cast<DWORD>(bytes.size());
  if (data) {
    if (*data_size < size) {
      *data_size = size;
      return ERROR_MORE_DATA;
    }
    memcpy(data, bytes.data(), size);
  }
  if (data_size) *data_size = size;
  return ERROR_SUCCESS;
}

// Copies |name| and its terminator into a buffer of |*size| characters.
bool CopyName(const std::u16string& name, LPWSTR buffer, DWORD* size) {
  if (name.size() + 1 > *size) return false;
  memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  *size = static_cast<DWORD>(name.size());
  return true;
}

// Reports a key's class: its length in characters, terminator excluded, and
// the class itself when a buffer is given. A buffer without room for the
// class and its terminator gets ERROR_MORE_DATA.
DWORD CopyClass(const std::u16string& text, LPWSTR class_name,
                DWORD* class_size) {
  if (!class_size) return ERROR_SUCCESS;
  const DWORD length = static_cast<DWORD>(text.size());
  if (class_name) {
    if (text.empty()) {
      // Nothing to report: even a buffer of no room will do.
      if (*class_size) class_name[0] = u'\0';
    } else if (!CopyName(text, class_name, class_size)) {
      *class_size = length;
      return ERROR_MORE_DATA;
    }
  }
  *class_size = length;
  return ERROR_SUCCESS;
}

// Deletes the key at |location| when it has no sub-keys.
DWORD DeleteOneKey(State& state, const Location& location, bool* has_sub_keys) {
  *has_sub_keys = false;
  if (location.id == kRootKeyId || !MayWrite(state, location.hive)) {
    return ERROR_ACCESS_DENIED;
  }
  return InKey(location, true, [&](Hive* hive, const KeyRow& row) {
    DWORD error = hive->HasChildren(row.id, has_sub_keys);
    if (error != ERROR_SUCCESS) return error;
    if (*has_sub_keys || !row.mount.empty()) return ERROR_ACCESS_DENIED;
    if ((error = hive->DeleteKey(row.id)) != ERROR_SUCCESS) return error;
    return hive->Touch(row.parent);
  });
}

void ToFileTime(int64_t ticks, FILETIME* out) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

bool IsLoadRoot(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

}  // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/,
                     LPWSTR class_name, DWORD options, REGSAM desired,
                     const SECURITY_ATTRIBUTES* /*security*/, HKEY* result,
                     DWORD* disposition) {
  if (!sub_key) {
    if (result) *result = nullptr;
    return ToLong(ERROR_INVALID_PARAMETER);
  }
  return ToLong(OpenOrCreate(key, sub_key, class_name, options, desired, true,
                             "RegCreateKeyExW", result, disposition));
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired,
                   HKEY* result) {
  return ToLong(OpenOrCreate(key, sub_key, nullptr,
                             options & REG_OPTION_OPEN_LINK, desired, false,
                             "RegOpenKeyExW", result, nullptr));
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER ||
      key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
    return ToLong(ERROR_SUCCESS);
  }
  const auto value = reinterpret_cast<intptr_t>(key);
  if (value <= 0) return ToLong(ERROR_INVALID_HANDLE);
  // Closing a key ends (and signals) the change notifications made on it.
  registry_notify::OnKeyClosed(key);
  Locked state;
  return ToLong(state->handles.erase(static_cast<uintptr_t>(value))
                    ? ERROR_SUCCESS
                    : ERROR_INVALID_HANDLE);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* /*reserved*/,
                      DWORD* type, BYTE* data, DWORD* data_size) {
  if (data && !data_size) return ToLong(ERROR_INVALID_PARAMETER);
  ValueRow value;
  Target target;
  DWORD error;
  {
    Locked state;
    error = Begin(state.state(), key, kQueryValue, View(value_name), &target);
  }
  if (error == ERROR_SUCCESS) {
    error = target.location.hive->GetValueOfLiveKey(target.location.id,
                                                    View(value_name), &value);
  }
  if (error != ERROR_SUCCESS) {
    // A size query of a missing value reports no data.
    if (error == ERROR_FILE_NOT_FOUND && !data && data_size) *data_size = 0;
    return ToLong(error);
  }
  if (type) *type = value.type;
  return ToLong(CopyData(value.data, data, data_size));
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD /*reserved*/,
                    DWORD type, const BYTE* data, DWORD data_size) {
  if (!data && data_size) return ToLong(ERROR_NOACCESS);
  // Checked before anything reads the data: a size past what the store
  // takes would otherwise be read, and narrowed, as it stands.
  if (data_size > kMaxValueSize) return ToLong(ERROR_NOT_ENOUGH_MEMORY);
  // String data is stored as the size gives it, terminated or not: the
  // caller's buffer is known to hold |data_size| bytes and no more, so a
  // terminator the size leaves out cannot be looked for behind it. Readers
  // terminate what they return.
  return ToLong(OnKey(
      key, kSetValue, View(value_name), [&](Hive* hive, const KeyRow& row) {
        return hive->SetValue(row.id, View(value_name), type, data, data_size);
      }));
}

LONG RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  return ToLong(OnKey(key, kDeleteValue, View(value_name),
                      [&](Hive* hive, const KeyRow& row) {
                        return hive->DeleteValue(row.id, View(value_name));
                      }));
}

LONG RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM view,
                     DWORD /*reserved*/) {
  if (!sub_key) return ToLong(ERROR_INVALID_PARAMETER);
  Locked state;
  Target base;
  DWORD error = Lookup(state.state(), key, &base);
  if (error != ERROR_SUCCESS) return ToLong(error);
  if ((error = fault::Check("RegDeleteKeyExW",
                            JoinDisplay(base.display, sub_key))) !=
      ERROR_SUCCESS) {
    return ToLong(error);
  }
  Location location = base.location;
  if (!*sub_key && base.predefined) return ToLong(ERROR_ACCESS_DENIED);
  if (*sub_key) {
    OpenRequest request;
    request.view = view & KEY_WOW64_RES;
    bool created;
    error =
        OpenBelow(state.state(), base, sub_key, request, &location, &created);
    if (error != ERROR_SUCCESS) return ToLong(error);
  }
  bool has_sub_keys;
  return ToLong(DeleteOneKey(state.state(), location, &has_sub_keys));
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  return RegDeleteKeyExW(key, sub_key, 0, 0);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  Locked state;
  Target base;
  DWORD error = Lookup(state.state(), key, &base);
  if (error != ERROR_SUCCESS) return ToLong(error);
  if ((error = fault::Check("RegDeleteTreeW",
                            JoinDisplay(base.display, View(sub_key)))) !=
      ERROR_SUCCESS) {
    return ToLong(error);
  }
  const bool below_only = View(sub_key).empty();
  Location location = base.location;
  if (below_only) {
    error = CheckRights(base, DELETE | KEY_ENUMERATE_SUB_KEYS |
                                  KEY_QUERY_VALUE | KEY_SET_VALUE);
  } else {
    bool created;
    error = OpenBelow(state.state(), base, sub_key, OpenRequest(), &location,
                      &created);
  }
  if (error != ERROR_SUCCESS) return ToLong(error);
  if (!MayWrite(state.state(), location.hive) ||
      (!below_only && location.id == kRootKeyId)) {
    return ToLong(ERROR_ACCESS_DENIED);
  }
  return ToLong(InKey(location, true, [&](Hive* hive, const KeyRow& row) {
    const DWORD result = hive->DeleteSubtree(row.id, !below_only);
    if (result != ERROR_SUCCESS) return result;
    return below_only ? hive->DeleteAllValues(row.id) : hive->Touch(row.parent);
  }));
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_size,
                   DWORD* /*reserved*/, LPWSTR class_name, DWORD* class_size,
                   FILETIME* last_write_time) {
  if (!name || !name_size || (class_name && !class_size)) {
    return ToLong(ERROR_INVALID_PARAMETER);
  }
  KeyRow child;
  Target target;
  EnumCursor cursor;
  DWORD error;
  {
    Locked state;
    error = Begin(state.state(), key, kEnumKey, {}, &target);
    if (error == ERROR_SUCCESS && target.open) cursor = target.open->sub_keys;
  }
  if (error == ERROR_SUCCESS) {
    error = NoMoreItems(target.location.hive->ChildAtOfLiveKey(
        target.location.id, index, &child, &cursor));
  }
  if (error == ERROR_SUCCESS && target.open) {
    SaveCursor(key, target, std::move(cursor), &OpenKey::sub_keys);
  }
  if (error != ERROR_SUCCESS) return ToLong(error);
  if (!CopyName(child.name, name, name_size)) return ToLong(ERROR_MORE_DATA);
  ToFileTime(child.last_write, last_write_time);
  return ToLong(CopyClass(child.class_name, class_name, class_size));
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name,
                   DWORD* value_name_size, DWORD* /*reserved*/, DWORD* type,
                   BYTE* data, DWORD* data_size) {
  if (!value_name || !value_name_size || (data && !data_size)) {
    return ToLong(ERROR_INVALID_PARAMETER);
  }
  // One statement without a transaction: a pass over many values is this
  // call many times.
  ValueRow value;
  Target target;
  EnumCursor cursor;
  DWORD error;
  {
    Locked state;
    error = Begin(state.state(), key, kEnumValue, {}, &target);
    if (error == ERROR_SUCCESS && target.open) cursor = target.open->values;
  }
  if (error == ERROR_SUCCESS) {
    error = NoMoreItems(target.location.hive->ValueAtOfLiveKey(
        target.location.id, index, &value, &cursor));
  }
  if (error == ERROR_SUCCESS && target.open) {
    SaveCursor(key, target, std::move(cursor), &OpenKey::values);
  }
  if (error != ERROR_SUCCESS) return ToLong(error);
  if (type) *type = value.type;
  // A name that does not fit leaves the name size as offered.
  if (!CopyName(value.name, value_name, value_name_size)) {
    if (data_size) *data_size = static_cast<DWORD>(value.data.size());
    return ToLong(ERROR_MORE_DATA);
  }
  return ToLong(CopyData(value.data, data, data_size));
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, DWORD* class_size,
                      DWORD* /*reserved*/, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length,
                      DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_size,
                      FILETIME* last_write_time) {
  if (class_name && !class_size) return ToLong(ERROR_INVALID_PARAMETER);
  KeyStats stats;
  int64_t last_write = 0;
  std::u16string key_class;
  const DWORD error =
      OnKey(key, kQueryInfo, {}, [&](Hive* hive, const KeyRow& row) {
        last_write = row.last_write;
        key_class = row.class_name;
        return hive->Stats(row.id, &stats);
      });
  if (error != ERROR_SUCCESS) return ToLong(error);
  // A class that does not fit still leaves the other counts reported.
  const DWORD class_result = CopyClass(key_class, class_name, class_size);
  if (sub_keys) *sub_keys = stats.sub_keys;
  if (max_sub_key_length) *max_sub_key_length = stats.max_sub_key_length;
  if (max_class_length) *max_class_length = stats.max_class_length;
  if (values) *values = stats.values;
  if (max_value_name_length) {
    *max_value_name_length = stats.max_value_name_length;
  }
  if (max_value_length) *max_value_length = stats.max_value_length;
  if (security_descriptor_size) *security_descriptor_size = 0;
  ToFileTime(last_write, last_write_time);
  return ToLong(class_result);
}

LONG RegFlushKey(HKEY key) {
  return ToLong(OnKey(key, kFlush, {}, [](Hive*, const KeyRow&) {
    return static_cast<DWORD>(ERROR_SUCCESS);
  }));
}

namespace {

// Loading and unloading a hive needs both privileges enabled, as an
// elevated caller does before it asks.
bool HoldsHivePrivileges() {
  return EffectiveTokenHasPrivilegesEnabled(
      {u"SeBackupPrivilege", u"SeRestorePrivilege"});
}

}  // namespace

LONG RegLoadKeyW(HKEY key, LPCWSTR sub_key, LPCWSTR file) {
  if (!IsLoadRoot(key) || !sub_key || !*sub_key || !file ||
      View(sub_key).find(u'\\') != std::u16string_view::npos) {
    return ToLong(ERROR_INVALID_PARAMETER);
  }
  if (!HoldsHivePrivileges()) return ToLong(ERROR_PRIVILEGE_NOT_HELD);
  Locked state;
  Target base;
  DWORD error = Lookup(state.state(), key, &base);
  if (error != ERROR_SUCCESS) return ToLong(error);
  if ((error = fault::Check("RegLoadKeyW", file)) != ERROR_SUCCESS) {
    return ToLong(error);
  }
  state->user_known = false;
  std::u16string canonical;
  if (!CanonicalizeWindowsPath(file, &canonical)) {
    return ToLong(ERROR_PATH_NOT_FOUND);
  }
  Hive* loaded = nullptr;
  if ((error = MountedHive(state.state(), canonical, &loaded)) !=
      ERROR_SUCCESS) {
    return ToLong(error);
  }
  return ToLong(InKey(base.location, true, [&](Hive* hive, const KeyRow&) {
    KeyRow row;
    bool created = false;
    DWORD result =
        hive->CreateChild(kRootKeyId, sub_key, false, false, &row, &created);
    if (result != ERROR_SUCCESS) return result;
    if (!created) return ERROR_ALREADY_EXISTS;
    return hive->SetMount(row.id, canonical);
  }));
}

LONG RegUnLoadKeyW(HKEY key, LPCWSTR sub_key) {
  if (!IsLoadRoot(key) || !sub_key || !*sub_key) {
    return ToLong(ERROR_INVALID_PARAMETER);
  }
  if (!HoldsHivePrivileges()) return ToLong(ERROR_PRIVILEGE_NOT_HELD);
  Locked state;
  Target base;
  DWORD error = Lookup(state.state(), key, &base);
  if (error != ERROR_SUCCESS) return ToLong(error);
  if ((error =
           fault::Check("RegUnLoadKeyW", JoinDisplay(base.display, sub_key))) !=
      ERROR_SUCCESS) {
    return ToLong(error);
  }
  state->user_known = false;
  Hive* loaded = nullptr;
  error = InKey(base.location, true, [&](Hive* hive, const KeyRow&) {
    KeyRow row;
    DWORD result = hive->FindChild(kRootKeyId, sub_key, &row);
    if (result != ERROR_SUCCESS) return result;
    if (row.mount.empty()) return ERROR_INVALID_PARAMETER;
    if (MountedHive(state.state(), row.mount, &loaded) == ERROR_SUCCESS) {
      for (const auto& [value, open] : state->handles) {
        if (open.location.hive == loaded) return ERROR_ACCESS_DENIED;
      }
    }
    if ((result = hive->DeleteKey(row.id)) != ERROR_SUCCESS) return result;
    return hive->Touch(kRootKeyId);
  });
  if (error != ERROR_SUCCESS) return ToLong(error);
  // No key of this process refers to the hive any more; its connection goes
  // unless the hive is also the current user's.
  Location user;
  if (loaded && !(CurrentUserRoot(state.state(), &user) == ERROR_SUCCESS &&
                  user.hive == loaded)) {
    state->hives.erase(loaded->host_path());
  }
  return ToLong(ERROR_SUCCESS);
}

NTSTATUS NtDeleteKey(HKEY key) {
  if (reinterpret_cast<intptr_t>(key) < 0) return STATUS_INVALID_HANDLE;
  Locked state;
  Target target;
  if (Lookup(state.state(), key, &target) != ERROR_SUCCESS) {
    return STATUS_INVALID_HANDLE;
  }
  const DWORD fault = fault::Check("NtDeleteKey", target.display);
  if (fault != ERROR_SUCCESS) {
    switch (fault) {
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    default:
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (CheckRights(target, DELETE) != ERROR_SUCCESS) {
    return STATUS_ACCESS_DENIED;
  }
  bool has_sub_keys = false;
  switch (DeleteOneKey(state.state(), target.location, &has_sub_keys)) {
  case ERROR_SUCCESS:
    return STATUS_SUCCESS;
  case ERROR_KEY_DELETED:
    return STATUS_KEY_DELETED;
  case ERROR_ACCESS_DENIED:
    return has_sub_keys ? STATUS_CANNOT_DELETE : STATUS_ACCESS_DENIED;
  default:
    return STATUS_UNSUCCESSFUL;
  }
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  switch (status) {
  case STATUS_SUCCESS:
    return ERROR_SUCCESS;
  case STATUS_UNSUCCESSFUL:
    return ERROR_GEN_FAILURE;
  case STATUS_INVALID_HANDLE:
    return ERROR_INVALID_HANDLE;
  case STATUS_ACCESS_DENIED:
  case STATUS_CANNOT_DELETE:
    return ERROR_ACCESS_DENIED;
  case STATUS_KEY_DELETED:
    return ERROR_KEY_DELETED;
  default:
    return ERROR_MR_MID_NOT_FOUND;
  }
}

}  // namespace win32
