// A fixed-size map of short texts that a crash handler reads out of a
// crashed process without following any pointer: 64 entries, each a
// 256-byte key and a 256-byte value, NUL-terminated and zero-filled.
#ifndef DEPS_CRASHPAD_CLIENT_SIMPLE_STRING_DICTIONARY_H_
#define DEPS_CRASHPAD_CLIENT_SIMPLE_STRING_DICTIONARY_H_

#include <cstddef>
#include <string_view>

namespace crashpad {

class SimpleStringDictionary {
 public:
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;
  static constexpr size_t kNumEntries = 64;

  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
  };

  SimpleStringDictionary() = default;
  SimpleStringDictionary(const SimpleStringDictionary&) = delete;
  SimpleStringDictionary& operator=(const SimpleStringDictionary&) = delete;

  // Keys and values are cut to 255 bytes. A key that is present gets the new
  // value; a new key takes the first free entry and is dropped when none is
  // left. An empty key is ignored.
  void SetKeyValue(std::string_view key, std::string_view value);
  // The value of `key` (cut as SetKeyValue cuts it), or null when absent.
  const char* GetValueForKey(std::string_view key) const;
  // The number of entries in use.
  size_t GetCount() const;

  const Entry* entries() const { return entries_; }

 private:
  Entry entries_[kNumEntries] = {};
};

static_assert(sizeof(SimpleStringDictionary) == 32768);

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_CLIENT_SIMPLE_STRING_DICTIONARY_H_
