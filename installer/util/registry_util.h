// Registry helpers that the work items, service registration and shell
// integration share: delete a key tree or a value, or do either only when a
// value read from the registry satisfies a predicate.
#ifndef INSTALLER_UTIL_REGISTRY_UTIL_H_
#define INSTALLER_UTIL_REGISTRY_UTIL_H_

#include <cstdint>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace installer {

class RegistryValuePredicate {
 public:
  virtual ~RegistryValuePredicate() = default;
  virtual bool Evaluate(const std::u16string& value) const = 0;
};

// Exact equality with a string, case included.
class ValueEqualsPredicate : public RegistryValuePredicate {
 public:
  explicit ValueEqualsPredicate(const std::u16string& value_to_match);
  bool Evaluate(const std::u16string& value) const override;

 private:
  const std::u16string value_to_match_;
};

// Whether a command line runs a given program: the program paths are
// compared without case and, failing that, the files by identity (volume
// and file index), so that a hard link or a short name matches too.
class ProgramPathPredicate : public RegistryValuePredicate {
 public:
  explicit ProgramPathPredicate(const base::FilePath& path_to_match);
  ~ProgramPathPredicate() override;

  bool Evaluate(const std::u16string& value) const override;
  bool IsSameFile(const base::FilePath& path) const;

 private:
  const base::FilePath path_to_match_;
  base::File file_;
  win32::BY_HANDLE_FILE_INFORMATION file_info_ = {};
};

enum DeleteIfResult : int32_t {
  // The key failed to open, the value failed to read, or the predicate
  // said no.
  kNoMatch = 0,
  kMatchDeleted = 1,
  kMatchDeleteFailed = 2,
};

// Deletes the key and all its sub-keys; a missing key counts as deleted.
bool DeleteRegistryKey(win32::HKEY root_key, const std::u16string& key_path,
                       win32::DWORD wow64_access);

// A missing key or value counts as deleted.
bool DeleteRegistryValue(win32::HKEY root_key, const std::u16string& key_path,
                         win32::DWORD wow64_access,
                         const std::u16string& value_name);

// Deletes |key_to_delete_path| when the string value |value_name| (null:
// the default value) of |key_to_test_path| satisfies |predicate|.
DeleteIfResult DeleteRegistryKeyIf(win32::HKEY root_key,
                                   const std::u16string& key_to_delete_path,
                                   const std::u16string& key_to_test_path,
                                   win32::DWORD wow64_access,
                                   const char16_t* value_name,
                                   const RegistryValuePredicate& predicate);

// Deletes the string value |value_name| (null: the default value) of the
// key when it satisfies |predicate|.
DeleteIfResult DeleteRegistryValueIf(win32::HKEY root_key,
                                     const char16_t* key_path,
                                     win32::DWORD wow64_access,
                                     const char16_t* value_name,
                                     const RegistryValuePredicate& predicate);

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_UTIL_H_
