/*
 * Tests the token settings that describe the process's user and elevation. It covers how they are
 * read from environment variables, what each kind of token reports, and how settings round-trip
 * through encoded text and a child's environment. The fixture's test changes process-wide state,
 * so TearDown clears both variables and reloads to leave defaults for whatever runs next. The
 * table-driven tests work on local TokenSettings values only.
 */
#include "win32/machine/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace win32 {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  // Unsetting alone is not enough: the settings are read once, so without the reload the next test
  // would still see this test's token.
  void TearDown() override {
    unsetenv(kTokenElevatedVariable);
    unsetenv(kTokenUserSidVariable);
    ReloadTokenForTesting();
  }
};

TEST_F(TokenTest, ConfiguredFromTheEnvironment) {
  unsetenv(kTokenElevatedVariable);
  unsetenv(kTokenUserSidVariable);
  // Starts from defaults. With neither variable set, the current user is the interactive user,
  // whose SID is the machine domain SID with -1001 appended.
  ReloadTokenForTesting();
  EXPECT_FALSE(IsCurrentProcessElevated());
  EXPECT_EQ(InteractiveUserSid(), CurrentUserSid());
  EXPECT_EQ(std::u16string(kMachineDomainSid) + u"-1001", InteractiveUserSid());

  setenv(kTokenElevatedVariable, "1", 1);
  setenv(kTokenUserSidVariable, "S-1-5-21-1-2-3-1005", 1);
  // Read once: a change of the environment alone changes nothing.
  EXPECT_FALSE(IsCurrentProcessElevated());
  const uint64_t generation = TokenSettingsGeneration();
  // Reloading re-reads both variables and must give a new generation number.
  ReloadTokenForTesting();
  EXPECT_NE(generation, TokenSettingsGeneration());
  EXPECT_TRUE(IsCurrentProcessElevated());
  EXPECT_EQ(u"S-1-5-21-1-2-3-1005", CurrentUserSid());

  // The testing setter also removes the elevation variable from the environment, as the last check
  // expects, so a later reload reads it as unset.
  SetCurrentProcessElevatedForTesting(false);
  EXPECT_FALSE(IsCurrentProcessElevated());
  EXPECT_EQ(nullptr, getenv(kTokenElevatedVariable));
}

TEST(TokenSettingsTest, KindsOfToken) {
  struct Case {
    const char* name;
    const char16_t* sid;  // null: the interactive user
    bool administrator;
    bool uac;
    bool elevated;
    bool expect_elevated;
    DWORD expect_type;
    DWORD expect_integrity;
    bool expect_in_administrators;
  };
  // Trace of the first row: an administrator under UAC that is not elevated reports not elevated
  // and the limited type. It has a lower integrity RID than the elevated row and still counts as
  // in Administrators.
  const Case cases[] = {
      {"limited administrator", nullptr, true, true, false, false,
       kElevationTypeLimited, 0x2000, true},
      {"elevated administrator", nullptr, true, true, true, true,
       kElevationTypeFull, 0x3000, true},
      {"administrator without UAC", nullptr, true, false, false, true,
       kElevationTypeDefault, 0x3000, true},
      {"standard user", nullptr, false, true, false, false,
       kElevationTypeDefault, 0x2000, false},
      {"standard user elevated with credentials", nullptr, false, true, true,
       true, kElevationTypeFull, 0x3000, true},
      {"local system", u"S-1-5-18", false, true, false, true,
       kElevationTypeDefault, 0x4000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSettings settings;
    settings.user_sid = c.sid ? c.sid : InteractiveUserSid();
    settings.administrator = c.administrator;
    settings.uac = c.uac;
    settings.elevated = c.elevated;
    EXPECT_EQ(c.expect_elevated, settings.IsElevated());
    EXPECT_EQ(c.expect_type, settings.ElevationType());
    EXPECT_EQ(c.expect_integrity, settings.IntegrityRid());
    EXPECT_EQ(c.expect_in_administrators, settings.InAdministrators());
    TokenSettings linked;
    // A linked token exists exactly when the elevation type is not the default one. Linking back
    // to the original is compared only for administrators.
    EXPECT_EQ(c.expect_type != kElevationTypeDefault,
              settings.Linked(&linked));
    if (c.expect_type != kElevationTypeDefault) {
      EXPECT_EQ(!c.elevated, linked.IsElevated());
      TokenSettings back;
      ASSERT_TRUE(linked.Linked(&back));
      if (c.administrator) {
        EXPECT_EQ(settings, back);
      }
    }
  }
}

TEST(TokenSettingsTest, TravelsThroughTheEnvironmentAndRecords) {
  TokenSettings settings;
  settings.user_sid = u"S-1-5-21-9-8-7-1002";
  settings.elevated = true;
  settings.administrator = false;
  settings.uac = false;
  settings.integrity = 0x1000;

  // Encode and Decode must round-trip every field, including an explicit integrity; Decode refuses
  // the bare WIN32_UAC=0 text.
  std::string encoded = settings.Encode();
  TokenSettings decoded;
  ASSERT_TRUE(TokenSettings::Decode(encoded, &decoded));
  EXPECT_EQ(settings, decoded);
  EXPECT_FALSE(TokenSettings::Decode("WIN32_UAC=0", &decoded));

  // A child started with these settings in its environment reads the same
  // token, whatever its parent had.
  const auto environment = settings.Environment();
  // Adapts the vector of name/value pairs to Read's callback: the first pair with a matching name
  // wins, and nullptr means unset.
  auto lookup = [](const char* name, const void* context) -> const char* {
    for (const auto& [key, value] : *static_cast<
             const std::vector<std::pair<std::string, std::string>>*>(
             context)) {
      if (key == name) return value.c_str();
    }
    return nullptr;
  };
  EXPECT_EQ(settings, TokenSettings::Read(lookup, &environment));

  // Integrity text may be a name, hex or decimal (12288 is 0x3000); anything unparsable, including
  // empty text, falls back to kDerivedIntegrity.
  const std::pair<const char*, DWORD> levels[] = {
      {"low", 0x1000},       {"high", 0x3000},
      {"0x2100", 0x2100},    {"12288", 0x3000},
      {"bogus", TokenSettings::kDerivedIntegrity},
      {"", TokenSettings::kDerivedIntegrity},
  };
  for (const auto& [text, rid] : levels) {
    std::vector<std::pair<std::string, std::string>> values = {
        {kTokenIntegrityVariable, text}};
    EXPECT_EQ(rid, TokenSettings::Read(lookup, &values).integrity) << text;
  }
}

}  // namespace
}  // namespace win32
