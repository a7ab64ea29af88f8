/*
 * Keeps service configuration as registry keys under HKLM\SYSTEM\CurrentControlSet\Services, one
 * subkey per service, and hands out heap-allocated handles for the manager and for services. Each
 * call re-reads every record with ReadAll under one process-wide mutex, finds its target
 * case-insensitively and writes back through WriteRecord, so the registry is the only store of
 * configuration. DeleteService only sets a DeleteFlag value. CloseServiceHandle removes the key
 * when the last open handle to that name goes, using the per-name counts in State. Calls on a
 * service handle first check the handle's kind, fault::Check and the handle's access rights.
 */
#include "win32/advapi32/service.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"
#include "win32/user32/char_case.h"

// Owned by the caller until CloseServiceHandle deletes it. |is_manager| keeps manager and service
// handles from being used in place of each other.
struct win32::SC_HANDLE__ {
  bool is_manager = false;
  ACCESS_MASK access = 0;
  // The service's name as it was created; empty for the manager.
  std::u16string name;
};

namespace win32 {

namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
// Every right except the listed read-only ones. Asking for any of them when opening a service
// needs an administrator.
constexpr ACCESS_MASK kServiceWriteAccess = ~(
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | 0x0008 /* enumerate deps */ |
    0x0080 /* interrogate */ | 0x00020000 /* read control */);

struct State {
  std::mutex lock;
  // Open service handles by upper-cased name.
  std::map<std::u16string, int> open_handles;
};

State& GetState() {
  // Allocated once and never freed, so it stays usable even during static destruction.
  static State* state = new State;
  return *state;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A name is 1 to 256 units with no slash of either kind, since it becomes a subkey name under the
// Services key.
bool ValidName(std::u16string_view name) {
  return !name.empty() && name.size() <= 256 &&
         name.find_first_of(u"/\\") == std::u16string_view::npos;
}

// One service's stored configuration.
struct Record {
  std::u16string name;  // As created.
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::u16string image_path;
  std::u16string dependencies;  // Each name with its NUL, no closing NUL.
  std::u16string display_name;
  std::u16string description;
  // Mirrors the DeleteFlag value: the service's key goes once its last handle closes.
  bool marked = false;
};

using Key = ScopedRegKey;

bool ReadDword(HKEY key, const char16_t* name, DWORD* out) {
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  return RegQueryValueExW(key, name, nullptr, &type,
                          reinterpret_cast<BYTE*>(out), &size) == 0 &&
         type == REG_DWORD;
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query only learns the size in bytes. Less than one char16_t means there is no usable
  // text.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != 0 ||
      size < sizeof(char16_t)) {
    return std::u16string();
  }
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &size) != 0) {
    return std::u16string();
  }
  // Trims to the size the second read actually returned.
  text.resize(size / sizeof(char16_t));
  if (type == REG_MULTI_SZ) {
    // Keep each name's NUL, drop the closing one(s).
    while (text.size() >= 2 && text[text.size() - 1] == 0 &&
           text[text.size() - 2] == 0) {
      text.pop_back();
    }
    if (text.size() == 1 && text[0] == 0) text.clear();
    return text;
  }
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

LONG WriteDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG WriteString(HKEY key, const char16_t* name, DWORD type,
                 const std::u16string& text) {
  // The stored string always ends in a NUL, and both list branches append a second one, so an
  // empty list is stored as two NULs.
  std::u16string data = text;
  data.push_back(0);
  if (type == REG_MULTI_SZ && text.empty()) data.push_back(0);
  if (type == REG_MULTI_SZ && !text.empty()) data.push_back(0);
  return RegSetValueExW(key, name, 0, type,
                        reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * sizeof(char16_t)));
}

