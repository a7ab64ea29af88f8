/*
 * Checks that names are appended after existing entries, in the order the test hook sets them, and
 * that an empty list makes the call fail.
 */
#include "base/win/i18n.h"

#include <gtest/gtest.h>

#include "win32/kernel32/system_info.h"

namespace base::win::i18n {
namespace {

TEST(I18nTest, PreferredLanguagesInOrder) {
  std::vector<std::u16string> languages = {u"kept"};
  ASSERT_TRUE(GetPreferredUILanguageList(&languages));
  EXPECT_EQ(languages, (std::vector<std::u16string>{u"kept", u"en-US"}));

  // Overrides the list that the platform call returns.
  win32::SetUILanguagesForTesting(
      std::vector<std::u16string>{u"pt-BR", u" x ", u"en-US"});
  languages.clear();
  ASSERT_TRUE(GetPreferredUILanguageList(&languages));
  EXPECT_EQ(languages,
            (std::vector<std::u16string>{u"pt-BR", u" x ", u"en-US"}));

  win32::SetUILanguagesForTesting(std::vector<std::u16string>{});
  languages.clear();
  EXPECT_FALSE(GetPreferredUILanguageList(&languages));
  // Drops the override so later tests see the list unchanged.
  win32::SetUILanguagesForTesting(std::nullopt);
}

}  // namespace
}  // namespace base::win::i18n
