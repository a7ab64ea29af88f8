/*
 * Wraps the Win32 registry calls. RegistryKey owns one open HKEY plus the WOW64 view bits it was
 * opened with, and turns each operation into a single call whose error code it returns. The two
 * iterators open their own key and walk values or sub-keys from the highest index down to zero.
 * Deletion goes through shared helpers that open keys with REG_OPTION_OPEN_LINK, so a link key is
 * removed with NtDeleteKey rather than through to its target. A recursive delete empties sub-keys
 * depth first before deleting the key itself. Predefined root handles are never closed.
 */
#include "base/win/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/check.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/kernel32/module.h"
#include "win32/advapi32/registry.h"

namespace base::win {

namespace {

using win32::DWORD;
using win32::HKEY;
using win32::LONG;

// The Win32 error constants are DWORDs while the registry calls return LONG, so comparisons go
// through kSuccess and Error().
constexpr LONG kSuccess = win32::ERROR_SUCCESS;

// Only these bits of an access mask are kept in view_, so later deletions and sub-key opens stay
// in the same 32-bit or 64-bit tree.
constexpr REGSAM kViewBits = win32::KEY_WOW64_32KEY | win32::KEY_WOW64_64KEY;

// Longest value name the registry allows, with its terminator.
constexpr DWORD kMaxValueNameLength = 16384;

// Characters read by the string form of ReadValue.
constexpr size_t kMaxStringLength = 1024;

LONG Error(DWORD error) { return static_cast<LONG>(error); }

// Predefined roots are negative handle values and are never closed.
bool IsPredefined(HKEY key) { return reinterpret_cast<intptr_t>(key) < 0; }

// Null and predefined handles are skipped, so this may be called on any handle the class holds,
// including a root passed in by a caller.
void CloseKey(HKEY key) {
  if (key && !IsPredefined(key)) win32::RegCloseKey(key);
}

using RtlNtStatusToDosErrorFunction = win32::ULONG (*)(win32::NTSTATUS);

// Looked up once per process.
RtlNtStatusToDosErrorFunction GetRtlNtStatusToDosError() {
  // A function-local static, so the lookup runs on first use only; it stays null if ntdll lacks
  // the export, and callers check for that.
  static const RtlNtStatusToDosErrorFunction function =
      reinterpret_cast<RtlNtStatusToDosErrorFunction>(win32::GetProcAddress(
          win32::GetModuleHandleW(u"ntdll.dll"), "RtlNtStatusToDosError"));
  return function;
}

// Deletes |key| when it is a link, so that its target stays; nothing when
// it is an ordinary key.
std::optional<LONG> DeleteKeyIfLink(HKEY key) {
  // With null data and size pointers the query reports only the type of the symbolic-link value.
  DWORD type = 0;
  const LONG result = win32::RegQueryValueExW(
      key, win32::kSymbolicLinkValueName, nullptr, &type, nullptr, nullptr);
  // An ordinary key has no such value, so the caller goes on with a normal deletion.
  if (result == Error(win32::ERROR_FILE_NOT_FOUND)) return std::nullopt;
  if (result != kSuccess) return result;
  if (type != win32::REG_LINK) return std::nullopt;

  // NtDeleteKey deletes the opened link key itself. The NTSTATUS it returns is turned into a Win32
  // code so that callers see one kind of error; ACCESS_DENIED stands in when the converter is
  // missing.
  const win32::NTSTATUS status = win32::NtDeleteKey(key);
  if (status == win32::STATUS_SUCCESS) return kSuccess;
  RtlNtStatusToDosErrorFunction to_dos_error = GetRtlNtStatusToDosError();
  if (!to_dos_error) return Error(win32::ERROR_ACCESS_DENIED);
  return static_cast<LONG>(to_dos_error(status));
}

// Deletes |name| under |root| and everything below it, staying in |view|. A key that is already
// missing counts as deleted.
LONG DeleteKeyRecursively(HKEY root, const char16_t* name, REGSAM view) {
  HKEY key = nullptr;
  // REG_OPTION_OPEN_LINK opens a link key itself, so the recursion never walks into or deletes a
  // link's target.
  LONG result =
      win32::RegOpenKeyExW(root, name, win32::REG_OPTION_OPEN_LINK,
                           win32::DELETE | win32::KEY_ENUMERATE_SUB_KEYS |
                               win32::KEY_QUERY_VALUE | view,
                           &key);
  if (result == Error(win32::ERROR_FILE_NOT_FOUND)) return kSuccess;
  if (result != kSuccess) return result;

  if (std::optional<LONG> link_result = DeleteKeyIfLink(key)) {
    CloseKey(key);
    return *link_result;
  }
  // An empty sub-key name deletes the opened key. This succeeds at once for a key without
  // sub-keys, which skips the enumeration.
  result = win32::RegDeleteKeyExW(key, u"", view, 0);
  if (result == kSuccess) {
    CloseKey(key);
    return kSuccess;
  }

  // Delete the sub-keys first, always the one at index 0 since the others
  // move down as it goes.
  constexpr DWORD kNameBufferLength = 256;
  char16_t sub_key[kNameBufferLength];
  // The loop ends when enumeration fails, normally with ERROR_NO_MORE_ITEMS once every sub-key is
  // gone, or at the first sub-key that cannot be deleted.
  for (;;) {
    DWORD length = kNameBufferLength;
    if (win32::RegEnumKeyExW(key, 0, sub_key, &length, nullptr, nullptr,
                             nullptr, nullptr) != kSuccess) {
      break;
    }
    // The returned length excludes the terminator, so a name that fits leaves its NUL inside the
    // buffer; anything else stops the process.
    CHECK(length < kNameBufferLength && sub_key[length] == 0);
    if (DeleteKeyRecursively(key, sub_key, view) != kSuccess) break;
  }
  // If a sub-key was left behind, this deletion fails and its error is what the caller sees.
  result = win32::RegDeleteKeyExW(key, u"", view, 0);
  CloseKey(key);
  return result;
}

}  // namespace

// ---- RegistryKey ----

RegistryKey::RegistryKey(HKEY root, const char16_t* sub_key, REGSAM access) {
  // A null root leaves key_ null, so Valid() is false.
  if (!root) return;
  // Any of the write bits selects Create. KEY_ALL_ACCESS includes KEY_SET_VALUE and so creates,
  // while KEY_READ only opens and fails on a missing key.
  if (access & (win32::KEY_CREATE_LINK | win32::KEY_CREATE_SUB_KEY |
                win32::KEY_SET_VALUE)) {
    Create(root, sub_key, access);
  } else {
    Open(root, sub_key, access);
  }
}

// The source is emptied so that its destructor does not close the handle now owned here.
RegistryKey::RegistryKey(RegistryKey&& other)
    : key_(other.key_), view_(other.view_) {
  other.key_ = nullptr;
  other.view_ = 0;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) {
  // Without the self check, Close() would shut the very handle about to be kept.
  if (this != &other) {
    Close();
    key_ = other.key_;
    view_ = other.view_;
    other.key_ = nullptr;
    other.view_ = 0;
  }
  return *this;
}

RegistryKey::~RegistryKey() { Close(); }

LONG RegistryKey::Create(HKEY root, const char16_t* sub_key, REGSAM access) {
  DWORD disposition = 0;
  return CreateWithDisposition(root, sub_key, &disposition, access);
}

// Close() runs only after the new key is obtained, so a failed call leaves the held key and view
// untouched.
LONG RegistryKey::CreateWithDisposition(HKEY root, const char16_t* sub_key,
                                        DWORD* disposition, REGSAM access) {
  HKEY key = nullptr;
  const LONG result = win32::RegCreateKeyExW(
      root, sub_key, 0, nullptr, win32::REG_OPTION_NON_VOLATILE, access,
      nullptr, &key, disposition);
  if (result == kSuccess) {
    Close();
    key_ = key;
    // For example, KEY_ALL_ACCESS | KEY_WOW64_32KEY stores KEY_WOW64_32KEY.
    view_ = access & kViewBits;
  }
  return result;
}

LONG RegistryKey::Open(HKEY root, const char16_t* sub_key, REGSAM access) {
  HKEY key = nullptr;
  const LONG result = win32::RegOpenKeyExW(root, sub_key, 0, access, &key);
  if (result == kSuccess) {
    Close();
    key_ = key;
    view_ = access & kViewBits;
  }
  return result;
}

// view_ is reset too, so a closed key reports view 0.
void RegistryKey::Close() {
  if (!key_) return;
  CloseKey(key_);
  key_ = nullptr;
  view_ = 0;
}

// Null type, data and size pointers make this a presence probe; any error, including one from a
// null key_, gives false.
bool RegistryKey::HasValue(const char16_t* name) const {
  return win32::RegQueryValueExW(key_, name, nullptr, nullptr, nullptr,
                                 nullptr) == kSuccess;
}

RegistryKey::ValueCount RegistryKey::GetValueCount() const {
  ValueCount result;
  // Only the value-count slot is asked for; every other field is passed as null.
  result.error = win32::RegQueryInfoKeyW(
      key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result.count,
      nullptr, nullptr, nullptr, nullptr);
  // On failure the count is forced to 0, so callers reading count alone see no values.
  if (!result.ok()) result.count = 0;
  return result;
}

LONG RegistryKey::DeleteKey(const char16_t* name, bool recursive) {
  // Checked before any call, so an empty object returns ERROR_INVALID_HANDLE rather than whatever
  // the API would report for a null handle.
  if (!key_) return Error(win32::ERROR_INVALID_HANDLE);

  HKEY sub_key = nullptr;
  // This open doubles as an existence check: a missing |name| returns the open's error
  // (ERROR_FILE_NOT_FOUND) in both forms. An empty |name| opens the held key itself.
  LONG result = win32::RegOpenKeyExW(
      key_, name, win32::REG_OPTION_OPEN_LINK,
      win32::DELETE | win32::KEY_QUERY_VALUE | view_, &sub_key);
  if (result != kSuccess) return result;

  // The probe handle is closed before the recursive helper reopens the key with enumeration
  // rights.
  if (recursive) {
    CloseKey(sub_key);
    return DeleteKeyRecursively(key_, name, view_);
  }
  if (std::optional<LONG> link_result = DeleteKeyIfLink(sub_key)) {
    result = *link_result;
  } else {
    // Deleting through the opened handle with an empty name fails while the key still has
    // sub-keys.
    result = win32::RegDeleteKeyExW(sub_key, u"", view_, 0);
  }
  CloseKey(sub_key);
  return result;
}

LONG RegistryKey::DeleteValue(const char16_t* name) {
  return win32::RegDeleteValueW(key_, name);
}

LONG RegistryKey::ReadValueDW(const char16_t* name, DWORD* out) const {
  // The query overwrites |type|; its starting value is not a filter.
  DWORD type = win32::REG_DWORD;
  // Offering exactly 4 bytes makes larger values, such as an 8-byte REG_QWORD or REG_BINARY, fail
  // with ERROR_MORE_DATA from the query, before the type is checked.
  DWORD size = sizeof(DWORD);
  DWORD value = 0;
  const LONG result = ReadValue(name, &value, &size, &type);
  if (result != kSuccess) return result;
  // The size check rejects shorter data. The type check rejects a 4-byte REG_SZ such as "a" plus
  // its terminator.
  if ((type != win32::REG_DWORD && type != win32::REG_BINARY) ||
      size != sizeof(DWORD)) {
    return Error(win32::ERROR_CANTREAD);
  }
  *out = value;
  return kSuccess;
}

LONG RegistryKey::ReadValue(const char16_t* name, std::u16string* out) const {
  // One unit more than is offered, so that even data that fills the offer
  // is terminated before it is expanded.
  char16_t raw[kMaxStringLength + 1] = {};
  DWORD type = win32::REG_SZ;
  // 1024 units (2048 bytes) are offered, one less than the buffer. A 1023-character string with
  // its terminator fills the offer exactly; 1024 characters plus a terminator need 2050 bytes and
  // fail with ERROR_MORE_DATA.
  DWORD size = kMaxStringLength * sizeof(char16_t);
  const LONG result = ReadValue(name, raw, &size, &type);
  if (result != kSuccess) return result;

  const char16_t* text = raw;
  char16_t expanded[kMaxStringLength] = {};
  if (type == win32::REG_EXPAND_SZ) {
    // The return value counts the terminator, and 0 means failure. An expansion of 1024 characters
    // needs 1025 units and is refused with ERROR_MORE_DATA.
    const DWORD needed =
        win32::ExpandEnvironmentStringsW(raw, expanded, kMaxStringLength);
    if (needed == 0 || needed > kMaxStringLength) {
      return Error(win32::ERROR_MORE_DATA);
    }
    text = expanded;
  } else if (type != win32::REG_SZ) {
    return Error(win32::ERROR_CANTREAD);
  }
  // The search is bounded, so unterminated REG_SZ data that fills all 1024 units is copied whole;
  // it also stops at the first embedded NUL.
  const char16_t* end = std::find(text, text + kMaxStringLength, u'\0');
  out->assign(text, end);
  return kSuccess;
}

LONG RegistryKey::ReadValue(const char16_t* name, void* data, DWORD* size,
                            DWORD* type) const {
  // A null |data| with a non-null |size| returns the stored size only, e.g. 8 bytes for "abc".
  return win32::RegQueryValueExW(key_, name, nullptr, type,
                                 static_cast<win32::BYTE*>(data), size);
}

LONG RegistryKey::WriteValue(const char16_t* name, DWORD value) {
  return WriteValue(name, &value, sizeof(value), win32::REG_DWORD);
}

LONG RegistryKey::WriteValue(const char16_t* name, const void* data, DWORD size,
                             DWORD type) {
  return win32::RegSetValueExW(key_, name, 0, type,
                               static_cast<const win32::BYTE*>(data), size);
}

// The size includes the terminator: "abc" is written as (3 + 1) * 2 = 8 bytes. A null |name|
// writes the key's default value.
LONG RegistryKey::WriteValue(const char16_t* name, const char16_t* value) {
  const size_t length = std::char_traits<char16_t>::length(value);
  return WriteValue(name, value,
                    static_cast<DWORD>((length + 1) * sizeof(char16_t)),
                    win32::REG_SZ);
}

// ---- RegistryValueIterator ----

RegistryValueIterator::RegistryValueIterator(HKEY root, const char16_t* sub_key,
                                             REGSAM view)
    : name_(260, u'\0'), value_(260, u'\0') {
  // On failure key_ is nulled and index_ stays -1, so Valid() is false. Read() still runs and
  // leaves the name and value empty.
  if (win32::RegOpenKeyExW(root, sub_key, 0, win32::KEY_READ | view, &key_) !=
      kSuccess) {
    key_ = nullptr;
  } else {
    DWORD count = 0;
    if (win32::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &count, nullptr, nullptr,
                                nullptr, nullptr) != kSuccess) {
      CloseKey(key_);
      key_ = nullptr;
    } else {
      // The walk starts at the last index. An empty key gives -1 and is invalid from the start.
      index_ = static_cast<int>(count) - 1;
    }
  }
  Read();
}

