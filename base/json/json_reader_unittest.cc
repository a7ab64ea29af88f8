/*
 * Checks what the JSON reader accepts, what values it builds and how it reports failures. Most
 * tests loop over tables of inputs under SCOPED_TRACE, so a failure names its text. Each leniency
 * case runs with no options, with every other option, and with its own option. The nesting cases
 * sit just around the 200 bound. A final test covers the deserializer's error code and message
 * outputs.
 */
#include "base/json/json_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/json_value_deserializer.h"
#include "base/values.h"

namespace base {
namespace {

// Depth 3 with '[' and ']' gives "[[[]]]", whose innermost list is empty.
std::string Nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReaderTest, ByteOrderMarkBeforeAnEmptyDictionary) {
  // These three bytes are the UTF-8 byte order mark, and the reader skips them even with no
  // options set.
  JsonReader::Result result =
      JsonReader::ReadAndReturnValueWithError("\xEF\xBB\xBF{}", 0);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result.value().is_dict());
  EXPECT_TRUE(result.value().GetDict().empty());
}

// Every leniency the reader has.
constexpr uint32_t kAllOptions =
    kJsonAllowTrailingCommas | kJsonReplaceInvalidCharacters |
    kJsonAllowComments | kJsonAllowVertTab | kJsonAllowXEscapes |
    kJsonAllowNewlinesInStrings;

TEST(JsonReaderTest, EachLeniencyNeedsItsOption) {
  struct Case {
    const char* json;
    uint32_t option;
    const char* string_value;  // expected for string documents, else null
  };
  // The literals are split after \x escapes because C++ would otherwise read the next hex letter
  // into the escape. EF BF BD is U+FFFD in UTF-8, and \xe9 becomes the two bytes C3 A9.
  const Case kCases[] = {
      {"[1,2,]", kJsonAllowTrailingCommas, nullptr},
      {"{\"a\":1,}", kJsonAllowTrailingCommas, nullptr},
      {"\"a\xFF"
       "b\"",
       kJsonReplaceInvalidCharacters,
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", kJsonReplaceInvalidCharacters, "\xEF\xBF\xBD"},
      {"\"\\uD800x\"", kJsonReplaceInvalidCharacters, "\xEF\xBF\xBDx"},
      {"// leading\n[1] /* trailing */", kJsonAllowComments, nullptr},
      {"[1, /* inside */ 2]", kJsonAllowComments, nullptr},
      {"\"\\v\"", kJsonAllowVertTab, "\v"},
      {"\"\\x41\\xe9\"", kJsonAllowXEscapes, "A\xC3\xA9"},
      {"\"a\r\nb\"", kJsonAllowNewlinesInStrings, "a\r\nb"},
  };
  uint32_t covered = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    covered |= c.option;
    EXPECT_FALSE(
        JsonReader::ReadAndReturnValueWithError(c.json, kJsonParseRfc));
    // Every other leniency together does not stand in for the right one.
    EXPECT_FALSE(JsonReader::ReadAndReturnValueWithError(
        c.json, kAllOptions & ~c.option));
    JsonReader::Result result =
        JsonReader::ReadAndReturnValueWithError(c.json, c.option);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    if (c.string_value) {
      EXPECT_EQ(result.value().GetString(), c.string_value);
    }
  }
  // Each leniency has a case of its own above.
  EXPECT_EQ(covered, kAllOptions);
  JsonReader::Result list = JsonReader::ReadAndReturnValueWithError(
      "[1,2,]", kJsonAllowTrailingCommas);
  ASSERT_TRUE(list.has_value());
  // The trailing comma adds no element, so "[1,2,]" reads as two items.
  EXPECT_EQ(list.value().GetList().size(), 2u);
  // Other raw control characters stay refused whatever the options.
  EXPECT_FALSE(
      JsonReader::ReadAndReturnValueWithError("\"a\tb\"", kAllOptions));
  // An unterminated block comment is an error even when comments are on.
  EXPECT_FALSE(JsonReader::ReadAndReturnValueWithError("[1] /* open",
                                                       kJsonAllowComments));
}

