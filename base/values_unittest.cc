/*
 * Tests for base::Value, its Dict and List containers and ValueView, checking the behaviour the
 * header promises: sorted key order, replacement on Set, dotted-path lookup and creation, the
 * non-finite double rule, the moved-from state, deep Clone and process death on wrong-kind access.
 * Each test builds its own values. The Keys helper turns a dictionary's iteration order into a
 * vector, so one comparison checks both the contents and the order.
 */
#include "base/values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

// Collects keys in iteration order, which for a Dict is its sorted key order.
std::vector<std::string> Keys(const Value::Dict& dict) {
  std::vector<std::string> keys;
  // The iterator yields a pair of references by value; push_back copies the key string into the
  // result.
  for (const auto [key, value] : dict) keys.push_back(key);
  return keys;
}

// The keys go in out of order. "" sorts first as a prefix of every key, "B" (0x42) comes before
// "a" (0x61), "a" comes before "ab" because it is shorter on a common prefix, and the two-byte key
// is last because its first byte is above 0x7F when compared unsigned.
TEST(ValuesTest, DictKeepsKeysSortedByUnsignedBytes) {
  Value::Dict dict;
  for (const char* key : {"b", "a", "ab", "\xC3\xA9", "B", ""}) {
    dict.Set(key, 1);
  }
  // Shorter first on a common prefix; bytes above 0x7F after ASCII.
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}));
}

// A second Set on "k" replaces the value rather than adding one. Size stays 1, the old string is
// gone so FindString gives null, and the returned pointer is the stored value.
TEST(ValuesTest, SetReplacesTheValueOfAnExistingKey) {
  Value::Dict dict;
  Value* first = dict.Set("k", "text");
  ASSERT_TRUE(first && first->is_string());
  Value* second = dict.Set("k", 5);
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict.FindInt("k"), 5);
  EXPECT_EQ(second, dict.Find("k"));
  EXPECT_EQ(dict.FindString("k"), nullptr);
}

