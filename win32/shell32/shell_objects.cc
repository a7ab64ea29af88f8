/*
 * Implements the shell objects on top of files and the registry. A ShellLink holds its fields in
 * LinkFields, which FormatLink and ParseLink turn into and out of the text shortcut format;
 * property-store writes wait in a second LinkFields until Commit. PinnedList keeps each pin as a
 * registry value under HKEY_CURRENT_USER and copies the pinned link into the pins folder. The
 * association registration reads a protocol's UserChoice ProgId, and the activation manager only
 * records calls. CreateShellObject picks the class by CLSID after a fault check.
 */
#include "win32/shell32/shell_objects.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/combase/com_object.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/text.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/known_folders.h"

namespace win32 {
namespace {

// Each value under this key names a link in the pins folder; its REG_SZ data is the path that was
// pinned.
constexpr char16_t kPinsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\TaskbarPins";
// Ends in a backslash, so the protocol name is appended directly.
constexpr char16_t kUrlAssociationsKey[] =
    u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";
constexpr char kLinkHeader[] = "[shell link]";

// 38 characters plus the terminator fill the 39-char buffer; hex digits come out uppercase, and
// this text is also the match for a "CoCreateInstance" fault.
std::string GuidText(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<GUID> ParseGuid(const std::string& text) {
  unsigned d1, d2, d3, b[8];
  // The length must be exactly 38 and all 11 fields must convert; anything else gives no GUID.
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1,
                  &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                  &b[7]) != 11) {
    return std::nullopt;
  }
  // Data2, Data3 and each byte are narrowed from unsigned; the field widths in the format keep
  // them in range.
  GUID guid{d1, static_cast<WORD>(d2), static_cast<WORD>(d3), {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<BYTE>(b[i]);
  return guid;
}

// Converts to UTF-8 first, then escapes so every value stays on one line: a value holding a
// backslash followed by n becomes a doubled backslash plus n, which Unescape turns back into the
// same two characters.
std::string Escape(const std::u16string& value) {
  std::string out;
  for (char c : Utf16ToUtf8(value)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Works on UTF-8 bytes because every escape is ASCII. A backslash before 'n' or 'r' gives LF or
// CR, before anything else gives that character, and a lone trailing backslash is kept.
std::u16string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += value[i];
    }
  }
  return Utf8ToUtf16(out);
}

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  // A last error of zero would make HRESULT_FROM_WIN32 return S_OK, so ERROR_GEN_FAILURE keeps the
  // result a failure.
  return HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
}

// Truncates to chars - 1 and always terminates: "abcdef" with chars 4 gives "abc" and still S_OK.
HRESULT CopyOut(const std::u16string& value, LPWSTR buffer, int chars) {
  if (!buffer || chars <= 0) return E_INVALIDARG;
  const size_t count = std::min(value.size(), static_cast<size_t>(chars) - 1);
  value.copy(buffer, count);
  buffer[count] = u'\0';
  return S_OK;
}

// Returns task memory the caller frees with CoTaskMemFree, or null when the allocation fails.
LPWSTR TaskMemoryCopy(const std::u16string& value) {
  auto* copy = static_cast<LPWSTR>(
      CoTaskMemAlloc((value.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  value.copy(copy, value.size());
  copy[value.size()] = u'\0';
  return copy;
}

// The fields of a link, each present only when set.
struct LinkFields {
  std::optional<std::u16string> target;
  std::optional<std::u16string> working_dir;
  std::optional<std::u16string> arguments;
  std::optional<std::u16string> description;
  std::optional<std::u16string> icon;
  // Not optional: it is written to the file only when an icon path is set.
  int icon_index = 0;
  std::optional<std::u16string> app_id;
  std::optional<GUID> toast_activator_clsid;
};

// Reads 4096-byte chunks until ReadFile reports zero bytes; a failed read makes the result false,
// and the handle is closed on both paths.
bool ReadWholeFile(LPCWSTR path, std::string* contents) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  contents->clear();
  char buffer[4096];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) &&
         read > 0) {
    contents->append(buffer, read);
  }
  CloseHandle(file);
  return ok;
}

bool WriteWholeFile(LPCWSTR path, const std::string& contents) {
  // CREATE_ALWAYS replaces any existing file, and a short write counts as failure.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
                &written, nullptr) &&
      written == contents.size();
  CloseHandle(file);
  return ok;
}

