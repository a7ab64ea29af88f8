/*
 * Tests JsonWriter's output and the string escaper it relies on. Round trips read a document and
 * write it back, expecting the identical text. Table-driven cases cover double formatting with and
 * without kOmitDoubleTypePreservation, the depth limit counted in containers, pretty-print layout,
 * and skipping binary values. The escaper is checked both as a bare append and with quotes.
 */
#include "base/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/string_escape.h"
#include "base/values.h"

namespace base {
namespace {

// Uses the default max_depth of 200. On failure, EXPECT_TRUE records the error, but the partial
// text is still returned for the caller's comparison.
std::string Write(const Value& value, uint32_t options = 0) {
  std::string json;
  EXPECT_TRUE(JsonWriter::WriteWithOptions(value, options, &json));
  return json;
}

// Wraps an empty list depth - 1 times, so depth 1 gives "[]" and depth 3 gives "[[[]]]"; depth 0
// also yields a single "[]" because the loop never runs.
Value NestedLists(size_t depth) {
  Value value{Value::List()};
  for (size_t i = 1; i < depth; ++i) {
    Value::List outer;
    outer.Append(std::move(value));
    value = Value(std::move(outer));
  }
  return value;
}

TEST(JsonWriterTest, ReaderAndWriterRoundTrip) {
  // Each document is already in the writer's form: keys sorted, no spaces.
  const char* const kDocuments[] = {
      "null",
      "true",
      "[]",
      "{}",
      "-2147483648",
      "[1,2.5,\"x\",null,false]",
      "{\"a\":{\"b\":{\"c\":[{}]}},\"b\":-1}",
      "{\"\":0,\"A\":1,\"a\":2,\"\xC3\xA9\":3}",
      "1.0",
      "-0.0",
      "0.30000000000000004",
      "3000000000.0",
      "1e+21",
      "1.5e-7",
      "\"\\u003C/script>\\u2028\\u2029\"",
      "\"tab\\t quote\\\" back\\\\ nl\\n cr\\r ff\\f bs\\b \\u0001\\u001F\"",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80 / > \x7F\"",
  };
  for (const char* document : kDocuments) {
    SCOPED_TRACE(document);
    JsonReader::Result read =
        JsonReader::ReadAndReturnValueWithError(document, 0);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(Write(read.value()), document);
    std::optional<std::string> json = WriteJson(read.value());
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, document);
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double value;
    const char* plain;
    const char* integral;  // with kOmitDoubleTypePreservation
  };
  // With the integral flag, -0.0 becomes "0": trunc(-0.0) equals -0.0 and the int64 cast gives 0.
  // 2^63 exceeds kMaxBelowTwoTo63, so it keeps its shortest form. 1e21 is integral but out of
  // range, so it stays in exponent form. 0.5 already contains '.', so no ".0" is added.
  const Case kCases[] = {
      {1.0, "1.0", "1"},
      {0.5, "0.5", "0.5"},
      {-0.5, "-0.5", "-0.5"},
      {-0.0, "-0.0", "0"},
      {1e21, "1e+21", "1e+21"},
      {1e-7, "1e-7", "1e-7"},
      {123456789012.0, "123456789012.0", "123456789012"},
      {-9223372036854775808.0, "-9.223372036854776e+18",
       "-9223372036854775808"},
      {9223372036854774784.0, "9.223372036854775e+18", "9223372036854774784"},
      {9223372036854775808.0, "9.223372036854776e+18", "9.223372036854776e+18"},
      {0.1, "0.1", "0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Write(Value(c.value)), c.plain);
    EXPECT_EQ(Write(Value(c.value), JsonWriter::kOmitDoubleTypePreservation),
              c.integral);
  }
}

TEST(JsonWriterTest, DepthCountsContainers) {
  std::string json;
  // 199 nested lists raise nesting_ to 199. EnterContainer fails only when nesting_ reaches
  // max_depth, so the 200th list fails.
  EXPECT_TRUE(JsonWriter::WriteWithOptions(NestedLists(199), 0, &json, 200));
  EXPECT_EQ(json, std::string(199, '[') + std::string(199, ']'));
  EXPECT_FALSE(JsonWriter::WriteWithOptions(NestedLists(200), 0, &json, 200));
  EXPECT_FALSE(WriteJson(NestedLists(200)).has_value());
  EXPECT_EQ(JsonWriter::WriteWithOptionsOrEmpty(NestedLists(200), 0), "");

  // With max_depth 1 even a single container fails, because the first EnterContainer makes
  // nesting_ 1. A scalar never enters a container, so 7 still succeeds.
  EXPECT_FALSE(JsonWriter::WriteWithOptions(Value(Value::Dict()), 0, &json, 1));
  EXPECT_TRUE(JsonWriter::WriteWithOptions(Value(7), 0, &json, 1));
  EXPECT_EQ(json, "7");

  // A failure deep down fails the whole write, while siblings still count
  // from the right depth.
  Value::List siblings;
  siblings.Append(Value::List());
  siblings.Append(Value::List());
  // BuildList decrements nesting_ on the way out, so nesting goes 1, 2, 1, 2 and neither inner
  // list reaches 3.
  EXPECT_TRUE(
      JsonWriter::WriteWithOptions(Value(std::move(siblings)), 0, &json, 3));
  EXPECT_EQ(json, "[[],[]]");
}

TEST(JsonWriterDeathTest, DepthAboveTheLimitIsAProgrammingError) {
  std::string json;
  // 201 is above kMaxMaximumDepth, so the CHECK_LE aborts before anything is written. The pattern
  // looks for max_depth in the failure output.
  EXPECT_DEATH(JsonWriter::WriteWithOptions(Value(), 0, &json, 201),
               "max_depth");
}

TEST(JsonWriterTest, PrettyPrint) {
  Value::Dict dict;
  dict.Set("b", 1);
  Value::List list;
  list.Append(true);
  dict.Set("a", std::move(list));
  const Value value(std::move(dict));
  EXPECT_EQ(Write(value), "{\"a\":[true],\"b\":1}");
  // Dictionary members go on their own lines, indented three spaces per level. Lists stay on one
  // line with a space inside each bracket. WriteWithOptions appends one final "\r\n".
  EXPECT_EQ(Write(value, JsonWriter::kPrettyPrint),
            "{\r\n   \"a\": [ true ],\r\n   \"b\": 1\r\n}\r\n");

  Value::Dict outer;
  outer.SetByDottedPath("x.y", "z");
  Value::List items;
  items.Append(1);
  items.Append(Value::Dict());
  items.back().GetDict().Set("k", Value::List());
  outer.Set("items", std::move(items));
  outer.Set("empty", Value::Dict());
  // BuildList passes its depth unchanged, so the dictionary inside "items" indents its member by 6
  // and its closing brace by 3. An empty dictionary still gets the line ending after '{' and the
  // indent before '}', because only the closing line ending depends on whether a member was
  // written.
  EXPECT_EQ(Write(Value(std::move(outer)), JsonWriter::kPrettyPrint),
            "{\r\n"
            "   \"empty\": {\r\n"
            "   },\r\n"
            "   \"items\": [ 1, {\r\n"
            "      \"k\": [  ]\r\n"
            "   } ],\r\n"
            "   \"x\": {\r\n"
            "      \"y\": \"z\"\r\n"
            "   }\r\n"
            "}\r\n");
  // Both bracket spaces are written even with no elements, giving two spaces.
  EXPECT_EQ(Write(Value(Value::List()), JsonWriter::kPrettyPrint), "[  ]\r\n");
}

TEST(JsonWriterTest, BinaryValues) {
  Value::List list;
  list.Append(Value(Value::BlobStorage{1}));
  list.Append(1);
  list.Append(Value(Value::BlobStorage{2}));
  list.Append(2);
  Value::Dict dict;
  dict.Set("a", Value(Value::BlobStorage{3}));
  dict.Set("b", std::move(list));
  const Value value(std::move(dict));

  // Without kOmitBinaryValues, BuildJson returns false for a blob at any depth, so WriteJson
  // returns nothing.
  EXPECT_FALSE(WriteJson(value).has_value());
  EXPECT_FALSE(WriteJson(Value(Value::BlobStorage{})).has_value());
  // Skipped elements leave no stray commas, first or otherwise.
  EXPECT_EQ(Write(value, JsonWriter::kOmitBinaryValues), "{\"b\":[1,2]}");
  EXPECT_EQ(
      Write(value, JsonWriter::kOmitBinaryValues | JsonWriter::kPrettyPrint),
      "{\r\n   \"b\": [ 1, 2 ]\r\n}\r\n");
}

TEST(StringEscapeTest, EscapesAndReplacements) {
  struct Case {
    const char* in;
    const char* out;
    bool clean;
  };
  const Case kCases[] = {
      {"<a>", "\\u003Ca>", true},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029", true},
      {"\x1F\x0B\x01", "\\u001F\\u000B\\u0001", true},
      {"/\x7F", "/\x7F", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      // Escapes between runs of plain text, and at either end.
      {"\"ab\\cd<ef\n", "\\\"ab\\\\cd\\u003Cef\\n", true},
      // Neighbours of the line separators and four-byte sequences stay as
      // they are, right up to an escape.
      {"\xE2\x80\xA7x\xE2\x80\xAA\xF0\x9F\x98\x80\t",
       "\xE2\x80\xA7x\xE2\x80\xAA\xF0\x9F\x98\x80\\t", true},
      // A sequence cut short by the end of the text.
      {"ok\xE2\x80", "ok\xEF\xBF\xBD", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out = "prefix:";
    // The call appends after the existing "prefix:" rather than replacing it. The return value is
    // false only for rows that needed a U+FFFD replacement.
    EXPECT_EQ(EscapeJSONString(c.in, false, &out), c.clean);
    EXPECT_EQ(out, std::string("prefix:") + c.out);
    out.clear();
    EscapeJSONString(c.in, true, &out);
    EXPECT_EQ(out, std::string("\"") + c.out + "\"");
  }
  // An embedded NUL is a control character like any other.
  std::string out;
  EXPECT_TRUE(EscapeJSONString(std::string_view("a\0b", 3), false, &out));
  EXPECT_EQ(out, "a\\u0000b");
  // The writer still succeeds on replaced characters.
  EXPECT_EQ(Write(Value("\xFF")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace base