TEST(JsonReaderTest, PreferencesOptionsAcceptCommentsAndRawLineFeeds) {
  constexpr char kJson[] =
      "{\n"
      "  // the distribution\n"
      "  \"distribution\": {\"text\": \"two\nlines\", \"path\": \"C:\\x5cx\"}\n"
      "}\n";
  // The leniencies a preferences file is read with.
  constexpr uint32_t kPreferencesOptions =
      kJsonAllowComments | kJsonAllowXEscapes | kJsonAllowNewlinesInStrings;
  JsonReader::Result result =
      JsonReader::ReadAndReturnValueWithError(kJson, kPreferencesOptions);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const Value::Dict* distribution =
      result.value().GetDict().FindDict("distribution");
  ASSERT_NE(distribution, nullptr);
  // The C++ \n is a raw line feed inside the JSON string, which only kJsonAllowNewlinesInStrings
  // admits.
  EXPECT_EQ(*distribution->FindString("text"), "two\nlines");
  // The C++ literal puts the JSON escape \x5c into the text, and that escape decodes to a
  // backslash, which leaves C:\x as the value.
  EXPECT_EQ(*distribution->FindString("path"), "C:\\x");
  EXPECT_FALSE(JsonReader::ReadAndReturnValueWithError(kJson, kJsonParseRfc));
}

TEST(JsonReaderTest, NumbersKeepIntegersThatFit) {
  struct Case {
    const char* json;
    Value::Type type;
    double value;
  };
  // The int range is -2147483648 to 2147483647, and one step past either end gives a double.
  // 18446744073709551616 is 2^64, beyond any 64-bit integer, and it still reads as a double; "-0"
  // reads as an integer.
  const Case kCases[] = {
      {"0", Value::Type::INTEGER, 0},
      {"-0", Value::Type::INTEGER, 0},
      {"-5", Value::Type::INTEGER, -5},
      {"2147483647", Value::Type::INTEGER, 2147483647.0},
      {"2147483648", Value::Type::DOUBLE, 2147483648.0},
      {"-2147483648", Value::Type::INTEGER, -2147483648.0},
      {"-2147483649", Value::Type::DOUBLE, -2147483649.0},
      {"3000000000", Value::Type::DOUBLE, 3000000000.0},
      {"-3000000000", Value::Type::DOUBLE, -3000000000.0},
      {"18446744073709551615", Value::Type::DOUBLE, 18446744073709551615.0},
      {"18446744073709551616", Value::Type::DOUBLE, 18446744073709551616.0},
      {"1.0", Value::Type::DOUBLE, 1.0},
      {"1e2", Value::Type::DOUBLE, 100.0},
      {"-0.25E-1", Value::Type::DOUBLE, -0.025},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonReader::Result result =
        JsonReader::ReadAndReturnValueWithError(c.json, 0);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result.value().type(), c.type);
    if (c.type == Value::Type::INTEGER) {
      EXPECT_EQ(result.value().GetInt(), static_cast<int>(c.value));
    } else {
      EXPECT_EQ(result.value().GetDouble(), c.value);
    }
  }
  // Leading zeros, a bare or dangling point, a lone sign or exponent, a plus sign and an exponent
  // too large for a double are all refused.
  for (const char* bad : {"01", "1.", ".5", "-", "1e", "+1", "1e999"}) {
    EXPECT_FALSE(JsonReader::ReadAndReturnValueWithError(bad, 0)) << bad;
  }
}

TEST(JsonReaderTest, RepeatedKeysKeepTheLastValue) {
  JsonReader::Result result = JsonReader::ReadAndReturnValueWithError(
      "{\"k\": 1, \"k\": [2], \"a\": null}", 0);
  ASSERT_TRUE(result.has_value());
  const Value::Dict& dict = result.value().GetDict();
  // The later "k" replaces the number with the list instead of adding a second entry, so two keys
  // remain.
  EXPECT_EQ(dict.size(), 2u);
  EXPECT_NE(dict.FindList("k"), nullptr);
  EXPECT_TRUE(dict.Find("a")->is_none());
}