// CloseKey ignores a null key_, so an iterator that never opened a key is fine.
RegistryValueIterator::~RegistryValueIterator() { CloseKey(key_); }

bool RegistryValueIterator::Valid() const {
  return key_ != nullptr && index_ != -1;
}

void RegistryValueIterator::operator++() {
  // At -1 the index stays put, so stepping past the end again is harmless; Read() then clears the
  // outputs.
  if (index_ != -1) --index_;
  Read();
}

bool RegistryValueIterator::Read() {
  if (Valid()) {
    // The name buffer always holds as many units as are offered: the call
    // writes the name there directly.
    DWORD name_size = static_cast<DWORD>(name_.capacity());
    name_.resize(name_size);
    // One unit is held back, so a terminator can always be placed after the data.
    DWORD value_size =
        static_cast<DWORD>((value_.size() - 1) * sizeof(char16_t));
    LONG result = win32::RegEnumValueW(
        key_, index_, name_.data(), &name_size, nullptr, &type_,
        reinterpret_cast<win32::BYTE*>(value_.data()), &value_size);
    // On ERROR_MORE_DATA the call reports the data size it needs in value_size.
    if (result == Error(win32::ERROR_MORE_DATA)) {
      // Bytes are rounded up to whole units. For example, 9999 bytes need 5000 units, and the
      // vector grows to 5001 so that the terminator has a slot.
      const DWORD needed = (value_size + 1) / 2;
      if (needed + 1 > value_.size()) value_.resize(needed + 1, u'\0');
      value_size = static_cast<DWORD>((value_.size() - 1) * sizeof(char16_t));
      const DWORD offered = static_cast<DWORD>(name_.size());
      // A name length equal to what was offered is taken to mean the name did not fit, so the
      // second call offers the registry's maximum name length. Otherwise the current capacity is
      // offered again.
      name_size = name_size == offered ? kMaxValueNameLength
                                       : static_cast<DWORD>(name_.capacity());
      name_.resize(name_size);
      result = win32::RegEnumValueW(
          key_, index_, name_.data(), &name_size, nullptr, &type_,
          reinterpret_cast<win32::BYTE*>(value_.data()), &value_size);
    }
    if (result == kSuccess) {
      // The returned length excludes the terminator, so the string is trimmed to the bare name.
      name_.resize(name_size);
      value_size_ = value_size;
      // For a 12-byte "three" with its terminator, this writes unit 6; for 9999 bytes it writes
      // unit 5000.
      value_[(value_size + 1) / 2] = u'\0';
      return true;
    }
  }
  // Reached at the end of the walk or on a failed read. The value buffer keeps its size but is
  // zeroed, so Value() reads as an empty string.
  name_.clear();
  value_.assign(value_.size(), u'\0');
  value_size_ = 0;
  return false;
}

