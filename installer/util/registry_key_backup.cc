/*
 * Copies a registry key tree into memory and writes it back or compares it. KeySnapshot holds one
 * key's values and a map from sub-key name to a child KeySnapshot, so the tree mirrors the key's
 * depth. Initialize fills it recursively with RegQueryInfoKeyW, RegEnumValueW and RegEnumKeyExW;
 * WriteTo recreates it top-down; Equals compares two trees. RegistryKeyBackup owns the root
 * snapshot, which is null when the key was missing, and Matches takes a fresh backup of the live
 * key and compares it with the held one.
 */
#include "installer/util/registry_key_backup.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/registry_value_bytes.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

// Only the rights a snapshot needs: reading values, listing sub-keys and reading the security
// descriptor, without the notify right.
constexpr win32::DWORD kKeyReadNoNotify = win32::READ_CONTROL |
                                          win32::KEY_QUERY_VALUE |
                                          win32::KEY_ENUMERATE_SUB_KEYS;

// One value as read: its name, its raw bytes and its registry type, with no conversion.
class ValueSnapshot {
 public:
  ValueSnapshot(std::u16string name, std::vector<uint8_t> data,
                win32::DWORD type)
      : name_(std::move(name)), data_(std::move(data)), type_(type) {}

  // The default value has an empty name, written as no name.
  const char16_t* name() const {
    return name_.empty() ? nullptr : name_.c_str();
  }
  // The empty name is kept as is, for logging and for comparison in Equals.
  const std::u16string& name_text() const { return name_; }
  const std::vector<uint8_t>& data() const { return data_; }
  win32::DWORD type() const { return type_; }

 private:
  std::u16string name_;
  std::vector<uint8_t> data_;
  win32::DWORD type_;
};

}  // namespace

class RegistryKeyBackup::KeySnapshot {
 public:
  // Reads |key| and everything below it; the snapshot changes only when the
  // whole read succeeds.
  bool Initialize(const base::win::RegistryKey& key);
  // Writes into |key|, stopping at the first failure.
  bool WriteTo(base::win::RegistryKey* key) const;
  // The same values, in any order, and the same sub-keys, all alike.
  bool Equals(const KeySnapshot& other) const;

 private:
  // Values are kept in enumeration order; Equals does not depend on this order.
  std::vector<ValueSnapshot> values_;
  // Ordered by code unit as unsigned 16-bit numbers.
  std::map<std::u16string, KeySnapshot> subkeys_;
};

