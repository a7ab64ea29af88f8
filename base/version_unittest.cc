/*
 * Checks parsing, printing, ordering and copy and move behaviour of Version through table-driven
 * cases. Each row runs under SCOPED_TRACE, so a failure names the input text.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

namespace base {
namespace {

TEST(VersionTest, ParsesAndPrintsValidTexts) {
  struct Case {
    const char* text;
    std::vector<uint32_t> components;
    const char* printed;
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}, "1.2.3.4"},
      {"0", {0}, "0"},
      {"0.1", {0, 1}, "0.1"},
      {"1.02", {1, 2}, "1.2"},
      {"1.0.00", {1, 0, 0}, "1.0.0"},
      {"4294967295.4294967295",
       {4294967295u, 4294967295u},
       "4294967295.4294967295"},
      {"1.2.3.4.5.6.7.8", {1, 2, 3, 4, 5, 6, 7, 8}, "1.2.3.4.5.6.7.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Version version(c.text);
    EXPECT_TRUE(version.IsValid());
    EXPECT_EQ(version.components(), c.components);
    // Leading zeros after the first component are dropped on printing, as "1.02" printing "1.2"
    // shows.
    EXPECT_EQ(version.GetString(), c.printed);
  }
}

TEST(VersionTest, RefusesMalformedTexts) {
  // Each text breaks one rule: an empty piece, a sign, whitespace, a non-digit, a value one past
  // UINT32_MAX, a leading zero in the first component, or a comma instead of a dot.
  const char* cases[] = {"",     ".",    "1.",         ".1",
                         "1..2", "1.-2", "1.+2",       "+1",
                         "-1",   " 1",   "1 ",         "1. 2",
                         "1.2a", "a",    "4294967296", "1.4294967296",
                         "01.2", "00",   "1.2.",       "1,2"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Version version(text);
    EXPECT_FALSE(version.IsValid());
    // An invalid parse must leave no partial components behind; for example, "1.2a" must not keep
    // {1}.
    EXPECT_TRUE(version.components().empty());
    EXPECT_EQ(version.GetString(), "invalid");
  }
}

TEST(VersionTest, ComparesWithMissingComponentsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2", 0},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.2", "1.2.0.1", -1},
      {"1.10", "1.9", 1},
      {"2", "1.99.99", 1},
      {"1.2.3", "1.2.4", -1},
      {"4294967295", "4294967294", 1},  // unsigned, not signed, order
      {"0.0", "", 0},                   // invalid equals all-zero versions
      {"0.0.1", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Version a(c.a);
    const Version b(c.b);
    EXPECT_EQ(a.CompareTo(b), c.expected);
    // Checking both directions verifies that CompareTo is antisymmetric for each pair.
    EXPECT_EQ(b.CompareTo(a), -c.expected);
    // All six operators are defined through CompareTo, so each must agree with the expected sign.
    EXPECT_EQ(a == b, c.expected == 0);
    EXPECT_EQ(a != b, c.expected != 0);
    EXPECT_EQ(a < b, c.expected < 0);
    EXPECT_EQ(a <= b, c.expected <= 0);
    EXPECT_EQ(a > b, c.expected > 0);
    EXPECT_EQ(a >= b, c.expected >= 0);
  }
}

TEST(VersionTest, CopyKeepsAndMoveEmptiesTheSource) {
  Version original("1.2.3");
  Version copy(original);
  EXPECT_EQ(copy.GetString(), "1.2.3");
  EXPECT_EQ(original.GetString(), "1.2.3");

  Version moved(std::move(original));
  EXPECT_EQ(moved.GetString(), "1.2.3");
  // Reading the moved-from object is deliberate here, and the lint marker silences the
  // use-after-move warning.
  EXPECT_FALSE(original.IsValid());  // NOLINT(bugprone-use-after-move)

  Version assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.GetString(), "1.2.3");
  EXPECT_FALSE(moved.IsValid());  // NOLINT(bugprone-use-after-move)
}

TEST(VersionTest, StreamsItsText) {
  std::ostringstream out;
  // Version("x") fails to parse, and operator<< prints GetString, so it streams as "invalid".
  out << Version("1.02.3") << " " << Version("x");
  EXPECT_EQ(out.str(), "1.2.3 invalid");
}

}  // namespace
}  // namespace base
