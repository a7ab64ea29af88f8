#include "base/json/json_reader.h"

#include <limits>
#include <utility>

#include "deps/json_decoder/json_decoder.h"

namespace base {

namespace {

// Builds the Value tree from the decoder's events. Containers travel through
// the decoder as pointers to Value::List and Value::Dict; both live inside
// heap values (dictionary entries) or inside a list that only grows at its
// end after the container was handed out, and the decoder fills a container
// completely before it touches its parent again, so the pointers stay valid
// while they are in use.
class ValueBuilder final : public json_decoder::Sink {
 public:
  void ListAppendNone(void* list) override { AsList(list).Append(Value()); }
  void ListAppendBool(void* list, bool value) override {
    AsList(list).Append(value);
  }
  void ListAppendNumber(void* list,
                        const json_decoder::Number& value) override {
    AsList(list).Append(FromNumber(value));
  }
  void ListAppendString(void* list, std::string&& value) override {
    AsList(list).Append(std::move(value));
  }
  void* ListAppendList(void* list) override {
    Value::List& parent = AsList(list);
    parent.Append(Value::List());
    return &parent.back().GetList();
  }
  void* ListAppendDict(void* list) override {
    Value::List& parent = AsList(list);
    parent.Append(Value::Dict());
    return &parent.back().GetDict();
  }

  void DictSetNone(void* dict, std::string&& key) override {
    AsDict(dict).Set(key, Value());
  }
  void DictSetBool(void* dict, std::string&& key, bool value) override {
    AsDict(dict).Set(key, value);
  }
  void DictSetNumber(void* dict, std::string&& key,
                     const json_decoder::Number& value) override {
    AsDict(dict).Set(key, FromNumber(value));
  }
  void DictSetString(void* dict, std::string&& key,
                     std::string&& value) override {
    AsDict(dict).Set(key, std::move(value));
  }
  void* DictSetList(void* dict, std::string&& key) override {
    return &AsDict(dict).Set(key, Value::List())->GetList();
  }
  void* DictSetDict(void* dict, std::string&& key) override {
    return &AsDict(dict).Set(key, Value::Dict())->GetDict();
  }

 private:
  static Value::List& AsList(void* list) {
    return *static_cast<Value::List*>(list);
  }
  static Value::Dict& AsDict(void* dict) {
    return *static_cast<Value::Dict*>(dict);
  }

  // Integers that fit 32 bits stay integers; larger ones become the nearest
  // double.
  static Value FromNumber(const json_decoder::Number& number) {
    switch (number.kind) {
      case json_decoder::Number::kUnsigned:
        if (number.unsigned_value < (uint64_t{1} << 31)) {
          return Value(static_cast<int>(number.unsigned_value));
        }
        return Value(static_cast<double>(number.unsigned_value));
      case json_decoder::Number::kSigned:
        if (number.signed_value >= std::numeric_limits<int>::min() &&
            number.signed_value <= std::numeric_limits<int>::max()) {
          return Value(static_cast<int>(number.signed_value));
        }
        return Value(static_cast<double>(number.signed_value));
      case json_decoder::Number::kDouble:
        break;
    }
    return Value(number.double_value);
  }
};

}  // namespace

// static
JsonReader::Result JsonReader::ReadAndReturnValueWithError(
    std::string_view json, uint32_t options) {
  return Decode(json, options, kStackMaxDepth);
}

// static
JsonReader::Result JsonReader::Decode(std::string_view json, uint32_t options,
                                      size_t max_depth) {
  json_decoder::DecodeOptions decode_options;
  decode_options.allow_trailing_commas =
      (options & kJsonAllowTrailingCommas) ? 1 : 0;
  decode_options.replace_invalid_characters =
      (options & kJsonReplaceInvalidCharacters) ? 1 : 0;
  decode_options.allow_comments = (options & kJsonAllowComments) ? 1 : 0;
  decode_options.allow_newlines =
      (options & kJsonAllowNewlinesInStrings) ? 1 : 0;
  decode_options.allow_vert_tab = (options & kJsonAllowVertTab) ? 1 : 0;
  decode_options.allow_x_escapes = (options & kJsonAllowXEscapes) ? 1 : 0;
  decode_options.max_depth = max_depth;

  Value::List root;
  ValueBuilder builder;
  json_decoder::DecodeError decode_error;
  if (!json_decoder::decode_json(json, decode_options, builder, &root,
                                 &decode_error)) {
    return Result(Error{std::move(decode_error.message), decode_error.line,
                        decode_error.column});
  }
  return Result(std::move(root.back()));
}

}  // namespace base