// One key per Set overload, each read back with the Find of its kind; the wide key is stored as
// UTF-8, so a narrow lookup finds it.
TEST(ValuesTest, SetOverloadsStoreTheirKind) {
  Value::Dict dict;
  std::string moved = "moved";
  dict.Set("bool", true);
  dict.Set("int", -7);
  dict.Set("double", 2.5);
  dict.Set("view", std::string_view("view"));
  dict.Set("cstr", "cstr");
  dict.Set("moved", std::move(moved));
  dict.Set("wide", u"\u00E9t\u00E9");
  dict.Set(u"wide key", 1);
  dict.Set("dict", Value::Dict());
  dict.Set("list", Value::List());
  EXPECT_EQ(dict.FindBool("bool"), true);
  EXPECT_EQ(dict.FindInt("int"), -7);
  EXPECT_EQ(dict.FindDouble("double"), 2.5);
  EXPECT_EQ(*dict.FindString("view"), "view");
  EXPECT_EQ(*dict.FindString("cstr"), "cstr");
  EXPECT_EQ(*dict.FindString("moved"), "moved");
  EXPECT_EQ(*dict.FindString("wide"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(dict.FindInt("wide key"), 1);
  EXPECT_NE(dict.FindDict("dict"), nullptr);
  EXPECT_NE(dict.FindList("list"), nullptr);
  // Wrong kinds and missing keys are absent, not errors.
  EXPECT_EQ(dict.FindInt("bool"), std::nullopt);
  // A list is not a dictionary, so the typed lookup gives null.
  EXPECT_EQ(dict.FindDict("list"), nullptr);
  EXPECT_EQ(dict.FindString("missing"), nullptr);
}

TEST(ValuesTest, DottedPaths) {
  Value::Dict dict;
  // Creates dictionary x first, then stores y inside it; the returned pointer is the one that
  // FindByDottedPath later returns.
  Value* set = dict.SetByDottedPath("x.y", true);
  ASSERT_NE(set, nullptr);
  ASSERT_NE(dict.FindDict("x"), nullptr);
  EXPECT_EQ(dict.FindDict("x")->FindBool("y"), true);
  EXPECT_EQ(dict.FindBoolByDottedPath("x.y"), true);
  EXPECT_EQ(dict.FindByDottedPath("x.y"), set);
  // The last segment may be of any kind; earlier ones must be dictionaries.
  EXPECT_EQ(dict.FindByDottedPath("x"), dict.Find("x"));
  // y holds a boolean, not a dictionary, so the step to z fails.
  EXPECT_EQ(dict.FindByDottedPath("x.y.z"), nullptr);
  EXPECT_EQ(dict.FindByDottedPath("x.q"), nullptr);
  // One trailing '.' is ignored.
  EXPECT_EQ(dict.FindByDottedPath("x."), dict.Find("x"));
  EXPECT_EQ(dict.FindBoolByDottedPath("x.y."), true);

  // x holds an int, so x.y cannot be created, and x keeps its value.
  Value::Dict blocked;
  blocked.Set("x", 1);
  EXPECT_EQ(blocked.SetByDottedPath("x.y", true), nullptr);
  EXPECT_EQ(blocked.FindInt("x"), 1);
  blocked.SetByDottedPath("a.b", 1);
  // a.b is an int, so c cannot be placed below it; the int at a.b is left as 1.
  EXPECT_EQ(blocked.SetByDottedPath("a.b.c", "v"), nullptr);
  EXPECT_EQ(blocked.FindByDottedPath("a.b")->GetInt(), 1);

  Value::Dict kinds;
  kinds.SetByDottedPath("p.int", Value(1));
  kinds.SetByDottedPath("p.text", std::string("s"));
  // The int stored through the Value overload is not a boolean, so the lookup gives nothing.
  EXPECT_EQ(kinds.FindBoolByDottedPath("p.int"), std::nullopt);
  EXPECT_EQ(*kinds.FindDict("p")->FindString("text"), "s");
}

// Positive infinity, negative infinity and NaN each become positive zero and write exactly one
// stderr line holding the JSON message.
TEST(ValuesTest, NonFiniteDoublesBecomeZeroWithOneErrorLine) {
  for (double bad : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    testing::internal::CaptureStderr();
    Value value(bad);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value.GetDouble(), 0.0);
    EXPECT_FALSE(std::signbit(value.GetDouble()));
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("Non-finite (i.e. NaN or positive/negative infinity) "
                       "values cannot be represented in JSON"),
              std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  // Negative zero and the largest finite double are finite, so nothing is logged and both are
  // kept, including the sign of -0.0.
  testing::internal::CaptureStderr();
  Value::List list;
  list.Append(-0.0);
  list.Append(std::numeric_limits<double>::max());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::signbit(list[0].GetDouble()));
  EXPECT_EQ(list[1].GetDouble(), std::numeric_limits<double>::max());
}

// After a move, each source keeps its kind with an empty payload: the list stays an empty list and
// the string reads "".
TEST(ValuesTest, MovedFromValuesKeepTheirKindEmpty) {
  Value list{Value::List()};
  list.GetList().Append(1);
  Value taken(std::move(list));
  EXPECT_TRUE(list.is_list());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(list.GetList().empty());
  EXPECT_EQ(taken.GetList().size(), 1u);

  Value text("some text that is longer than a short string buffer");
  Value moved = std::move(text);
  EXPECT_TRUE(text.is_string());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(text.GetString(), "");

  Value::Dict source;
  source.Set("a", 1);
  Value::Dict target;
  target.Set("b", 2);
  // Move assignment drops target's "b" entry and leaves source empty.
  target = std::move(source);
  EXPECT_EQ(Keys(target), std::vector<std::string>{"a"});
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

// root is overwritten by a value it owns itself, and the inner list must survive. This requires
// the element to be moved out before root's old payload is destroyed.
TEST(ValuesTest, MoveAssigningAPartOfItself) {
  Value root{Value::List()};
  Value::List inner;
  inner.Append("kept");
  root.GetList().Append(std::move(inner));
  root = std::move(root.GetList()[0]);
  ASSERT_TRUE(root.is_list());
  EXPECT_EQ(root.GetList()[0].GetString(), "kept");

  Value::Dict dict;
  dict.Set("a", Value::Dict())->GetDict().Set("b", 1);
  Value holder(std::move(dict));
  // The same case for a dictionary entry: holder takes over the inner dictionary that it used to
  // own.
  holder = std::move(*holder.GetDict().Find("a"));
  EXPECT_EQ(holder.GetDict().FindInt("b"), 1);
}

// Changing the copy's nested string leaves the original's "x" alone, and equality then fails, so
// == compares nested contents, including the blob and the none elements.
TEST(ValuesTest, CloneIsDeepAndEqual) {
  Value::Dict dict;
  dict.SetByDottedPath("a.b", "x");
  Value::List list;
  list.Append(1);
  list.Append(Value(Value::BlobStorage{1, 2, 3}));
  list.Append(Value());
  dict.Set("list", std::move(list));
  Value original(std::move(dict));
  Value copy = original.Clone();
  EXPECT_EQ(copy, original);
  copy.GetDict().SetByDottedPath("a.b", "changed");
  EXPECT_EQ(*original.GetDict().FindDict("a")->FindString("b"), "x");
  EXPECT_FALSE(copy == original);
}

// The UTF-16 literal comes back as UTF-8 "wide", and back() gives the last appended element, the
// dictionary.
TEST(ValuesTest, ListAppendOverloadsAndBack) {
  Value::List list;
  list.Append(true);
  list.Append("cstr");
  list.Append(u"wide");
  list.Append(std::string("moved"));
  list.Append(Value::Dict());
  EXPECT_TRUE(list.back().is_dict());
  EXPECT_EQ(list[0], Value(true));
  EXPECT_EQ(list[1].GetString(), "cstr");
  EXPECT_EQ(list[2].GetString(), "wide");
  EXPECT_EQ(list[3].GetString(), "moved");
}

// A view of a Value points at the Value's own payload (same address). Temporaries used in a view
// live until the end of the full expression, so reading them there is in time.
TEST(ValuesTest, ViewsSeeThePayload) {
  Value::Dict dict;
  dict.Set("k", 3);
  Value value(std::move(dict));
  ValueView view(value);
  ASSERT_EQ(view.type(), Value::Type::DICT);
  EXPECT_EQ(&view.GetDict(), &value.GetDict());
  EXPECT_EQ(ValueView(Value("s")).GetString(), "s");
  EXPECT_EQ(ValueView(Value(2.5)).GetDouble(), 2.5);
  EXPECT_EQ(ValueView(Value()).type(), Value::Type::NONE);
}

// Wrong-kind access, back() on an empty list and a null C string passed to Set each end the
// process; the empty pattern accepts any death message.
TEST(ValuesDeathTest, WrongKindAccessEndsTheProcess) {
  Value integer(1);
  EXPECT_DEATH(integer.GetDict(), "");
  EXPECT_DEATH(integer.GetList(), "");
  EXPECT_DEATH((void)std::move(integer).TakeDict(), "");
  Value::List empty;
  EXPECT_DEATH(empty.back(), "");
  Value::Dict dict;
  const char* null_text = nullptr;
  EXPECT_DEATH(dict.Set("k", null_text), "");
}

}  // namespace
}  // namespace base