bool RegistryKeyBackup::KeySnapshot::Initialize(
    const base::win::RegistryKey& key) {
  win32::DWORD num_subkeys = 0;
  win32::DWORD max_subkey_name_len = 0;
  win32::DWORD num_values = 0;
  win32::DWORD max_value_name_len = 0;
  win32::DWORD max_value_len = 0;
  win32::LONG result = win32::RegQueryInfoKeyW(
      key.Handle(), nullptr, nullptr, nullptr, &num_subkeys,
      &max_subkey_name_len, nullptr, &num_values, &max_value_name_len,
      &max_value_len, nullptr, nullptr);
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed getting info of key to backup, result: " << result;
    return false;
  }
  // One is added because RegQueryInfoKeyW gives name lengths without the terminating null, while
  // the enumeration calls count it. Example: the longest sub-key name is 10 and the longest value
  // name is 7, so the buffer holds 11.
  win32::DWORD max_name_len =
      std::max(max_subkey_name_len, max_value_name_len) + 1;
  std::vector<char16_t> name_buffer(max_name_len);

  std::vector<ValueSnapshot> values;
  if (num_values != 0) {
    values.reserve(num_values);
    // At least one byte, so a real data buffer is passed even when every value is empty.
    std::vector<uint8_t> value_buffer(max_value_len != 0 ? max_value_len : 1);
    // i advances only on success, so after ERROR_MORE_DATA the same index is read again with
    // larger buffers.
    for (win32::DWORD i = 0; i < num_values;) {
      win32::DWORD name_size = static_cast<win32::DWORD>(name_buffer.size());
      win32::DWORD value_size = static_cast<win32::DWORD>(value_buffer.size());
      win32::DWORD type = 0;
      result = win32::RegEnumValueW(key.Handle(), i, name_buffer.data(),
                                    &name_size, nullptr, &type,
                                    value_buffer.data(), &value_size);
      switch (result) {
      case win32::ERROR_NO_MORE_ITEMS:
        // The key now has fewer values than it was queried with; lowering the bound to i ends the
        // loop.
        num_values = i;
        break;
      case win32::ERROR_SUCCESS:
        // On success name_size is the name length without its null, and value_size is the number
        // of data bytes written.
        values.emplace_back(
            std::u16string(name_buffer.data(), name_size),
            std::vector<uint8_t>(value_buffer.begin(),
                                 value_buffer.begin() + value_size),
            type);
        ++i;
        break;
      case win32::ERROR_MORE_DATA:
        // The value or its name grew since the key was queried.
        if (value_size > value_buffer.size()) value_buffer.resize(value_size);
        if (name_size + 1 > name_buffer.size()) {
          name_buffer.resize(name_size + 1);
        }
        break;
      default:
        LOG(ERROR) << "Failed backing up value " << i << ", result: " << result;
        return false;
      }
    }
  }

  // The map orders names by code unit, so two snapshots list their sub-keys in the same order,
  // which Equals needs.
  std::map<std::u16string, KeySnapshot> subkeys;
  if (num_subkeys != 0) {
    for (win32::DWORD i = 0; i < num_subkeys;) {
      win32::DWORD name_size = static_cast<win32::DWORD>(name_buffer.size());
      result =
          win32::RegEnumKeyExW(key.Handle(), i, name_buffer.data(), &name_size,
                               nullptr, nullptr, nullptr, nullptr);
      switch (result) {
      case win32::ERROR_NO_MORE_ITEMS:
        num_subkeys = i;
        break;
      case win32::ERROR_SUCCESS:
        subkeys.emplace(std::u16string(name_buffer.data(), name_size),
                        KeySnapshot());
        ++i;
        break;
      case win32::ERROR_MORE_DATA:
        // The same index is retried with room for the name and its null.
        name_buffer.resize(name_size + 1);
        break;
      default:
        LOG(ERROR) << "Failed getting name of subkey " << i
                   << " for backup, result: " << result;
        return false;
      }
    }
    // Sub-keys are opened only after every name is listed, so enumeration of this key is not mixed
    // with reads below it.
    for (auto& [name, snapshot] : subkeys) {
      base::win::RegistryKey subkey;
      result = subkey.Open(key.Handle(), name.c_str(), kKeyReadNoNotify);
      if (result != win32::ERROR_SUCCESS) {
        LOG(ERROR) << "Failed opening subkey \"" << base::UTF16ToUTF8(name)
                   << "\" for backup, result: " << result;
        return false;
      }
      // On failure the local maps are dropped and this snapshot's members stay as they were.
      if (!snapshot.Initialize(subkey)) {
        LOG(ERROR) << "Failed backing up subkey \"" << base::UTF16ToUTF8(name)
                   << "\"";
        return false;
      }
    }
  }

  // Members change only here, after every read below has succeeded, so Initialize is all or
  // nothing.
  values_.swap(values);
  subkeys_.swap(subkeys);
  return true;
}

bool RegistryKeyBackup::KeySnapshot::WriteTo(
    base::win::RegistryKey* key) const {
  // Values are written first, then each sub-key is created and filled, recursively in name order.
  for (const ValueSnapshot& value : values_) {
    const win32::LONG result =
        WriteValueBytes(*key, value.name(), value.data(), value.type());
    if (result != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed writing value \""
                 << base::UTF16ToUTF8(value.name_text())
                 << "\", result: " << result;
      return false;
    }
  }
  for (const auto& [name, snapshot] : subkeys_) {
    base::win::RegistryKey subkey;
    // Create opens an existing sub-key or makes a new one, so content already there stays unless
    // overwritten.
    const win32::LONG result =
        subkey.Create(key->Handle(), name.c_str(), win32::KEY_WRITE);
    if (result != win32::ERROR_SUCCESS) {
      LOG(ERROR) << "Failed creating subkey \"" << base::UTF16ToUTF8(name)
                 << "\", result: " << result;
      return false;
    }
    if (!snapshot.WriteTo(&subkey)) {
      LOG(ERROR) << "Failed writing subkey \"" << base::UTF16ToUTF8(name)
                 << "\", result: " << result;
      return false;
    }
  }
  return true;
}