bool ParseLink(const std::string& contents, LinkFields* fields) {
  size_t pos = contents.find('\n');
  // The header must be the whole first line, with no trailing CR; a file holding only the header
  // and no newline is accepted with no fields.
  if (contents.substr(0, pos) != kLinkHeader) return false;
  // Stops when no newline is left or the last newline ends the text.
  while (pos != std::string::npos && pos + 1 < contents.size()) {
    const size_t start = pos + 1;
    pos = contents.find('\n', start);
    const std::string line = contents.substr(
        start, pos == std::string::npos ? std::string::npos : pos - start);
    const size_t equals = line.find('=');
    // Lines without '=' are skipped, as are unknown names below; a repeated name overwrites the
    // earlier value.
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const std::string raw = line.substr(equals + 1);
    const std::u16string value = Unescape(raw);
    if (name == "target") {
      fields->target = value;
    } else if (name == "working_dir") {
      fields->working_dir = value;
    } else if (name == "arguments") {
      fields->arguments = value;
    } else if (name == "description") {
      fields->description = value;
    } else if (name == "icon") {
      fields->icon = value;
    } else if (name == "icon_index") {
      // Read from the raw text; a non-number gives 0.
      fields->icon_index = std::atoi(raw.c_str());
    } else if (name == "app_id") {
      fields->app_id = value;
    } else if (name == "toast_activator_clsid") {
      // An unreadable GUID leaves the field unset, even if an earlier line set it.
      fields->toast_activator_clsid = ParseGuid(raw);
    }
  }
  return true;
}

// Fields come out in a fixed order and unset ones are omitted, so loading the text gives them back
// unset.
std::string FormatLink(const LinkFields& fields) {
  std::string out = std::string(kLinkHeader) + "\n";
  auto line = [&out](const char* name,
                     const std::optional<std::u16string>& value) {
    if (value) out += std::string(name) + "=" + Escape(*value) + "\n";
  };
  line("target", fields.target);
  line("working_dir", fields.working_dir);
  line("arguments", fields.arguments);
  line("description", fields.description);
  line("icon", fields.icon);
  // The index is written only with an icon path, so an index without a path is not saved.
  if (fields.icon) {
    out += "icon_index=" + std::to_string(fields.icon_index) + "\n";
  }
  line("app_id", fields.app_id);
  if (fields.toast_activator_clsid) {
    out += "toast_activator_clsid=" + GuidText(*fields.toast_activator_clsid) +
           "\n";
  }
  return out;
}

bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
}