TEST(JsonReaderTest, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* json;
    int line;
    int column;
  };
  const Case kCases[] = {
      {"[1,\n 2,\n tru]", 3, 2},
      {"{\"a\": 1}\n  x", 2, 3},  // text after the root value
      {"[1] [2]", 1, 5},
      {"{\"a\" 1}", 1, 6},
      {"[\"abc", 1, 6},  // unterminated string
      {"", 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonReader::Result result =
        JsonReader::ReadAndReturnValueWithError(c.json, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
    const std::string suffix = " at line " + std::to_string(c.line) +
                               " column " + std::to_string(c.column);
    const std::string& message = result.error().message;
    // Requiring the message to be longer than the suffix ensures that some problem text comes
    // before the position.
    ASSERT_GT(message.size(), suffix.size()) << message;
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  }
}

TEST(JsonReaderTest, NestingLimit) {
  // 199 nested lists pass. At 200 or more the failure is always at column 200, the bracket that
  // would open the 200th level, however deep the input goes.
  EXPECT_TRUE(
      JsonReader::ReadAndReturnValueWithError(Nested('[', ']', 199), 0));
  for (size_t depth : {200u, 201u, 10000u}) {
    JsonReader::Result result =
        JsonReader::ReadAndReturnValueWithError(Nested('[', ']', depth), 0);
    ASSERT_FALSE(result.has_value()) << depth;
    EXPECT_EQ(result.error().message.rfind("recursion limit exceeded", 0), 0u)
        << result.error().message;
    EXPECT_EQ(result.error().line, 1);
    EXPECT_EQ(result.error().column, 200);
  }
  // The same document deeply nested through dictionaries.
  std::string deep_dicts;
  // Ten thousand dictionaries nested through the key "k" must hit the same bound.
  for (int i = 0; i < 10000; ++i) deep_dicts += "{\"k\":";
  deep_dicts += "1" + std::string(10000, '}');
  JsonReader::Result refused =
      JsonReader::ReadAndReturnValueWithError(deep_dicts, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("recursion limit exceeded", 0), 0u);

  // A dictionary one level deeper than the lists may go is still allowed
  // while it is empty.
  std::string empty_inner;
  std::string full_inner;
  for (int i = 0; i < 199; ++i) {
    empty_inner += "{\"k\":";
    full_inner += "{\"k\":";
  }
  empty_inner += "{}" + std::string(199, '}');
  full_inner += "{\"x\":1}" + std::string(199, '}');
  // 200 nested empty lists fail, yet 200 nested dictionaries pass while the innermost one is
  // empty; giving it one member makes them fail.
  EXPECT_TRUE(JsonReader::ReadAndReturnValueWithError(empty_inner, 0));
  EXPECT_FALSE(JsonReader::ReadAndReturnValueWithError(full_inner, 0));

  // A smaller bound through Decode.
  EXPECT_TRUE(JsonReader::Decode("[[1]]", 0, 3));
  // A bound of 3 allows two levels: [[1]] passes and [[[1]]] does not, which matches max_depth -
  // 1.
  EXPECT_FALSE(JsonReader::Decode("[[[1]]]", 0, 3));
}

TEST(JsonValueDeserializerTest, ReportsCodeAndMessage) {
  constexpr char kGood[] = "{\"a\": [1, \"b\"]}";
  JsonValueDeserializer good(kGood, 0);
  int code = 0;
  std::string message = "untouched";
  std::unique_ptr<Value> value = good.Deserialize(&code, &message);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetDict().FindList("a")->size(), 2u);
  // On success neither output is written: the code stays 0 and the message keeps its earlier text.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, "untouched");

  JsonValueDeserializer bad("{\"a\": }", 0);
  EXPECT_EQ(bad.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1);
  // Column 7 is the '}' that follows "a": where a value was due.
  EXPECT_NE(message.find(" at line 1 column 7"), std::string::npos) << message;
  // The outputs are optional.
  EXPECT_EQ(bad.Deserialize(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace base