std::vector<Record> ReadAll() {
  std::vector<Record> records;
  Key services;
  // A missing Services key reads as no services at all.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ,
                    services.receive()) != 0) {
    return records;
  }
  for (DWORD index = 0;; ++index) {
    // 257 units fit a 256-unit key name plus its NUL. Enumeration stops at the first error,
    // including running out of subkeys.
    char16_t name[257];
    DWORD length = 257;
    if (RegEnumKeyExW(services.get(), index, name, &length, nullptr, nullptr,
                      nullptr, nullptr) != 0) {
      break;
    }
    Key key;
    if (RegOpenKeyExW(services.get(), name, 0, KEY_READ, key.receive()) != 0) {
      // A subkey that cannot be opened is skipped instead of ending the listing.
      continue;
    }
    Record record;
    record.name.assign(name, length);
    ReadDword(key.get(), u"Type", &record.type);
    ReadDword(key.get(), u"Start", &record.start);
    ReadDword(key.get(), u"ErrorControl", &record.error_control);
    record.image_path = ReadString(key.get(), u"ImagePath");
    record.dependencies = ReadString(key.get(), u"DependOnService");
    record.display_name = ReadString(key.get(), u"DisplayName");
    record.description = ReadString(key.get(), u"Description");
    DWORD flag = 0;
    // Any non-zero DeleteFlag marks the service; a missing value means not marked.
    record.marked = ReadDword(key.get(), u"DeleteFlag", &flag) && flag != 0;
    records.push_back(std::move(record));
  }
  return records;
}

const Record* Find(const std::vector<Record>& records,
                   std::u16string_view name) {
  const std::u16string upper = ToUpperCase(name);
  for (const Record& record : records) {
    // Both sides are upper-cased, so matching ignores case; the first match wins.
    if (ToUpperCase(record.name) == upper) return &record;
  }
  return nullptr;
}

// Whether |display_name| clashes with a service other than |self|.
bool DisplayNameTaken(const std::vector<Record>& records,
                      std::u16string_view display_name,
                      std::u16string_view self) {
  const std::u16string upper = ToUpperCase(display_name);
  const std::u16string self_upper = ToUpperCase(self);
  for (const Record& record : records) {
    // The service's own entry is skipped, so its own name and display name never clash with
    // itself.
    if (ToUpperCase(record.name) == self_upper) continue;
    // A display name clashes with another service's key name as well as with its display name.
    if (ToUpperCase(record.name) == upper ||
        ToUpperCase(record.display_name) == upper) {
      return true;
    }
  }
  return false;
}

LONG WriteRecord(const Record& record) {
  Key key;
  // Creates the key if needed and writes values one by one. A failure part-way leaves earlier
  // values written, and each caller undoes them.
  LONG result = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE,
      (std::u16string(kServicesKey) + u"\\" + record.name).c_str(), 0, nullptr,
      0, KEY_ALL_ACCESS, nullptr, key.receive(), nullptr);
  if (result != 0) return result;
  const struct {
    const char16_t* name;
    DWORD value;
  } numbers[] = {{u"Type", record.type},
                 {u"Start", record.start},
                 {u"ErrorControl", record.error_control}};
  for (const auto& number : numbers) {
    if ((result = WriteDword(key.get(), number.name, number.value)) != 0) {
      return result;
    }
  }
  if ((result = WriteString(key.get(), u"ImagePath", REG_EXPAND_SZ,
                            record.image_path)) != 0 ||
      (result = WriteString(key.get(), u"DisplayName", REG_SZ,
                            record.display_name)) != 0) {
    return result;
  }
  // An empty optional value is deleted instead of being stored empty; ReadString returns an empty
  // string for a missing value.
  if (record.dependencies.empty()) {
    RegDeleteValueW(key.get(), u"DependOnService");
  } else if ((result = WriteString(key.get(), u"DependOnService", REG_MULTI_SZ,
                                   record.dependencies)) != 0) {
    return result;
  }
  if (record.description.empty()) {
    RegDeleteValueW(key.get(), u"Description");
  } else if ((result = WriteString(key.get(), u"Description", REG_SZ,
                                   record.description)) != 0) {
    return result;
  }
  if (record.marked) return WriteDword(key.get(), u"DeleteFlag", 1);
  return 0;
}

LONG RemoveRecord(const std::u16string& name) {
  Key services;
  LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0,
                              KEY_ALL_ACCESS, services.receive());
  if (result != 0) return result;
  // Deletes the service's whole subtree under the Services key.
  return RegDeleteTreeW(services.get(), name.c_str());
}

// Copies the names list (each with its NUL, up to the closing NUL).
std::u16string CopyMultiString(const char16_t* list) {
  std::u16string out;
  if (!list) return out;
  // Stops at the empty string that closes the list. Each copied name keeps its NUL and the closing
  // NUL is dropped, so "a\0bc\0\0" yields "a\0bc\0".
  while (*list) {
    const size_t length = std::char_traits<char16_t>::length(list);
    out.append(list, length + 1);
    list += length + 1;
  }
  return out;
}