// One object serves all three interfaces. fields_ holds the link as saved and loaded; pending_
// holds property-store writes until Commit copies them across.
class ShellLink final : public IShellLinkW,
                        public IPersistFile,
                        public IPropertyStore {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // IUnknown answers with the IShellLinkW pointer, so every query for IUnknown gives the same
    // pointer.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellLinkW)) {
      *object = static_cast<IShellLinkW*>(this);
    } else if (IsEqualGUID(iid, IID_IPersistFile)) {
      *object = static_cast<IPersistFile*>(this);
    } else if (IsEqualGUID(iid, IID_IPropertyStore)) {
      *object = static_cast<IPropertyStore*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // Deleting on the last release is the only way out, since the destructor is private.
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetPath(LPWSTR file, int chars, void*, DWORD) override {
    const HRESULT hr = CopyOut(fields_.target.value_or(u""), file, chars);
    // S_FALSE only when the copy worked and no target was ever set; a target set to "" gives S_OK.
    return SUCCEEDED(hr) && !fields_.target ? S_FALSE : hr;
  }
  HRESULT SetPath(LPCWSTR file) override { return Set(&fields_.target, file); }
  HRESULT GetWorkingDirectory(LPWSTR dir, int chars) override {
    return CopyOut(fields_.working_dir.value_or(u""), dir, chars);
  }
  HRESULT SetWorkingDirectory(LPCWSTR dir) override {
    return Set(&fields_.working_dir, dir);
  }
  HRESULT GetArguments(LPWSTR args, int chars) override {
    return CopyOut(fields_.arguments.value_or(u""), args, chars);
  }
  HRESULT SetArguments(LPCWSTR args) override {
    return Set(&fields_.arguments, args);
  }
  HRESULT GetDescription(LPWSTR text, int chars) override {
    return CopyOut(fields_.description.value_or(u""), text, chars);
  }
  HRESULT SetDescription(LPCWSTR text) override {
    return Set(&fields_.description, text);
  }
  HRESULT GetIconLocation(LPWSTR path, int chars, int* index) override {
    if (!index) return E_POINTER;
    *index = fields_.icon_index;
    return CopyOut(fields_.icon.value_or(u""), path, chars);
  }
  HRESULT SetIconLocation(LPCWSTR path, int index) override {
    fields_.icon_index = index;
    return Set(&fields_.icon, path);
  }

  HRESULT Load(LPCWSTR file, DWORD) override {
    std::string contents;
    if (!file || !ReadWholeFile(file, &contents)) return LastErrorResult();
    LinkFields fields;
    // Parses into a fresh LinkFields so a bad file leaves the current fields untouched; pending_
    // is not touched either way.
    if (!ParseLink(contents, &fields)) return E_FAIL;
    fields_ = std::move(fields);
    return S_OK;
  }
  HRESULT Save(LPCWSTR file, BOOL) override {
    if (!file) return E_INVALIDARG;
    // Writes fields_ only: property values not yet committed are not saved, and the remember flag
    // is ignored.
    return WriteWholeFile(file, FormatLink(fields_)) ? S_OK : LastErrorResult();
  }

  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // Zeroing first makes vt 0 (VT_EMPTY) for unset properties and unknown keys, which still
    // return S_OK; only committed values are read.
    std::memset(value, 0, sizeof(*value));
    if (SameKey(key, PKEY_AppUserModel_ID) && fields_.app_id) {
      value->pwszVal = TaskMemoryCopy(*fields_.app_id);
      // On failure vt is still 0, so PropVariantClear frees nothing.
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
    } else if (SameKey(key, PKEY_AppUserModel_ToastActivatorCLSID) &&
               fields_.toast_activator_clsid) {
      value->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
      if (!value->puuid) return E_OUTOFMEMORY;
      *value->puuid = *fields_.toast_activator_clsid;
      value->vt = VT_CLSID;
    }
    return S_OK;
  }
  // The value is copied into pending_; a wrong type, a null pointer or another key gives
  // E_INVALIDARG.
  HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) override {
    if (SameKey(key, PKEY_AppUserModel_ID) && value.vt == VT_LPWSTR &&
        value.pwszVal) {
      pending_.app_id = std::u16string(value.pwszVal);
      return S_OK;
    }
    if (SameKey(key, PKEY_AppUserModel_ToastActivatorCLSID) &&
        value.vt == VT_CLSID && value.puuid) {
      pending_.toast_activator_clsid = *value.puuid;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT Commit() override {
    // Only fields set since the last Commit are copied, so a Commit cannot unset a property;
    // pending_ is then reset.
    if (pending_.app_id) fields_.app_id = pending_.app_id;
    if (pending_.toast_activator_clsid) {
      fields_.toast_activator_clsid = pending_.toast_activator_clsid;
    }
    pending_ = LinkFields();
    return S_OK;
  }

 private:
  ~ShellLink() = default;

  static HRESULT Set(std::optional<std::u16string>* field, LPCWSTR value) {
    // Null is rejected; an empty string is stored as a set, empty value.
    if (!value) return E_INVALIDARG;
    *field = std::u16string(value);
    return S_OK;
  }

  // Starts at 1 for the creator's reference; atomic so references may be added and released from
  // several threads.
  std::atomic<ULONG> refs_{1};
  LinkFields fields_;
  LinkFields pending_;
};

}  // namespace