bool RegistryKeyBackup::KeySnapshot::Equals(const KeySnapshot& other) const {
  // Unequal counts end the check early; after this, equal sizes let the two lists and maps be
  // walked in step.
  if (values_.size() != other.values_.size() ||
      subkeys_.size() != other.subkeys_.size()) {
    return false;
  }
  // A tuple of references compares name, then type, then data, without copying them.
  auto fields = [](const ValueSnapshot* value) {
    return std::tuple<const std::u16string&, win32::DWORD,
                      const std::vector<uint8_t>&>(
        value->name_text(), value->type(), value->data());
  };
  // Sorting pointers by those fields makes the comparison independent of enumeration order.
  auto sorted = [&](const std::vector<ValueSnapshot>& values) {
    std::vector<const ValueSnapshot*> list;
    for (const ValueSnapshot& value : values) list.push_back(&value);
    std::sort(list.begin(), list.end(),
              [&](const ValueSnapshot* a, const ValueSnapshot* b) {
                return fields(a) < fields(b);
              });
    return list;
  };
  const std::vector<const ValueSnapshot*> mine = sorted(values_);
  const std::vector<const ValueSnapshot*> theirs = sorted(other.values_);
  for (size_t i = 0; i < mine.size(); ++i) {
    if (fields(mine[i]) != fields(theirs[i])) return false;
  }
  // Both maps have the same size and order, so theirs advances in step with mine.
  for (auto mine = subkeys_.begin(), theirs = other.subkeys_.begin();
       mine != subkeys_.end(); ++mine, ++theirs) {
    if (mine->first != theirs->first || !mine->second.Equals(theirs->second))
      return false;
  }
  return true;
}

RegistryKeyBackup::RegistryKeyBackup() = default;

RegistryKeyBackup::~RegistryKeyBackup() = default;

bool RegistryKeyBackup::Initialize(win32::HKEY root, const char16_t* key_path,
                                   win32::DWORD wow64_access) {
  base::win::RegistryKey key;
  const win32::LONG result =
      key.Open(root, key_path, kKeyReadNoNotify | wow64_access);
  // A missing key is success with nothing held, so a later Matches expects the key to stay
  // missing.
  if (result == win32::ERROR_FILE_NOT_FOUND) {
    key_data_.reset();
    return true;
  }
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to open key at " << base::UTF16ToUTF8(key_path)
               << " to create backup, result: " << result;
    return false;
  }
  // The new snapshot is built apart from the held one, which is replaced only when the read
  // succeeds.
  auto key_data = std::make_unique<KeySnapshot>();
  if (!key_data->Initialize(key)) {
    LOG(ERROR) << "Failed to backup key at " << base::UTF16ToUTF8(key_path);
    return false;
  }
  key_data_ = std::move(key_data);
  return true;
}

bool RegistryKeyBackup::WriteTo(win32::HKEY root, const char16_t* key_path,
                                win32::DWORD wow64_access) const {
  // With nothing held, no destination key is created.
  if (!key_data_) return true;
  base::win::RegistryKey dest_key;
  const win32::LONG result =
      dest_key.Create(root, key_path, win32::KEY_WRITE | wow64_access);
  if (result != win32::ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to create destination key at "
               << base::UTF16ToUTF8(key_path)
               << " to write backup, result: " << result;
    return false;
  }
  if (!key_data_->WriteTo(&dest_key)) {
    LOG(ERROR) << "Failed to write key data.";
    return false;
  }
  return true;
}

bool RegistryKeyBackup::Matches(win32::HKEY root, const char16_t* key_path,
                                win32::DWORD wow64_access) const {
  // A fresh backup of the key as it is now; if it cannot be read, the result is false.
  RegistryKeyBackup now;
  if (!now.Initialize(root, key_path, wow64_access)) return false;
  // When either side is missing, they match only if both are.
  if (!key_data_ || !now.key_data_) return !key_data_ && !now.key_data_;
  return key_data_->Equals(*now.key_data_);
}

void RegistryKeyBackup::Reset() { key_data_.reset(); }

}  // namespace installer
