/*
 * Stores keys and values in fixed fields, found by a linear scan over all entries; an entry whose
 * key starts with a NUL is free.
 */
#include "deps/crashpad/client/simple_string_dictionary.h"

#include <algorithm>
#include <cstring>

namespace crashpad {

namespace {

// Copies at most size - 1 bytes and zero-fills the rest of the field.
void StoreCut(std::string_view text, char* field, size_t size) {
  // Keeping one byte back guarantees a terminator, so a 300-byte text stores 255 bytes.
  const size_t length = std::min(text.size(), size - 1);
  // Zero-filling first clears whatever a longer earlier value left in the field.
  std::memset(field, 0, size);
  if (length) std::memcpy(field, text.data(), length);
}

bool KeyEquals(const SimpleStringDictionary::Entry& entry,
               std::string_view cut_key) {
  // strnlen stops at the field's end, so a key occupying 255 bytes still compares correctly.
  return strnlen(entry.key, SimpleStringDictionary::kKeySize) ==
             cut_key.size() &&
         std::memcmp(entry.key, cut_key.data(), cut_key.size()) == 0;
}

std::string_view CutKey(std::string_view key) {
  // Both setting and lookup cut keys this way, so a 300-byte key matches its first 255 bytes.
  return key.substr(0, SimpleStringDictionary::kKeySize - 1);
}

}  // namespace

void SimpleStringDictionary::SetKeyValue(std::string_view key,
                                         std::string_view value) {
  const std::string_view cut_key = CutKey(key);
  if (cut_key.empty()) return;
  Entry* free_entry = nullptr;
  for (Entry& entry : entries_) {
    if (entry.key[0] == '\0') {
      // The first free slot is remembered, but the scan goes on, since the key may sit in a later
      // entry.
      if (!free_entry) free_entry = &entry;
      continue;
    }
    if (KeyEquals(entry, cut_key)) {
      StoreCut(value, entry.value, kValueSize);
      return;
    }
  }
  // A full dictionary drops the new key silently.
  if (!free_entry) return;
  StoreCut(value, free_entry->value, kValueSize);
  StoreCut(cut_key, free_entry->key, kKeySize);
}

const char* SimpleStringDictionary::GetValueForKey(std::string_view key) const {
  const std::string_view cut_key = CutKey(key);
  if (cut_key.empty()) return nullptr;
  for (const Entry& entry : entries_) {
    if (entry.key[0] != '\0' && KeyEquals(entry, cut_key)) return entry.value;
  }
  return nullptr;
}

size_t SimpleStringDictionary::GetCount() const {
  return static_cast<size_t>(
      std::count_if(std::begin(entries_), std::end(entries_),
                    [](const Entry& entry) { return entry.key[0] != '\0'; }));
}

}  // namespace crashpad