struct ITEMIDLIST {
  std::u16string path;
};

ITEMIDLIST* ILCreateFromPathW(LPCWSTR path) {
  // Any existing file or directory is accepted.
  if (!path || !*path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The caller frees the list with ILFree.
  return new ITEMIDLIST{path};
}

void ILFree(ITEMIDLIST* list) { delete list; }

namespace {

char16_t AsciiLower(char16_t c) {
  // Only A-Z are folded, so non-ASCII letters that differ in case compare unequal.
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// Paths name files without regard to case.
bool SamePath(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// The current user's folder of pinned links, made when missing; empty when
// the roaming folder is not known.
std::u16string PinsFolder() {
  char16_t roaming[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE,
                              nullptr, SHGFP_TYPE_CURRENT, roaming))) {
    return std::u16string();
  }
  std::u16string folder = roaming;
  // Each level is made in turn and CreateDirectoryW's result is ignored, so an existing folder is
  // fine, and the path is returned even if a level could not be made.
  for (const char16_t* part : {u"Microsoft", u"Internet Explorer",
                               u"Quick Launch", u"User Pinned", u"TaskBar"}) {
    folder += u"\\";
    folder += part;
    CreateDirectoryW(folder.c_str(), nullptr);
  }
  return folder;
}

// One pin: the link in the pins folder and the item that was pinned.
struct Pin {
  std::u16string link;
  std::u16string item;
};

std::vector<Pin> ReadPins(HKEY key) {
  std::vector<Pin> pins;
  // Enumerates value by value until RegEnumValueW fails with anything other than ERROR_MORE_DATA,
  // which ends the list at ERROR_NO_MORE_ITEMS.
  for (DWORD index = 0;; ++index) {
    char16_t name[1024];
    DWORD name_size = 1024;
    char16_t data[1024] = {};
    // One character is held back and the buffer zeroed on every pass, so the data always ends in a
    // terminator.
    DWORD data_size = sizeof(data) - sizeof(char16_t);
    DWORD type = 0;
    const LONG result =
        RegEnumValueW(key, index, name, &name_size, nullptr, &type,
                      reinterpret_cast<BYTE*>(data), &data_size);
    // A value whose name or data exceeds 1024 characters is skipped, not reported.
    if (result == ERROR_MORE_DATA) continue;
    if (result != ERROR_SUCCESS) break;
    // Values that are not REG_SZ are skipped.
    if (type != REG_SZ) continue;
    pins.push_back({std::u16string(name, name_size), std::u16string(data)});
  }
  return pins;
}

std::vector<Pin> CurrentPins() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPinsKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    // No key yet means no pins.
    return {};
  }
  std::vector<Pin> pins = ReadPins(key);
  RegCloseKey(key);
  return pins;
}

// The file name of |path|, after its last separator.
std::u16string BaseName(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Where a pin of |item| puts its link: the item itself when it lies in the
// pins folder, the link of an earlier pin of it, else the first free name
// of the item's own ("name.lnk", "name (2).lnk", ...).
std::u16string LinkForPin(const std::u16string& folder,
                          const std::u16string& item,
                          const std::vector<Pin>& pins) {
  const std::u16string name = BaseName(item);
  // An item already in the pins folder is pinned in place, so its link is the item itself.
  if (SamePath(folder + u"\\" + name, item)) return item;
  for (const Pin& pin : pins) {
    // Pinning an item again reuses its link, so the copy and the value are replaced rather than
    // doubled.
    if (SamePath(pin.item, item)) return pin.link;
  }
  const size_t dot = name.find_last_of(u'.');
  const std::u16string stem =
      dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string extension =
      dot == std::u16string::npos ? std::u16string() : name.substr(dot);
  // For "C:\x\App.lnk" with "App.lnk" and "App (2).lnk" already taken, n = 1 and n = 2 are taken
  // and n = 3 returns "App (3).lnk"; a name with no dot gets no extension.
  for (int n = 1;; ++n) {
    const std::u16string candidate =
        folder + u"\\" + stem +
        (n == 1 ? std::u16string()
                : u" (" + Utf8ToUtf16(std::to_string(n)) + u")") +
        extension;
    if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return candidate;
    }
  }
}

