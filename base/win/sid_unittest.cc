/*
 * Checks that well-known SIDs and SDDL strings give the expected text forms, that one bad string
 * fails a whole conversion, and that FromPSID copies only valid SIDs into storage of their own.
 */
#include "base/win/sid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/advapi32/sid.h"

namespace base::win {
namespace {

std::u16string Text(const Sid& sid) {
  return sid.ToSddlString().value_or(u"<none>");
}

TEST(SidTest, WellKnownSidsHaveTheirTextForms) {
  // Indexed by the enumeration's value.
  const char16_t* const kExpected[] = {
      u"S-1-0-0",      u"S-1-1-0",      u"S-1-3-0",      u"S-1-5-2",
      u"S-1-5-3",      u"S-1-5-4",      u"S-1-5-6",      u"S-1-5-7",
      u"S-1-5-10",     u"S-1-5-11",     u"S-1-5-12",     u"S-1-5-18",
      u"S-1-5-19",     u"S-1-5-20",     u"S-1-5-32-544", u"S-1-5-32-545",
      u"S-1-5-32-546", u"S-1-16-0",     u"S-1-16-4096",  u"S-1-16-8192",
      u"S-1-16-12288", u"S-1-16-16384", u"S-1-5-33",     u"S-1-3-4",
      u"S-1-15-2-1",   u"S-1-15-2-2",
  };
  std::vector<WellKnownSid> kinds;
  // Asks for every kind from 0 through 25, the whole table, in order.
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    kinds.push_back(static_cast<WellKnownSid>(i));
  }
  const std::vector<Sid> sids = Sid::FromKnownSidVector(kinds);
  ASSERT_EQ(std::size(kExpected), sids.size());
  for (size_t i = 0; i < sids.size(); ++i) {
    EXPECT_EQ(kExpected[i], Text(sids[i])) << "kind " << i;
    EXPECT_TRUE(win32::IsValidSid(sids[i].GetPSID()));
  }
  // A kind outside the table is a programming error.
  EXPECT_DEATH(Sid::FromKnownSid(static_cast<WellKnownSid>(26)), "");
}

TEST(SidTest, SddlStringsRoundTrip) {
  const std::vector<std::u16string> texts = {
      u"S-1-5-11",
      u"WD",
      u"S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
      u"316187997-3786583170-1043257646",
      u"S-1-5-21-1467253921-2817504356-3028640197-1001",
  };
  // Covers a plain SID, an alias, and SIDs with ten and five sub-authorities, well beyond the two
  // a table row holds.
  std::optional<std::vector<Sid>> sids = Sid::FromSddlStringVector(texts);
  ASSERT_TRUE(sids);
  ASSERT_EQ(4u, sids->size());
  EXPECT_EQ(u"S-1-5-11", Text((*sids)[0]));
  // An account alias becomes the SID it stands for.
  EXPECT_EQ(u"S-1-1-0", Text((*sids)[1]));
  // The alias's SID also equals the one built from the table.
  EXPECT_EQ(Sid::FromKnownSid(WellKnownSid::kWorld), (*sids)[1]);
  EXPECT_EQ(texts[2], Text((*sids)[2]));
  EXPECT_EQ(texts[3], Text((*sids)[3]));

  // An empty list of strings gives an empty vector, not a missing result.
  EXPECT_EQ(std::vector<Sid>(), Sid::FromSddlStringVector({}));
}

TEST(SidTest, OneMalformedStringSpoilsTheWholeVector) {
  for (const char16_t* bad :
       {u"S-1-5-", u"", u"S-2-5-11", u"XX", u"S-1-5-11-x", u"S-1"}) {
    SCOPED_TRACE(
        std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
    // The bad string sits between two good ones, so the call must fail even though the first
    // string already converted.
    EXPECT_FALSE(Sid::FromSddlStringVector({u"S-1-5-11", bad, u"S-1-5-18"}));
  }
}

TEST(SidTest, FromPSIDCopiesOnlyValidSids) {
  EXPECT_FALSE(Sid::FromPSID(nullptr));
  // A revision other than 1 is not a SID.
  win32::BYTE bad[12] = {2, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
  EXPECT_FALSE(Sid::FromPSID(bad));

  win32::BYTE good[12] = {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
  std::optional<Sid> sid = Sid::FromPSID(good);
  ASSERT_TRUE(sid);
  EXPECT_EQ(u"S-1-5-11", Text(*sid));
  // The bytes are its own: changing the source leaves it as it was.
  good[8] = 18;
  EXPECT_EQ(u"S-1-5-11", Text(*sid));
  EXPECT_TRUE(sid->Equal(
      Sid::FromKnownSid(WellKnownSid::kAuthenticatedUser).GetPSID()));
  EXPECT_FALSE(sid->Equal(good));
  EXPECT_FALSE(sid->Equal(nullptr));

  const Sid clone = sid->Clone();
  EXPECT_EQ(*sid, clone);
  // A clone is equal in content but has bytes of its own.
  EXPECT_NE(sid->GetPSID(), clone.GetPSID());
  EXPECT_FALSE(Sid::FromKnownSid(WellKnownSid::kBuiltinUsers) ==
               Sid::FromKnownSid(WellKnownSid::kBuiltinGuests));
}

}  // namespace
}  // namespace base::win
