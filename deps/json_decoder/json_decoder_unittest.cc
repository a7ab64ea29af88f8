/*
 * Checks decode_json by rendering what it decodes as compact text through TextSink and comparing
 * strings. Decode maps option bits to DecodeOptions (1 trailing commas, 2 replacement, 4 comments,
 * 8 \v, 16 \x, 32 raw newlines), decodes into a fresh root list, and returns that list's rendering
 * or the error message. The tests cover plain values, each leniency on its own, a
 * preferences-style mix, error positions, the nesting bound and inputs that are always refused.
 */
#include "deps/json_decoder/json_decoder.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json_decoder {
namespace {

// Builds a compact text of what was decoded: lists as [..], dictionaries as
// {key:..}, integers as u<n>/i<n>, doubles as d<n>, strings quoted.
class TextSink : public Sink {
 public:
  // items holds each entry's text in order; an entry that opened a child holds only its key
  // prefix, and child_at gives, in ascending order, the indexes of those entries, matching
  // children one to one.
  struct Node {
    bool is_dict = false;
    std::vector<std::string> items;
    std::vector<std::unique_ptr<Node>> children;  // in item order
    std::vector<int> child_at;
  };

  // Walks items and splices in the next child's rendering wherever child_at points. Example:
  // "{\"a\": [1]}" gives root [""], a dictionary ["a:"] and a list ["u1"], rendered "[{a:[u1]}]".
  std::string Render(const Node& node) const {
    std::string out = node.is_dict ? "{" : "[";
    size_t child = 0;
    for (size_t i = 0; i < node.items.size(); ++i) {
      if (i) out += ",";
      if (child < node.child_at.size() && node.child_at[child] == int(i)) {
        out += node.items[i] + Render(*node.children[child]);
        ++child;
      } else {
        out += node.items[i];
      }
    }
    return out + (node.is_dict ? "}" : "]");
  }

  void ListAppendNone(void* l) override { Add(l, "", "null"); }
  void ListAppendBool(void* l, bool v) override {
    Add(l, "", v ? "true" : "false");
  }
  void ListAppendNumber(void* l, const Number& n) override {
    Add(l, "", Num(n));
  }
  void ListAppendString(void* l, std::string&& v) override {
    Add(l, "", "\"" + v + "\"");
  }
  void* ListAppendList(void* l) override { return Child(l, "", false); }
  void* ListAppendDict(void* l) override { return Child(l, "", true); }
  void DictSetNone(void* d, std::string&& k) override { Add(d, k, "null"); }
  void DictSetBool(void* d, std::string&& k, bool v) override {
    Add(d, k, v ? "true" : "false");
  }
  void DictSetNumber(void* d, std::string&& k, const Number& n) override {
    Add(d, k, Num(n));
  }
  void DictSetString(void* d, std::string&& k, std::string&& v) override {
    Add(d, k, "\"" + v + "\"");
  }
  void* DictSetList(void* d, std::string&& k) override {
    return Child(d, k, false);
  }
  void* DictSetDict(void* d, std::string&& k) override {
    return Child(d, k, true);
  }