class PinnedList final
    : public ComObject<PinnedList, IPinnedList, IID_IPinnedList> {
 public:
  HRESULT Modify(const ITEMIDLIST* remove, const ITEMIDLIST* add,
                 int) override {
    if (!remove && !add) return E_INVALIDARG;
    // With both lists given, the remove path is the fault match.
    const std::u16string& path = remove ? remove->path : add->path;
    if (const DWORD error = fault::Check("PinnedListModify", path)) {
      return HRESULT_FROM_WIN32(error);
    }
    HKEY key = nullptr;
    // Creates the key when missing; the caller argument is ignored.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kPinsKey, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    HRESULT result = S_OK;
    if (remove) result = Unpin(key, remove->path);
    // The unpin runs first, and a failed unpin skips the pin.
    if (SUCCEEDED(result) && add) result = PinItem(key, add->path);
    RegCloseKey(key);
    return result;
  }

 private:
  // Unpinning by the link in the pins folder or by the item that was pinned
  // takes the link away with the pin.
  static HRESULT Unpin(HKEY key, const std::u16string& path) {
    for (const Pin& pin : ReadPins(key)) {
      // The first pin matching the path either as its link or as its item is removed.
      if (!SamePath(pin.link, path) && !SamePath(pin.item, path)) continue;
      // The link goes first; a link already gone is not an error, but any other delete failure
      // keeps the registry value.
      if (!DeleteFileW(pin.link.c_str()) &&
          GetLastError() != ERROR_FILE_NOT_FOUND) {
        return HRESULT_FROM_WIN32(GetLastError());
      }
      return RegDeleteValueW(key, pin.link.c_str()) == ERROR_SUCCESS ? S_OK
                                                                     : E_FAIL;
    }
    // No matching pin.
    return E_FAIL;
  }

  // A pin puts a copy of the item's link in the user's pins folder.
  static HRESULT PinItem(HKEY key, const std::u16string& item) {
    const std::u16string folder = PinsFolder();
    if (folder.empty()) return E_FAIL;
    const std::u16string link = LinkForPin(folder, item, ReadPins(key));
    // No copy when the item is its own link; otherwise an existing file at the link is
    // overwritten, which re-pinning needs.
    if (!SamePath(link, item) &&
        !CopyFileW(item.c_str(), link.c_str(), /*fail_if_exists=*/FALSE)) {
      return HRESULT_FROM_WIN32(GetLastError());
    }
    // The data length counts the terminator.
    return RegSetValueExW(key, link.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(item.c_str()),
                          static_cast<DWORD>((item.size() + 1) *
                                             sizeof(char16_t))) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
  }
};

class AssociationRegistration final
    : public ComObject<AssociationRegistration,
                       IApplicationAssociationRegistration,
                       IID_IApplicationAssociationRegistration> {
 public:
  HRESULT QueryCurrentDefault(LPCWSTR query, int type, int,
                              LPWSTR* association) override {
    if (!query || !association) return E_INVALIDARG;
    *association = nullptr;
    if (type != AT_URLPROTOCOL) return E_NOTIMPL;
    const std::u16string key_path =
        kUrlAssociationsKey + std::u16string(query) + u"\\UserChoice";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
      return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    }
    char16_t prog_id[256] = {};
    // One character is held back so the ProgId stays terminated; a longer value fails with
    // ERROR_MORE_DATA and counts as no association.
    DWORD size = sizeof(prog_id) - sizeof(char16_t);
    DWORD value_type = 0;
    const LONG result =
        RegQueryValueExW(key, u"ProgId", nullptr, &value_type,
                         reinterpret_cast<BYTE*>(prog_id), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || value_type != REG_SZ) {
      return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    }
    *association = TaskMemoryCopy(prog_id);
    return *association ? S_OK : E_OUTOFMEMORY;
  }
};