// ---- RegistryKeyIterator ----

RegistryKeyIterator::RegistryKeyIterator(HKEY root, const char16_t* sub_key,
                                         REGSAM view) {
  if (win32::RegOpenKeyExW(root, sub_key, 0, win32::KEY_READ | view, &key_) !=
      kSuccess) {
    key_ = nullptr;
    return;
  }
  DWORD count = 0;
  if (win32::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &count, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr) != kSuccess) {
    CloseKey(key_);
    key_ = nullptr;
    return;
  }
  // Walking down from the last index means deleting the current sub-key does not shift the lower
  // indexes still to be visited.
  index_ = static_cast<int>(count) - 1;
  // With no sub-keys nothing is read, and name_ keeps its zeroed start.
  if (count != 0) Read();
}

RegistryKeyIterator::~RegistryKeyIterator() { CloseKey(key_); }

bool RegistryKeyIterator::Valid() const {
  return key_ != nullptr && index_ != -1;
}

void RegistryKeyIterator::operator++() {
  if (index_ == -1) return;
  // Reaching index 0 ends the walk. The name is cleared rather than reading index -1.
  const int old_index = index_--;
  if (old_index != 0 && key_) {
    Read();
  } else {
    name_[0] = u'\0';
  }
}

bool RegistryKeyIterator::Read() {
  // std::size gives the array length in characters (260), which is the unit RegEnumKeyExW expects.
  DWORD length = std::size(name_);
  if (win32::RegEnumKeyExW(key_, index_, name_, &length, nullptr, nullptr,
                           nullptr, nullptr) == kSuccess) {
    return true;
  }
  // A failed read leaves an empty name; index_ is not touched.
  name_[0] = u'\0';
  return false;
}

}  // namespace base::win
