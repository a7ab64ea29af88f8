/*
 * Tests language selection against the full translation table and a small one, with preference
 * lists given directly or taken from UI languages set for testing. A registry fixture writes lang
 * values under the product key. It checks that the stored language comes from the root of the
 * process's level and from the 32-bit view only.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/language_selector.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/system_info.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

// Each case gives a preference list, the expected translation and the expected matched entry,
// which keeps the caller's letter case.
TEST(LanguageSelectorTest, MatchesFromAPreferenceList) {
  const struct {
    std::vector<std::u16string> preferred;
    const char16_t* selected;
    const char16_t* matched;
  } kCases[] = {
      // Exact matches in any letter case; the first that matches wins.
      {{u"de-AT", u"fr"}, u"fr", u"fr"},
      {{u"FR-ca"}, u"fr-ca", u"FR-ca"},
      {{u"ja", u"en-US"}, u"ja", u"ja"},
      // Aliases.
      {{u"en-AU"}, u"en-gb", u"en-AU"},
      {{u"he"}, u"iw", u"he"},
      {{u"nb"}, u"no", u"nb"},
      {{u"tl"}, u"fil", u"tl"},
      {{u"es-ES"}, u"es", u"es-ES"},
      {{u"zh-Hans"}, u"zh-cn", u"zh-Hans"},
      {{u"zh-MO"}, u"zh-tw", u"zh-MO"},
      // zh-hk is a translation of its own before it is an alias.
      {{u"zh-HK"}, u"zh-hk", u"zh-HK"},
      // An alias of a later language beats a primary subtag of an earlier.
      {{u"pt-AO", u"en-NZ"}, u"en-gb", u"en-NZ"},
      // Primary subtags only when nothing matched more closely.
      {{u"pt"}, u"pt-br", u"pt"},
      {{u"es-MX"}, u"es-419", u"es-MX"},
      {{u"en-IE"}, u"en-us", u"en-IE"},
      {{u"zh-Latn"}, u"zh-cn", u"zh-Latn"},
      {{u"xx", u"pt-AO"}, u"pt-br", u"pt-AO"},
      // Nothing at all.
      {{u"sr-Latn-RS"}, u"en-us", u"en-us"},
      {{}, u"en-us", u"en-us"},
      {{u""}, u"en-us", u"en-us"},
  };
  // The offset must index the table back to the selected tag, which ties offset to position.
  for (const auto& c : kCases) {
    const LanguageSelector selector(c.preferred, GetTranslations());
    SCOPED_TRACE(base::WideToUTF8(c.selected));
    EXPECT_EQ(selector.selected_translation(), c.selected);
    EXPECT_EQ(selector.matched_candidate(), c.matched);
    EXPECT_EQ(GetTranslations()[selector.offset()].tag,
              selector.selected_translation());
  }
}

// Checks the first, a middle and the last entry: af is 0, en-gb is 15 and zu is 81, the final
// index.
TEST(LanguageSelectorTest, OffsetsOfTheTable) {
  EXPECT_EQ(GetTranslations().size(), 82u);
  EXPECT_EQ(
      LanguageSelector(std::vector<std::u16string>{u"af"}, GetTranslations())
          .offset(),
      0);
  EXPECT_EQ(
      LanguageSelector(std::vector<std::u16string>{u"en-GB"}, GetTranslations())
          .offset(),
      15);
  EXPECT_EQ(
      LanguageSelector(std::vector<std::u16string>{u"zu"}, GetTranslations())
          .offset(),
      81);
}

// An alias whose target the table lacks does not match.
TEST(LanguageSelectorTest, AliasNeedsItsTarget) {
  // en-us is present because the constructor CHECKs the fallback; en-AU's alias target en-gb is
  // absent, so the first pass moves on to fr, and the en to en-us fallback is never reached.
  const TranslationEntry kSmall[] = {{u"en-us", 0}, {u"fr", 1}};
  const LanguageSelector selector(std::vector<std::u16string>{u"en-AU", u"fr"},
                                  kSmall);
  EXPECT_EQ(selector.selected_translation(), u"fr");
}

TEST(LanguageSelectorTest, StoredLanguageWinsOverTheUsersLanguages) {
  // Fixes the UI languages used by the candidate constructor; they are cleared with nullopt at the
  // end.
  win32::SetUILanguagesForTesting(std::vector<std::u16string>{u"de", u"en-US"});
  EXPECT_EQ(LanguageSelector(u"ja", GetTranslations()).selected_translation(),
            u"ja");
  EXPECT_EQ(LanguageSelector(u"", GetTranslations()).selected_translation(),
            u"de");
  // An unknown stored language lets the user's languages decide.
  EXPECT_EQ(LanguageSelector(u"xx", GetTranslations()).selected_translation(),
            u"de");
  win32::SetUILanguagesForTesting(std::nullopt);
}

// TearDown drops the forced elevation so it does not carry into the next test.
class StoredLanguageTest : public win32::test::MachineTest {
 protected:
  void TearDown() override {
    win32::SetCurrentProcessElevatedForTesting(false);
  }
  // Writes lang under the product key in the 32-bit view, and fails the test if the key cannot be
  // opened or written.
  static void Store(win32::HKEY root, const char16_t* language) {
    base::win::RegistryKey key(root, u"Software\\QUISK Browser",
                               win32::KEY_WOW64_32KEY | win32::KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(u"lang", language), 0);
  }
};

TEST_F(StoredLanguageTest, ReadFromTheProcesssLevel) {
  EXPECT_EQ(ReadStoredLanguage(), u"");  // no details yet
  // The process counts as elevated for the machine-level writes and reads that follow.
  win32::SetCurrentProcessElevatedForTesting(true);
  Store(win32::HKEY_CURRENT_USER, u"ja");
  Store(win32::HKEY_LOCAL_MACHINE, u"fr");
  {
    // Each scope sets the level, so the same call returns the user root's ja and then the machine
    // root's fr.
    ScopedInstallDetails user(/*system_level=*/false);
    EXPECT_EQ(ReadStoredLanguage(), u"ja");
  }
  {
    ScopedInstallDetails machine(/*system_level=*/true);
    EXPECT_EQ(ReadStoredLanguage(), u"fr");
  }
  // Only the 32-bit view holds it.
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                             u"Software\\QUISK Browser",
                             win32::KEY_WOW64_32KEY | win32::KEY_ALL_ACCESS);
  ASSERT_EQ(key.DeleteValue(u"lang"), 0);
  base::win::RegistryKey native(win32::HKEY_LOCAL_MACHINE,
                                u"Software\\QUISK Browser",
                                win32::KEY_WOW64_64KEY | win32::KEY_ALL_ACCESS);
  ASSERT_EQ(native.WriteValue(u"lang", u"de"), 0);
  // With only the 64-bit view holding de, the machine-level read finds nothing and returns empty.
  ScopedInstallDetails machine(/*system_level=*/true);
  EXPECT_EQ(ReadStoredLanguage(), u"");
}

}  // namespace
}  // namespace installer