SC_HANDLE__* Resolve(SC_HANDLE handle, bool manager) {
  // A null handle or one of the wrong kind resolves to null, which callers report as
  // ERROR_INVALID_HANDLE.
  if (!handle || handle->is_manager != manager) return nullptr;
  return handle;
}

SC_HANDLE NewServiceHandle(const std::u16string& name, DWORD access) {
  State& state = GetState();
  // Counts open handles per upper-cased name so CloseServiceHandle can tell when the last one
  // goes.
  ++state.open_handles[ToUpperCase(name)];
  auto* handle = new SC_HANDLE__;
  handle->access = access;
  handle->name = name;
  return handle;
}

bool IsAdministrator() { return IsUserAnAdmin() != FALSE; }

// What a call on a service handle checks first, in this order: that the
// handle names a service, the call's injected fault, the access right the
// call needs. Returns the error to fail with, or 0.
DWORD CheckServiceCall(SC_HANDLE__* handle, const char* call, DWORD access) {
  if (!handle) return ERROR_INVALID_HANDLE;
  // A non-zero result from fault::Check fails the call before the rights check.
  if (DWORD error = fault::Check(call, handle->name)) return error;
  // Any one of the requested bits among the handle's rights is enough.
  if ((handle->access & access) == 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Changes the live record that |handle| names under the service lock:
// |change| edits a copy (and may refuse with an error); a failed write puts
// the old record back.
template <typename Change>
BOOL UpdateLiveRecord(SC_HANDLE__* handle, Change change) {
  fault::ScopedSuppress suppress;
  std::lock_guard<std::mutex> guard(GetState().lock);
  // The record is re-read under the lock, so a service removed or marked since the handle was
  // opened is caught here.
  const std::vector<Record> records = ReadAll();
  const Record* found = Find(records, handle->name);
  if (!found) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (found->marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  Record record = *found;
  // |change| sees all records for the name-clash check and edits a copy, so an error leaves the
  // registry untouched.
  if (DWORD error = change(records, record)) return Fail(error);
  if (LONG result = WriteRecord(record); result != 0) {
    // Rewrites the record as it was read, undoing values the failed write had already changed.
    WriteRecord(*found);
    return Fail(static_cast<DWORD>(result));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  // fault::Check runs before the argument checks and is keyed by the database name.
  if (DWORD error = fault::Check("OpenSCManagerW", u"ServicesActive")) {
    return FailHandle(error);
  }
  // Only the local machine and the ServicesActive database are served; a null or empty machine
  // name means local.
  if ((machine && *machine) ||
      (database && std::u16string_view(database) != u"ServicesActive")) {
    return FailHandle(ERROR_INVALID_NAME);
  }
  // Connect, enumerate, query-lock-status and read-control are open to anyone. Any other right
  // needs an administrator.
  if ((access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                  0x0010 /* query lock status */ | 0x00020000)) != 0 &&
      !IsAdministrator()) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  auto* handle = new SC_HANDLE__;
  handle->is_manager = true;
  handle->access = access;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (!Resolve(manager, true)) return FailHandle(ERROR_INVALID_HANDLE);
  if (!name || !ValidName(name)) return FailHandle(ERROR_INVALID_NAME);
  if (DWORD error = fault::Check("OpenServiceW", name)) {
    return FailHandle(error);
  }
  fault::ScopedSuppress suppress;
  std::lock_guard<std::mutex> guard(GetState().lock);
  const std::vector<Record> records = ReadAll();
  const Record* record = Find(records, name);
  // A service marked for deletion can still be opened; only a missing record fails here.
  if (!record) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  // Rights are checked after the lookup, so a missing service reports ERROR_SERVICE_DOES_NOT_EXIST
  // first.
  if ((access & kServiceWriteAccess) != 0 && !IsAdministrator()) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  SetLastError(ERROR_SUCCESS);
  return NewServiceHandle(record->name, access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name,
                         DWORD access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path,
                         LPCWSTR /*load_order_group*/, DWORD* tag_id,
                         LPCWSTR dependencies, LPCWSTR /*account*/,
                         LPCWSTR /*password*/) {
  SC_HANDLE__* scm = Resolve(manager, true);
  if (!scm) return FailHandle(ERROR_INVALID_HANDLE);
  if (!name || !ValidName(name)) return FailHandle(ERROR_INVALID_NAME);
  if (DWORD error = fault::Check("CreateServiceW", name)) {
    return FailHandle(error);
  }
  // The manager handle must have been opened with SC_MANAGER_CREATE_SERVICE.
  if ((scm->access & SC_MANAGER_CREATE_SERVICE) == 0) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  // Example: start type 5 exceeds SERVICE_DISABLED and error control 4 exceeds 3, so both fail. A
  // non-null |tag_id| is refused, and the load order group, account and password are ignored.
  if (!binary_path || !*binary_path || start_type > SERVICE_DISABLED ||
      service_type == 0 || service_type == SERVICE_NO_CHANGE ||
      error_control > 3 || tag_id) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  fault::ScopedSuppress suppress;
  std::lock_guard<std::mutex> guard(GetState().lock);
  const std::vector<Record> records = ReadAll();
  // A name still marked for deletion cannot be reused until its last handle closes and the key is
  // removed.
  if (const Record* existing = Find(records, name)) {
    return FailHandle(existing->marked ? ERROR_SERVICE_MARKED_FOR_DELETE
                                       : ERROR_SERVICE_EXISTS);
  }
  Record record;
  record.name = name;
  // A null or empty display name falls back to the service name.
  record.display_name = display_name && *display_name ? display_name : name;
  if (DisplayNameTaken(records, record.display_name, name)) {
    return FailHandle(ERROR_DUPLICATE_SERVICE_NAME);
  }
  record.type = service_type;
  record.start = start_type;
  record.error_control = error_control;
  record.image_path = binary_path;
  record.dependencies = CopyMultiString(dependencies);
  if (LONG result = WriteRecord(record); result != 0) {
    // The partly written key is removed, so no half-made service remains.
    RemoveRecord(record.name);
    return FailHandle(static_cast<DWORD>(result));
  }
  SetLastError(ERROR_SUCCESS);
  return NewServiceHandle(record.name, access);
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type,
                          DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path, LPCWSTR /*load_order_group*/,
                          DWORD* tag_id, LPCWSTR dependencies,
                          LPCWSTR /*account*/, LPCWSTR /*password*/,
                          LPCWSTR display_name) {
  SC_HANDLE__* handle = Resolve(service, false);
  if (DWORD error = CheckServiceCall(handle, "ChangeServiceConfigW",
                                     SERVICE_CHANGE_CONFIG)) {
    return Fail(error);
  }
  // SERVICE_NO_CHANGE is allowed for the start type and error control. A type of 0 or an empty,
  // non-null path is refused.
  if (tag_id ||
      (start_type != SERVICE_NO_CHANGE && start_type > SERVICE_DISABLED) ||
      service_type == 0 ||
      (error_control != SERVICE_NO_CHANGE && error_control > 3) ||
      (binary_path && !*binary_path)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return UpdateLiveRecord(
      handle, [&](const std::vector<Record>& records, Record& record) -> DWORD {
        // Each SERVICE_NO_CHANGE or null argument leaves its field as it was.
        if (service_type != SERVICE_NO_CHANGE) record.type = service_type;
        if (start_type != SERVICE_NO_CHANGE) record.start = start_type;
        if (error_control != SERVICE_NO_CHANGE) {
          record.error_control = error_control;
        }
        if (binary_path) record.image_path = binary_path;
        // A non-null but empty list clears the dependencies, and WriteRecord then deletes the
        // value.
        if (dependencies) record.dependencies = CopyMultiString(dependencies);
        if (display_name) {
          // An empty display name resets it to the service name, which is then checked for clashes
          // like any other.
          record.display_name = *display_name ? display_name : record.name;
          if (DisplayNameTaken(records, record.display_name, record.name)) {
            return ERROR_DUPLICATE_SERVICE_NAME;
          }
        }
        return ERROR_SUCCESS;
      });
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info) {
  SC_HANDLE__* handle = Resolve(service, false);
  if (DWORD error = CheckServiceCall(handle, "ChangeServiceConfig2W",
                                     SERVICE_CHANGE_CONFIG)) {
    return Fail(error);
  }
  if (info_level != SERVICE_CONFIG_DESCRIPTION) {
    return Fail(ERROR_INVALID_LEVEL);
  }
  // A null |info| changes nothing and succeeds.
  if (!info) return TRUE;
  const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
  return UpdateLiveRecord(
      handle, [&](const std::vector<Record>&, Record& record) -> DWORD {
        // A null or empty description clears it, and WriteRecord then deletes the Description
        // value.
        record.description =
            description->lpDescription ? description->lpDescription : u"";
        return ERROR_SUCCESS;
      });
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config,
                         DWORD buffer_size, DWORD* bytes_needed) {
  SC_HANDLE__* handle = Resolve(service, false);
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  if (!bytes_needed) return Fail(ERROR_INVALID_ADDRESS);
  if (DWORD error = fault::Check("QueryServiceConfigW", handle->name)) {
    return Fail(error);
  }
  if ((handle->access & SERVICE_QUERY_CONFIG) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  Record record;
  {
    fault::ScopedSuppress suppress;
    std::lock_guard<std::mutex> guard(GetState().lock);
    const std::vector<Record> records = ReadAll();
    const Record* found = Find(records, handle->name);
    // Unlike the update calls, this query still succeeds for a service marked for deletion.
    if (!found) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    record = *found;
  }
  // Strings follow the structure: path, empty group, dependencies (with a
  // closing NUL), "LocalSystem", display name.
  const std::u16string account = u"LocalSystem";
  // Counts units in this order: path plus NUL, the empty group's NUL, dependencies plus two NULs,
  // the 11 units of "LocalSystem" plus NUL, and the display name plus NUL. Example: an 8-unit
  // path, no dependencies and a 3-unit display name give 8+1+1+0+2+11+1+3+1 = 28 units, which is
  // 56 bytes after the structure.
  const size_t units = record.image_path.size() + 1 + 1 +
                       record.dependencies.size() + 2 + account.size() + 1 +
                       record.display_name.size() + 1;
  const size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + units * 2;
  // A null |config| makes this a sizing call: it reports |needed| and fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (!config || buffer_size < needed) {
    *bytes_needed = static_cast<DWORD>(needed);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Strings are packed right after the structure in the caller's buffer, and the structure's
  // pointers point into that buffer.
  char16_t* next = reinterpret_cast<char16_t*>(config + 1);
  auto put = [&next](const std::u16string& text, bool multi) {
    char16_t* start = next;
    std::memcpy(next, text.data(), text.size() * sizeof(char16_t));
    next += text.size();
    *next++ = 0;
    // A list closes with a second NUL; an empty one is a single NUL.
    if (multi && !text.empty()) *next++ = 0;
    return start;
  };
  config->dwServiceType = record.type;
  config->dwStartType = record.start;
  config->dwErrorControl = record.error_control;
  config->lpBinaryPathName = put(record.image_path, false);
  // No load order group or tag is kept, so these always come back empty and 0.
  config->lpLoadOrderGroup = put(std::u16string(), false);
  config->dwTagId = 0;
  config->lpDependencies = put(record.dependencies, true);
  config->lpServiceStartName = put(account, false);
  config->lpDisplayName = put(record.display_name, false);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  SC_HANDLE__* handle = Resolve(service, false);
  // Needs the DELETE right. The update only marks the record; the key stays until the last handle
  // closes.
  if (DWORD error = CheckServiceCall(handle, "DeleteService", DELETE)) {
    return Fail(error);
  }
  return UpdateLiveRecord(
      handle, [](const std::vector<Record>&, Record& record) -> DWORD {
        record.marked = true;
        return ERROR_SUCCESS;
      });
}

BOOL CloseServiceHandle(SC_HANDLE service) {
  if (!service) return Fail(ERROR_INVALID_HANDLE);
  // From here on the handle is freed on every path, whatever the registry calls below return.
  std::unique_ptr<SC_HANDLE__> handle(service);
  // Manager handles are not counted, so closing one needs no registry work.
  if (handle->is_manager) return TRUE;
  fault::ScopedSuppress suppress;
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  const std::u16string upper = ToUpperCase(handle->name);
  auto it = state.open_handles.find(upper);
  // Other handles to the same name remain, so a marked service must stay for now.
  if (it != state.open_handles.end() && --it->second > 0) return TRUE;
  if (it != state.open_handles.end()) state.open_handles.erase(it);
  const std::vector<Record> records = ReadAll();
  const Record* found = Find(records, handle->name);
  // The last handle to a marked service removes its registry key; an unmarked service stays.
  if (found && found->marked) RemoveRecord(found->name);
  return TRUE;
}

}  // namespace win32
