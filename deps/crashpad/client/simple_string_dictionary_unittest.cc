/*
 * Checks overwriting, the cut of long keys and values, the ignored empty key, and that a full
 * dictionary refuses only new keys.
 */
#include <string>

#include <gtest/gtest.h>

#include "deps/crashpad/client/simple_string_dictionary.h"

namespace crashpad {
namespace {

TEST(SimpleStringDictionaryTest, SetOverwriteAndCut) {
  SimpleStringDictionary dictionary;
  EXPECT_EQ(dictionary.GetCount(), 0u);
  EXPECT_EQ(dictionary.GetValueForKey("ptype"), nullptr);

  dictionary.SetKeyValue("ptype", "crashpad-handler");
  dictionary.SetKeyValue("other", "1");
  // Overwriting reuses the key's entry, so the count stays at 2.
  dictionary.SetKeyValue("ptype", "x");
  EXPECT_STREQ(dictionary.GetValueForKey("ptype"), "x");
  EXPECT_EQ(dictionary.GetCount(), 2u);
  // The shorter value left nothing of the longer one behind.
  EXPECT_EQ(dictionary.entries()[0].value[1], '\0');
  // Index 5 held the 'p' of "crashpad-handler" before the overwrite.
  EXPECT_EQ(dictionary.entries()[0].value[5], '\0');

  // Keys and values keep 255 bytes and their terminator; a longer key is
  // the same key as its first 255 bytes.
  const std::string long_key(300, 'k');
  // The 400-byte value is cut to 255 bytes.
  dictionary.SetKeyValue(long_key, std::string(400, 'v'));
  EXPECT_EQ(std::string(dictionary.GetValueForKey(long_key.substr(0, 255))),
            std::string(255, 'v'));
  // This 255-byte key is the same key as the 300-byte one, so it overwrites it and the count stays
  // 3.
  dictionary.SetKeyValue(long_key.substr(0, 255), "short");
  EXPECT_STREQ(dictionary.GetValueForKey(long_key), "short");
  EXPECT_EQ(dictionary.GetCount(), 3u);

  dictionary.SetKeyValue("", "ignored");
  EXPECT_EQ(dictionary.GetCount(), 3u);
}

TEST(SimpleStringDictionaryTest, FullDictionaryDropsNewKeysOnly) {
  SimpleStringDictionary dictionary;
  // Fills all 64 entries.
  for (size_t i = 0; i < SimpleStringDictionary::kNumEntries; ++i)
    dictionary.SetKeyValue("key" + std::to_string(i), "v");
  dictionary.SetKeyValue("one-more", "v");
  EXPECT_EQ(dictionary.GetValueForKey("one-more"), nullptr);
  // An existing key is still found and updated when no entry is free.
  dictionary.SetKeyValue("key7", "changed");
  EXPECT_STREQ(dictionary.GetValueForKey("key7"), "changed");
  EXPECT_EQ(dictionary.GetCount(), SimpleStringDictionary::kNumEntries);
}

}  // namespace
}  // namespace crashpad