std::mutex& ActivationLock() {
  static std::mutex lock;
  return lock;
}

std::vector<ActivationRecord>& Activations() {
  static auto* journal = new std::vector<ActivationRecord>();
  return *journal;
}

class ActivationManager final
    : public ComObject<ActivationManager, IApplicationActivationManager,
                       IID_IApplicationActivationManager> {
 public:
  HRESULT ActivateApplication(LPCWSTR app_user_model_id, LPCWSTR arguments, int,
                              DWORD* process_id) override {
    if (!app_user_model_id) return E_INVALIDARG;
    const std::u16string args = arguments ? arguments : u"";
    // The fault match is the arguments, with null taken as empty.
    if (const DWORD error = fault::Check("ActivateApplication", args)) {
      return HRESULT_FROM_WIN32(error);
    }
    // Nothing is started, so the process id is 0; the options argument is ignored.
    if (process_id) *process_id = 0;
    std::lock_guard<std::mutex> hold(ActivationLock());
    Activations().push_back({app_user_model_id, args});
    return S_OK;
  }
};

}  // namespace

HRESULT PropVariantClear(PROPVARIANT* variant) {
  if (!variant) return E_POINTER;
  // Frees by vt; other types own nothing here.
  if (variant->vt == VT_LPWSTR) CoTaskMemFree(variant->pwszVal);
  if (variant->vt == VT_CLSID) CoTaskMemFree(variant->puuid);
  if (variant->vt == VT_BSTR) SysFreeString(variant->bstrVal);
  // Zeroing sets vt to 0, so clearing twice frees nothing the second time.
  std::memset(variant, 0, sizeof(*variant));
  return S_OK;
}

std::vector<std::u16string> TaskbarPinnedPaths() {
  std::vector<std::u16string> paths;
  // Reads the registry on every call, in enumeration order.
  for (Pin& pin : CurrentPins()) paths.push_back(std::move(pin.item));
  return paths;
}

std::vector<std::u16string> TaskbarPinnedLinks() {
  std::vector<std::u16string> links;
  for (Pin& pin : CurrentPins()) links.push_back(std::move(pin.link));
  return links;
}

HRESULT SHCreateAssociationRegistration(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (const DWORD error =
          fault::Check("SHCreateAssociationRegistration", u"")) {
    return HRESULT_FROM_WIN32(error);
  }
  return HandOutNewObject(new AssociationRegistration(), iid, object);
}

std::vector<ActivationRecord> ActivationJournal() {
  std::lock_guard<std::mutex> hold(ActivationLock());
  return Activations();
}

void ClearActivationJournal() {
  std::lock_guard<std::mutex> hold(ActivationLock());
  Activations().clear();
}

HRESULT CreateShellObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (const DWORD error =
          fault::Check("CoCreateInstance", Utf8ToUtf16(GuidText(clsid)))) {
    return HRESULT_FROM_WIN32(error);
  }
  if (IsEqualGUID(clsid, CLSID_ShellLink)) {
    return HandOutNewObject(new ShellLink(), iid, object);
  }
  if (IsEqualGUID(clsid, CLSID_TaskbarPinnedList)) {
    return HandOutNewObject(new PinnedList(), iid, object);
  }
  if (IsEqualGUID(clsid, CLSID_ApplicationActivationManager)) {
    return HandOutNewObject(new ActivationManager(), iid, object);
  }
  // Any other CLSID is not a shell class.
  return REGDB_E_CLASSNOTREG;
}

}  // namespace win32
