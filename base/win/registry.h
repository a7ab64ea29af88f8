// An owned open registry key with the read, write and delete operations the
// installer uses, and iterators over a key's values and sub-keys. Every
// operation returns the Win32 error code of the call (ERROR_SUCCESS, 0, on
// success) and logs nothing.
#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace base::win {

using REGSAM = win32::DWORD;

class RegistryKey {
 public:
  // Either the number of values of a key or the error that kept it from
  // being read.
  struct ValueCount {
    win32::LONG error = 0;
    win32::DWORD count = 0;
    bool ok() const { return error == 0; }
  };

  RegistryKey() = default;
  // Creates the key when |access| asks to create links or sub-keys or to set
  // values, else only opens it. On failure (or with a null |root|) the
  // object stays empty.
  RegistryKey(win32::HKEY root, const char16_t* sub_key, REGSAM access);
  RegistryKey(RegistryKey&& other);
  RegistryKey& operator=(RegistryKey&& other);
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Create and Open replace the held key only on success.
  win32::LONG Create(win32::HKEY root, const char16_t* sub_key, REGSAM access);
  // Also reports REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  win32::LONG CreateWithDisposition(win32::HKEY root, const char16_t* sub_key,
                                    win32::DWORD* disposition, REGSAM access);
  win32::LONG Open(win32::HKEY root, const char16_t* sub_key, REGSAM access);
  void Close();

  bool Valid() const { return key_ != nullptr; }
  win32::HKEY Handle() const { return key_; }
  // The WOW64 view bits (KEY_WOW64_32KEY, KEY_WOW64_64KEY) the key was
  // opened with.
  REGSAM view() const { return view_; }

  bool HasValue(const char16_t* name) const;
  ValueCount GetValueCount() const;

  // Deletes |name| (the held key itself when empty); a plain deletion fails
  // when the key has sub-keys, a recursive one takes them along and counts
  // a missing key as deleted. A link key is itself deleted, never its
  // target.
  win32::LONG DeleteKey(const char16_t* name, bool recursive);
  win32::LONG DeleteValue(const char16_t* name);

  // A REG_DWORD, or a REG_BINARY of exactly 4 bytes; anything else is
  // ERROR_CANTREAD and leaves |out| untouched.
  win32::LONG ReadValueDW(const char16_t* name, win32::DWORD* out) const;
  // REG_SZ as stored, REG_EXPAND_SZ with the environment expanded (at most
  // 1024 characters each); other types give ERROR_CANTREAD.
  win32::LONG ReadValue(const char16_t* name, std::u16string* out) const;
  // The raw form: |size| in bytes in and out.
  win32::LONG ReadValue(const char16_t* name, void* data, win32::DWORD* size,
                        win32::DWORD* type) const;

  win32::LONG WriteValue(const char16_t* name, win32::DWORD value);
  win32::LONG WriteValue(const char16_t* name, const void* data,
                         win32::DWORD size, win32::DWORD type);
  // REG_SZ with its terminator.
  win32::LONG WriteValue(const char16_t* name, const char16_t* value);

 private:
  win32::HKEY key_ = nullptr;
  REGSAM view_ = 0;
};

// Walks the values of a key from the last index down, so values may be
// deleted while walking.
class RegistryValueIterator {
 public:
  RegistryValueIterator(win32::HKEY root, const char16_t* sub_key,
                        REGSAM view = 0);
  RegistryValueIterator(const RegistryValueIterator&) = delete;
  RegistryValueIterator& operator=(const RegistryValueIterator&) = delete;
  ~RegistryValueIterator();

  bool Valid() const;
  void operator++();

  const char16_t* Name() const { return name_.c_str(); }
  // The data, terminated by a NUL character after its last byte.
  const char16_t* Value() const { return value_.data(); }
  // In bytes.
  win32::DWORD ValueSize() const { return value_size_; }
  win32::DWORD Type() const { return type_; }
  int Index() const { return index_; }

 private:
  bool Read();

  win32::HKEY key_ = nullptr;
  int index_ = -1;
  std::u16string name_;
  std::vector<char16_t> value_;
  win32::DWORD value_size_ = 0;
  win32::DWORD type_ = 0;
};

// Walks the sub-keys of a key from the last index down, so sub-keys may be
// deleted while walking.
class RegistryKeyIterator {
 public:
  RegistryKeyIterator(win32::HKEY root, const char16_t* sub_key,
                      REGSAM view = 0);
  RegistryKeyIterator(const RegistryKeyIterator&) = delete;
  RegistryKeyIterator& operator=(const RegistryKeyIterator&) = delete;
  ~RegistryKeyIterator();

  bool Valid() const;
  void operator++();

  const char16_t* Name() const { return name_; }
  int Index() const { return index_; }

 private:
  bool Read();

  win32::HKEY key_ = nullptr;
  int index_ = -1;
  char16_t name_[260] = {};
};

}  // namespace base::win

#endif  // BASE_WIN_REGISTRY_H_
