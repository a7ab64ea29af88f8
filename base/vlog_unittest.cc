#include "base/vlog.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

TEST(VlogTest, MatchVlogPattern) {
  struct {
    const char* string;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"foo", "*", true},
      {"foo", "foo", true},
      {"foo", "Foo", false},  // case matters
      {"foobar", "foo", false},
      {"foo", "foobar", false},
      {"foobar", "foo*", true},
      {"foobar", "*bar", true},
      {"foobar", "f?obar", true},
      {"fobar", "f?obar", false},
      {"foo", "fo??", false},
      {"abcbcd", "*bcd", true},  // backtracks past a first partial match
      {"abxbcy", "a*bc?", true},
      {"abxbcyz", "a*bc?", false},
      {"a*b", "a\\*b", false},  // no escapes: '\' is a separator
      {"a/b", "a\\b", true},    // either separator matches either
      {"a\\b", "a/b", true},
      {"ab", "a/b", false},
      {"../../a/x", "a/*", false},
      {"..\\..\\a\\x", "*/a/*", true},
      {"../../base/files/file.cc", "*/files/*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchVlogPattern(c.string, c.pattern), c.matches)
        << '"' << c.string << "\" ~ \"" << c.pattern << '"';
  }
}

TEST(VlogTest, LevelsPerModuleAndPath) {
  int min_log_level = 0;
  VlogInfo info("", "foo=3,render*=2,*/a/*=4,x=abc,y=7z,z", &min_log_level);
  EXPECT_EQ(min_log_level, 0);
  // Module names drop the directory, the extension and "-inl".
  EXPECT_EQ(info.GetVlogLevel("..\\..\\b\\c\\foo.cc"), 3);
  EXPECT_EQ(info.GetVlogLevel("../../b/c/foo.h"), 3);
  EXPECT_EQ(info.GetVlogLevel("../../b/c/foo-inl.h"), 3);
  EXPECT_EQ(info.GetVlogLevel("foo"), 3);
  EXPECT_EQ(info.GetVlogLevel("../../b/c/foobar.cc"), 0);
  EXPECT_EQ(info.GetVlogLevel("../../b/renderer.cc"), 2);
  // The first matching pattern wins, in the order given.
  EXPECT_EQ(info.GetVlogLevel("..\\..\\a\\foo.cc"), 3);
  EXPECT_EQ(info.GetVlogLevel("..\\..\\a\\other.cc"), 4);
  // The number parser's best effort: nothing readable is 0, "7z" is 7, and a
  // piece without '=' is a pattern of level 0.
  EXPECT_EQ(info.GetVlogLevel("../../x.cc"), 0);
  EXPECT_EQ(info.GetVlogLevel("../../y.cc"), 7);
  EXPECT_EQ(info.GetVlogLevel("../../z.cc"), 0);
  // Nothing matched: minus the minimum severity, read at each call.
  EXPECT_EQ(info.GetVlogLevel("../../unmatched.cc"), 0);
  min_log_level = -2;
  EXPECT_EQ(info.GetVlogLevel("../../unmatched.cc"), 2);
}

TEST(VlogTest, TheVSwitchSetsTheMinimumSeverity) {
  struct {
    const char* v;
    int min_log_level_after;
  } cases[] = {
      {"1", -1}, {"2", -2}, {"", 0}, {"abc", 0}, {"2x", 0}, {" 2", 0},
  };
  for (const auto& c : cases) {
    int min_log_level = 0;
    VlogInfo info(c.v, "", &min_log_level);
    EXPECT_EQ(min_log_level, c.min_log_level_after) << c.v;
    EXPECT_EQ(info.GetVlogLevel("../../any/file.cc"), -c.min_log_level_after)
        << c.v;
  }
  // "*" matches every module, also an empty one.
  int min_log_level = 0;
  VlogInfo star("1", "*=5", &min_log_level);
  EXPECT_EQ(star.GetVlogLevel("../../dir/"), 5);
  EXPECT_EQ(star.GetVlogLevel(""), 5);
}

}  // namespace
}  // namespace logging