 private:
  // %g prints 2e3 as d2000 and 1e20 as d1e+20.
  static std::string Num(const Number& n) {
    switch (n.kind) {
      case Number::kUnsigned:
        return "u" + std::to_string(n.unsigned_value);
      case Number::kSigned:
        return "i" + std::to_string(n.signed_value);
      case Number::kDouble: {
        char buffer[64];
        snprintf(buffer, sizeof(buffer), "d%g", n.double_value);
        return buffer;
      }
    }
    return "?";
  }
  // Keys appear only inside dictionaries; list entries get no prefix.
  static std::string Prefix(Node* node, const std::string& key) {
    return node->is_dict ? key + ":" : "";
  }
  void Add(void* container, const std::string& key, const std::string& text) {
    auto* node = static_cast<Node*>(container);
    node->items.push_back(Prefix(node, key) + text);
  }
  void* Child(void* container, const std::string& key, bool is_dict) {
    auto* node = static_cast<Node*>(container);
    // The index is taken before the push, so child_at points at the prefix entry itself.
    node->child_at.push_back(static_cast<int>(node->items.size()));
    node->items.push_back(Prefix(node, key));
    node->children.push_back(std::make_unique<Node>());
    node->children.back()->is_dict = is_dict;
    return node->children.back().get();
  }
};

struct Result {
  bool ok;
  std::string text;  // the root list's rendering, or the error message
  DecodeError error;
};

// depth defaults to 200; the decoded value sits inside the root list, so successful results are
// wrapped in [ ].
Result Decode(std::string_view json, unsigned bits = 0, uint64_t depth = 200) {
  DecodeOptions options;
  options.allow_trailing_commas = (bits & 1) != 0;
  options.replace_invalid_characters = (bits & 2) != 0;
  options.allow_comments = (bits & 4) != 0;
  options.allow_vert_tab = (bits & 8) != 0;
  options.allow_x_escapes = (bits & 16) != 0;
  options.allow_newlines = (bits & 32) != 0;
  options.max_depth = depth;
  TextSink sink;
  TextSink::Node root;
  Result result;
  result.ok = decode_json(json, options, sink, &root, &result.error);
  result.text = result.ok ? sink.Render(root) : result.error.message;
  return result;
}

TEST(JsonDecoderTest, Values) {
  struct Case {
    const char* json;
    const char* rendered;
  } cases[] = {
      {"{}", "[{}]"},
      {"\xEF\xBB\xBF{}", "[{}]"},
      {" [1, -5, 3000000000, -3000000000, 1.5, 2e3] ",
       "[[u1,i-5,u3000000000,i-3000000000,d1.5,d2000]]"},
      {"99999999999999999999", "[d1e+20]"},
      {"{\"a\": [true, false, null], \"b\": {\"c\": \"d\"}}",
       "[{a:[true,false,null],b:{c:\"d\"}}]"},
      {"\"\\u00e9\\ud83d\\ude00\\n\\t\\\"\\\\\\/\"",
       "[\"\xc3\xa9\xf0\x9f\x98\x80\n\t\"\\/\"]"},
      {"{\"k\": 1, \"k\": 2}", "[{k:u1,k:u2}]"},
      // Plain text, escapes and multi-byte characters back to back.
      {"\"ab\\ncd\xc3\xa9\\u0041\xf0\x9f\x98\x80\\\"\"",
       "[\"ab\ncd\xc3\xa9\x41\xf0\x9f\x98\x80\"\"]"},
  };
  for (const Case& c : cases) {
    Result r = Decode(c.json);
    EXPECT_TRUE(r.ok) << c.json << ": " << r.text;
    EXPECT_EQ(r.text, c.rendered) << c.json;
  }
}

// Each case must pass with its bit alone and fail with every other bit on (63 & ~bit), so no other
// leniency accepts it.
TEST(JsonDecoderTest, EachLeniencyAcceptsOnlyWhenOn) {
  struct Case {
    const char* json;
    unsigned bit;
    const char* rendered;
  } cases[] = {
      {"[1,2,]", 1, "[[u1,u2]]"},
      {"{\"a\":1,}", 1, "[{a:u1}]"},
      {"[\"a\xff" "b\"]", 2, "[[\"a\xef\xbf\xbd" "b\"]]"},
      {"[\"\xe2\x80x\xc3\"]", 2, "[[\"\xef\xbf\xbdx\xef\xbf\xbd\"]]"},
      {"[\"\\ud800x\"]", 2, "[[\"\xef\xbf\xbdx\"]]"},
      {"// c\n[1 /* two */]", 4, "[[u1]]"},
      {"[\"\\v\"]", 8, "[[\"\v\"]]"},
      {"[\"\\x41\\xe9\"]", 16, "[[\"A\xc3\xa9\"]]"},
      {"[\"a\nb\r\"]", 32, "[[\"a\nb\r\"]]"},
  };
  for (const Case& c : cases) {
    Result on = Decode(c.json, c.bit);
    EXPECT_TRUE(on.ok) << c.json << ": " << on.text;
    EXPECT_EQ(on.text, c.rendered) << c.json;
    EXPECT_FALSE(Decode(c.json, 63 & ~c.bit).ok) << c.json;
  }
}

TEST(JsonDecoderTest, InitialPreferencesOptions) {
  const char* json =
      "{\n  // the distribution\n  \"distribution\": {\"msg\": \"a\nb\"}\n}";
  // 52 is 4 + 16 + 32: comments for the // line and raw newlines for the string value.
  EXPECT_TRUE(Decode(json, 52).ok);
  EXPECT_FALSE(Decode(json, 0).ok);
}

TEST(JsonDecoderTest, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* json;
    int line;
    int column;
  } cases[] = {
      {"[1, 2", 1, 6},
      {"{\n  \"a\": tru\n}", 2, 8},
      {"[1]\n  [2]", 2, 3},
      {"\"\x01\"", 1, 2},
      {"/* open", 1, 1},
  };
  for (const Case& c : cases) {
    Result r = Decode(c.json, 4);
    ASSERT_FALSE(r.ok) << c.json;
    EXPECT_EQ(r.error.line, c.line) << c.json;
    EXPECT_EQ(r.error.column, c.column) << c.json;
    EXPECT_NE(r.text.find(" at line " + std::to_string(c.line) + " column " +
                          std::to_string(c.column)),
              std::string::npos)
        << r.text;
  }
}

TEST(JsonDecoderTest, NestingLimit) {
  auto lists = [](int n) {
    return std::string(n, '[') + std::string(n, ']');
  };
  // 199 nested lists fit max_depth 200; the 200th arrives with 0 remaining.
  EXPECT_TRUE(Decode(lists(199)).ok);
  Result r = Decode(lists(200));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("recursion limit exceeded", 0), 0u) << r.text;

  // A dictionary one level deeper is accepted only while it is empty.
  std::string open;
  // 199 dictionaries leave 0 for the innermost value: an empty one passes, and one with a key
  // fails.
  for (int i = 0; i < 199; ++i) open += "{\"a\":";
  std::string close(199, '}');
  EXPECT_TRUE(Decode(open + "{}" + close).ok);
  EXPECT_FALSE(Decode(open + "{\"b\":1}" + close).ok);

  // Deep input fails with the nesting error, not a stack overflow.
  Result deep = Decode(lists(10000));
  ASSERT_FALSE(deep.ok);
  EXPECT_EQ(deep.text.rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonDecoderTest, Refusals) {
  const char* bad[] = {"",       "[1 2]",  "{\"a\" 1}", "{1:2}", "[01]",
                       "[1.]",   "[.5]",   "[-]",       "tru",   "[1] x",
                       "\"\\q\"", "\"abc", "[\"\\u12\"]", "1e999"};
  for (const char* json : bad) {
    EXPECT_FALSE(Decode(json, 0).ok) << json;
  }
}

}  // namespace
}  // namespace json_decoder
